// What the virtual interface grants to the service's open sequence, what it refuses, and
// where its settings come from (control files, configuration fields, defaults).
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/pcm_device.h"
#include "support/output_capture.h"
#include "support/vif_harness.h"

namespace quorvel::test::vif {
namespace {

// Opens the virtual interface under many settings and checks both what the caller gets back and
// what the interface writes to its event log. A typical test writes control files, opens a stream,
// configures it, closes it and then reads the events. The order matters: settings have to be in
// place before the open that is to use them, and the close event exists only once the stream is
// closed. Some tests go through the service's device seam, others call ALSA directly or through
// the harness, and the last group feeds settings in from an ALSA configuration built in memory.
constexpr const char* kDevice = "hw:1,0";

// One request and the grant expected for it. The request is for 32 channels in each row, so a
// smaller want_channels means the interface narrowed it.
struct GrantCase {
    const char* label;
    snd_pcm_stream_t stream;
    // The text to write into the control file, not a file name.
    const char* channels_file;  // nullptr: no such control file
    const char* rates_file;
    unsigned request_rate;
    unsigned want_channels;
    unsigned want_rate;
};

// With 44100 and 48000 on offer, 4800 lies below both and gets 44100, while 96000 lies above both
// and gets 48000. When 48000 is the single rate, even 4800 ends up there. The row with a newline
// after the number shows that one is accepted, as a shell's echo would leave it.
const GrantCase kGrantCases[] = {
    // The service asks for 4800 and gets the nearest rate on offer.
    {"capture_asks_4800", SND_PCM_STREAM_CAPTURE, nullptr, nullptr, 4800, 32, 44100},
    {"capture_asks_48000", SND_PCM_STREAM_CAPTURE, nullptr, nullptr, 48000, 32, 48000},
    {"capture_16_channels", SND_PCM_STREAM_CAPTURE, "16", nullptr, 48000, 16, 48000},
    {"capture_only_48000", SND_PCM_STREAM_CAPTURE, nullptr, "48000\n", 4800, 32, 48000},
    {"capture_asks_96000", SND_PCM_STREAM_CAPTURE, nullptr, "44100 48000", 96000, 32, 48000},
    {"playback_asks_4800", SND_PCM_STREAM_PLAYBACK, nullptr, nullptr, 4800, 32, 44100},
    {"playback_8_channels_44100", SND_PCM_STREAM_PLAYBACK, "8", "44100", 48000, 8, 44100},
};

class ServiceGrant : public ::testing::TestWithParam<GrantCase> {};

// Through the service's own device seam, so the calls are the service's, whatever they
// become.
TEST_P(ServiceGrant, GrantsWhatTheDeviceOffersAndLogsIt) {
    const GrantCase& c = GetParam();
    ControlDir control;
    // The device runs at eight times real time, so a period of 2048 frames at 48000 Hz takes about
    // 5.3 ms and not 42.7 ms.
    control.set("speed", "8");
    if (c.channels_file != nullptr) control.set("channels", c.channels_file);
    if (c.rates_file != nullptr) control.set("rates", c.rates_file);

    const auto device = makeAlsaPcm();
    // Both variables go in as the request and come back as the grant, which is why they are
    // compared again after the open.
    int channels = 32;
    unsigned rate = c.request_rate;
    unsigned periods = 0;
    const PcmStream stream_kind =
        c.stream == SND_PCM_STREAM_CAPTURE ? PcmStream::Capture : PcmStream::Playback;
    ASSERT_EQ(device->open(kDevice, stream_kind, channels, rate, kServiceBufferFrames,
                           kServicePeriods, &periods),
              0);
    EXPECT_EQ(channels, int(c.want_channels));
    EXPECT_EQ(rate, c.want_rate);
    EXPECT_EQ(periods, kServicePeriods);
    // Samples are interleaved, so the block is sized by the granted channel count: 2048 frames of
    // 16 channels are 32768 values.
    std::vector<std::int32_t> block(kServiceBlockFrames * c.want_channels);
    for (int i = 0; i < 2; ++i) {
        const long done = c.stream == SND_PCM_STREAM_CAPTURE
                              ? device->read(block.data(), kServiceBlockFrames)
                              : device->write(block.data(), kServiceBlockFrames);
        EXPECT_EQ(done, long(kServiceBlockFrames));
    }
    // The close comes before the log is read because its event carries the frame total checked at
    // the end.
    device->close();

    const std::string stream = streamName(c.stream);
    const auto opens = control.events(stream, "open");
    // The count is asserted and not just expected, since the lines below index the first event.
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].field("name"), kDevice);
    EXPECT_EQ(opens[0].field("card"), "1");
    EXPECT_EQ(opens[0].field("device"), "0");
    EXPECT_EQ(opens[0].number("pid"), ::getpid());
    // The log has to tell the same story as the values handed back to the caller: one installed
    // setup, with the buffer split into the periods asked for.
    const auto hw = control.events(stream, "hw_params");
    ASSERT_EQ(hw.size(), 1u);
    EXPECT_EQ(hw[0].number("channels"), c.want_channels);
    EXPECT_EQ(hw[0].number("rate"), c.want_rate);
    EXPECT_EQ(hw[0].number("buffer"), long(kServiceBufferFrames));
    EXPECT_EQ(hw[0].number("period"), long(kServiceBlockFrames));
    EXPECT_EQ(hw[0].number("periods"), kServicePeriods);
    const auto closes = control.events(stream, "close");
    ASSERT_EQ(closes.size(), 1u);
    // Two blocks were transferred, so the stream's total is 2 * 2048 = 4096 frames.
    EXPECT_EQ(closes[0].number("frames"), 2 * long(kServiceBlockFrames));
}

INSTANTIATE_TEST_SUITE_P(Table, ServiceGrant, ::testing::ValuesIn(kGrantCases), CaseLabel());

// The service's device seam on an interface that refuses a setting, or that offers only
// what common multichannel interfaces offer: the open succeeds and says what it got, or
// fails and says which call refused which value.
struct ProfileCase {
    const char* label;
    const char* file;
    const char* contents;
    // Zero when the open is to succeed, otherwise the negative error code that the seam returns.
    int error;         // of the open
    // The whole output without its final newline. For a refusal it names the ALSA call, the value
    // and the reason.
    const char* line;  // what the seam prints
};

// The service wants a buffer of 8192 frames in 4 periods, hence periods of 2048, which is a power
// of two and passes. A device fixed at 2 periods cannot give 4, and one fixed at periods of 1024
// would need 8 of them to fill the buffer, so both are refused at the call that sets the periods.
// The rate request is 4800, which becomes 44100 by default and 96000 where that is the single
// rate.
const ProfileCase kProfiles[] = {
    {"one_fixed_rate", "rates", "96000", 0,
     "hw:1,0 playback: 32 channels, 96000 Hz, period 2048, buffer 8192 frames"},
    {"periods_of_a_power_of_two", "period", "pow2", 0,
     "hw:1,0 playback: 32 channels, 44100 Hz, period 2048, buffer 8192 frames"},
    {"a_buffer_of_exactly_4_periods", "periods", "4", 0,
     "hw:1,0 playback: 32 channels, 44100 Hz, period 2048, buffer 8192 frames"},
    {"a_buffer_of_exactly_2_periods", "periods", "2", -EINVAL,
     "hw:1,0 playback: snd_pcm_hw_params_set_periods 4 refused: Invalid argument"},
    {"one_period_size_of_1024", "period", "1024", -EINVAL,
     "hw:1,0 playback: snd_pcm_hw_params_set_periods 4 refused: Invalid argument"},
    {"refuses_access", "refuse", "access", -EINVAL,
     "hw:1,0 playback: snd_pcm_hw_params_set_access RW_INTERLEAVED refused: Invalid argument"},
    {"refuses_format", "refuse", "format", -EINVAL,
     "hw:1,0 playback: snd_pcm_hw_params_set_format S32_LE refused: Invalid argument"},
    {"refuses_buffer", "refuse", "buffer", -EINVAL,
     "hw:1,0 playback: snd_pcm_hw_params_set_buffer_size 8192 refused: Invalid argument"},
    {"refuses_periods", "refuse", "periods", -EINVAL,
     "hw:1,0 playback: snd_pcm_hw_params_set_periods 4 refused: Invalid argument"},
    {"refuses_the_install", "refuse", "hw_params", -EINVAL,
     "hw:1,0 playback: snd_pcm_hw_params 32 channels, 44100 Hz, buffer 8192, 4 periods refused: "
     "Invalid argument"},
};

class ServiceProfile : public ::testing::TestWithParam<ProfileCase> {};

TEST_P(ServiceProfile, TheOpenRunsOrSaysWhichSettingWasRefused) {
    const ProfileCase& c = GetParam();
    ControlDir control;
    control.set("speed", "8");
    control.set(c.file, c.contents);
    const auto device = makeAlsaPcm();
    int channels = 32;
    unsigned rate = 4800;
    // Capturing has to begin before the open, because the seam prints its line during that call.
    OutputCapture output;
    EXPECT_EQ(device->open(kDevice, PcmStream::Playback, channels, rate, kServiceBufferFrames,
                           kServicePeriods, nullptr),
              c.error);
    // Comparing the full text also proves that nothing else was printed.
    EXPECT_EQ(output.take(), std::string(c.line) + "\n");
    // The rows that open successfully are granted 32 channels, so this size fits them.
    std::vector<std::int32_t> block(kServiceBlockFrames * 32);
    // The write tells the two outcomes apart: a full block goes through after a good open, and
    // -EBADFD comes back after a refused one.
    EXPECT_EQ(device->write(block.data(), kServiceBlockFrames),
              c.error == 0 ? long(kServiceBlockFrames) : -EBADFD)
        << "a refused open leaves nothing open";
    device->close();
    // The control values in this table are valid settings that narrow the interface, so none may
    // be reported as a mistake.
    EXPECT_TRUE(control.events("playback", "bad_setting").empty());
    // Closing the seam after a refused open must not log a second close: the count is one in both
    // outcomes.
    EXPECT_EQ(control.events("playback", "close").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Table, ServiceProfile, ::testing::ValuesIn(kProfiles), CaseLabel());

struct RefusalCase {
    const char* label;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    int (*set)(snd_pcm_t*, snd_pcm_hw_params_t*);
};

// No control file is written for these rows, so they run against the default interface: 32
// channels, and 44100 or 48000 Hz. That is why 2 channels are refused as firmly as 33.
const RefusalCase kRefusals[] = {
    {"format_s16",
     [](snd_pcm_t* p, snd_pcm_hw_params_t* hw) {
         return snd_pcm_hw_params_set_format(p, hw, SND_PCM_FORMAT_S16_LE);
     }},
    {"format_s24_3le",
     [](snd_pcm_t* p, snd_pcm_hw_params_t* hw) {
         return snd_pcm_hw_params_set_format(p, hw, SND_PCM_FORMAT_S24_3LE);
     }},
    {"mmap_access",
     [](snd_pcm_t* p, snd_pcm_hw_params_t* hw) {
         return snd_pcm_hw_params_set_access(p, hw, SND_PCM_ACCESS_MMAP_INTERLEAVED);
     }},
    {"non_interleaved",
     [](snd_pcm_t* p, snd_pcm_hw_params_t* hw) {
         return snd_pcm_hw_params_set_access(p, hw, SND_PCM_ACCESS_RW_NONINTERLEAVED);
     }},
    {"channels_33",
     [](snd_pcm_t* p, snd_pcm_hw_params_t* hw) {
         return snd_pcm_hw_params_set_channels(p, hw, 33);
     }},
    {"channels_2",
     [](snd_pcm_t* p, snd_pcm_hw_params_t* hw) {
         return snd_pcm_hw_params_set_channels(p, hw, 2);
     }},
    {"rate_exactly_96000",
     [](snd_pcm_t* p, snd_pcm_hw_params_t* hw) {
         // The last argument of 0 asks for exactly this rate. Unlike the service's request, which
         // settles for the nearest one, this has to fail when 96000 is not on offer.
         return snd_pcm_hw_params_set_rate(p, hw, 96000, 0);
     }},
    {"period_of_one_frame",
     [](snd_pcm_t* p, snd_pcm_hw_params_t* hw) {
         return snd_pcm_hw_params_set_period_size(p, hw, 1, 0);
     }},
    {"buffer_of_ten_minutes",
     [](snd_pcm_t* p, snd_pcm_hw_params_t* hw) {
         // Ten minutes at 48000 Hz are 28,800,000 frames.
         return snd_pcm_hw_params_set_buffer_size(p, hw, 48000 * 600);
     }},
};

class Refusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(Refusal, OnlyWhatTheInterfaceSupports) {
    ControlDir control;
    // The Pcm lives inside the loop, so the first stream is gone before the second is opened.
    for (const auto stream : {SND_PCM_STREAM_CAPTURE, SND_PCM_STREAM_PLAYBACK}) {
        Pcm pcm;
        ASSERT_EQ(pcm.open(kDevice, stream), 0);
        snd_pcm_hw_params_t* hw = nullptr;
        snd_pcm_hw_params_malloc(&hw);
        // This fills hw with everything the device supports. Without it the setter would work on
        // an empty space and its failure would say nothing about the interface.
        snd_pcm_hw_params_any(pcm.get(), hw);
        // A failed expectation does not leave the function, so the parameters are still freed
        // below.
        EXPECT_LT(GetParam().set(pcm.get(), hw), 0) << streamName(stream);
        snd_pcm_hw_params_free(hw);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Refusal, ::testing::ValuesIn(kRefusals), CaseLabel());

// A defaults pass as arecord and aplay make it: half a second of buffer in 4 periods.
TEST(Defaults, AlsaUtilsBufferAndPeriodFit) {
    ControlDir control;
    Pcm pcm;
    ASSERT_EQ(pcm.open(kDevice, SND_PCM_STREAM_CAPTURE), 0);
    // The last two arguments forbid resampling and ask for a latency of 500000 microseconds. Half
    // a second at 48000 Hz is a buffer of 24000 frames, and a quarter of that is the period of
    // 6000.
    EXPECT_EQ(snd_pcm_set_params(pcm.get(), SND_PCM_FORMAT_S32_LE, SND_PCM_ACCESS_RW_INTERLEAVED,
                                 32, 48000, 0, 500000),
              0);
    snd_pcm_uframes_t buffer = 0, period = 0;
    ASSERT_EQ(snd_pcm_get_params(pcm.get(), &buffer, &period), 0);
    EXPECT_EQ(buffer, 24000u);
    EXPECT_EQ(period, 6000u);
}

struct BadSettingCase {
    const char* label;
    const char* file;
    const char* contents;
    // This is the bare setting name. A file such as capture.channels applies to one stream, yet
    // its event says "channels".
    const char* name;      // of the setting in the bad_setting event
    const char* fallback;  // its value in the open event
};

// The fallbacks double as a list of the defaults, spelled as the open event writes them: rates
// joined by a comma, "-" for nothing refused. One bad word spoils the whole setting, so "48000
// fast" falls back to both default rates and does not keep 48000. The "nan" row covers text that
// strtod would accept as a number.
const BadSettingCase kBadSettings[] = {
    {"channels_zero", "channels", "0", "channels", "32"},
    {"channels_word", "channels", "many", "channels", "32"},
    {"channels_too_many", "capture.channels", "257", "channels", "32"},
    {"channels_signed", "channels", "-16", "channels", "32"},
    {"rates_empty", "rates", "", "rates", "44100,48000"},
    {"rates_too_low", "rates", "500", "rates", "44100,48000"},
    {"rates_half_junk", "rates", "48000 fast", "rates", "44100,48000"},
    {"speed_slower_than_real_time", "speed", "0.5", "speed", "1"},
    {"speed_word", "speed", "fast", "speed", "1"},
    {"speed_nan", "speed", "nan", "speed", "1"},
    {"source_unknown", "capture.source", "noise", "source", "pattern"},
    {"source_file_without_path", "source", "file:", "source", "pattern"},
    {"refuse_unknown_word", "refuse", "access rate", "refuse", "-"},
    {"periods_one", "periods", "1", "periods", "any"},
    {"period_odd_word", "period", "pow3", "period", "any"},
    {"period_too_small", "period", "8", "period", "any"},
};

class BadSetting : public ::testing::TestWithParam<BadSettingCase> {};

TEST_P(BadSetting, ReportedAndReplacedByTheDefault) {
    const BadSettingCase& c = GetParam();
    ControlDir control;
    control.set(c.file, c.contents);
    Pcm pcm;
    ASSERT_EQ(pcm.open(kDevice, SND_PCM_STREAM_CAPTURE), 0);
    // A bad setting must not stop the stream: with the default in its place the usual setup still
    // has to be granted.
    const Grant grant = configureLikeService(pcm.get(), 32, 48000);
    EXPECT_EQ(grant.hw_params, 0);
    pcm.close();

    const auto bad = control.events("capture", "bad_setting");
    // One mistake gives one event for the whole life of the stream, configuration and close
    // included.
    ASSERT_EQ(bad.size(), 1u);
    EXPECT_EQ(bad[0].field("name"), c.name);
    // The event also says where the bad value came from, here a control file.
    EXPECT_EQ(bad[0].field("from"), "control");
    const auto opens = control.events("capture", "open");
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].field(c.name), c.fallback);
}

INSTANTIATE_TEST_SUITE_P(Table, BadSetting, ::testing::ValuesIn(kBadSettings), CaseLabel());

// A configuration of the test's own: the virtual interface's file and one more PCM, so
// that the configuration fields can be tried without touching the global configuration.
class LocalConfig {
  public:
    // Both texts are loaded into one tree, first the interface's own file, which makes its PCM
    // type known, then the extra PCM that uses the type. If an input cannot be opened its part is
    // left out, and the test then fails at its open.
    explicit LocalConfig(const std::string& extra) {
        snd_config_top(&top_);
        snd_input_t* in = nullptr;
        if (snd_input_stdio_open(&in, QUORVEL_VIF_CONF, "r") == 0) {
            snd_config_load(top_, in);
            snd_input_close(in);
        }
        if (snd_input_buffer_open(&in, extra.c_str(), static_cast<ssize_t>(extra.size())) == 0) {
            snd_config_load(top_, in);
            snd_input_close(in);
        }
    }
    // Deleting the top node frees the whole tree, including the nodes loaded from both inputs.
    ~LocalConfig() { snd_config_delete(top_); }
    // The object owns its tree, and a copy would delete the same tree twice.
    LocalConfig(const LocalConfig&) = delete;
    LocalConfig& operator=(const LocalConfig&) = delete;
    // The pointer is lent, so the LocalConfig has to outlive its use; the tests declare it before
    // the Pcm.
    snd_config_t* get() const { return top_; }

  private:
    snd_config_t* top_ = nullptr;
};

struct ConfigCase {
    const char* label;
    // Text placed inside the braces of the PCM's definition, in ALSA's configuration syntax.
    const char* fields;
    const char* control_channels;  // a control file beside the fields, or nullptr
    int open_error;
    unsigned want_channels;
    unsigned want_rate;  // for a request of 4800
    // Compared as text with the open event, so "2" and "2.0" would differ.
    const char* want_speed;
    const char* want_source;
};

// Settings are decided one by one: where a control file gives 4 channels against the field's 8,
// the speed of 2 from the field still holds. Rates may be an array or a single string. A field
// that is not known fails the open, unlike a bad value in a control file, which is replaced by the
// default.
const ConfigCase kConfigCases[] = {
    {"fields", R"(channels 8 rates [ 48000 ] speed 2 source "sine")", nullptr, 0, 8, 48000, "2",
     "sine"},
    {"control_file_beats_field", "channels 8 speed 2", "4", 0, 4, 44100, "2", "pattern"},
    {"rates_as_one_string", R"(rates "44100 48000" speed 8.5)", nullptr, 0, 32, 44100, "8.5",
     "pattern"},
    {"unknown_field", R"(colour "blue")", nullptr, -EINVAL, 0, 0, "", ""},
};

class ConfigField : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(ConfigField, SettingsFromTheConfigurationNode) {
    const ConfigCase& c = GetParam();
    ControlDir control;
    if (c.control_channels != nullptr) control.set("channels", c.control_channels);
    LocalConfig conf(std::string("pcm.vif_fields { type quorvel_vif ") + c.fields + " }");
    Pcm pcm;
    ASSERT_EQ(pcm.openLconf("vif_fields", SND_PCM_STREAM_CAPTURE, conf.get()), c.open_error);
    // After an expected refusal there is no stream to configure, and the remaining columns of that
    // row are fillers.
    if (c.open_error != 0) return;
    // Asking for 4800 makes the offered rates visible in the result: 48000 if the field left just
    // that one, 44100 if both are there.
    const Grant grant = configureLikeService(pcm.get(), 32, 4800);
    EXPECT_EQ(grant.channels, c.want_channels);
    EXPECT_EQ(grant.rate, c.want_rate);
    pcm.close();
    const auto opens = control.events("capture", "open");
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].field("speed"), c.want_speed);
    EXPECT_EQ(opens[0].field("source"), c.want_source);
}

INSTANTIATE_TEST_SUITE_P(Table, ConfigField, ::testing::ValuesIn(kConfigCases), CaseLabel());

// Where the control directory and the log are: the environment first, then the fields.
TEST(ConfigField, ControlDirAndLogFieldsApplyWithoutTheEnvironment) {
    // A plain temporary directory is used because this half of the test needs the environment
    // variables unset; the ControlDir comes in further down.
    TempDir fields_dir;
    writeFile(fields_dir.file("channels"), "4");
    LocalConfig conf("pcm.vif_dir { type quorvel_vif control_dir \"" + fields_dir.path() +
                     "\" }\npcm.vif_log { type quorvel_vif log \"" + fields_dir.file("own.log") +
                     "\" }");
    {
        // The inner scope closes the stream, so that its close event is in the log before the log
        // is read.
        Pcm pcm;
        ASSERT_EQ(pcm.openLconf("vif_dir", SND_PCM_STREAM_CAPTURE, conf.get()), 0);
        EXPECT_EQ(configureLikeService(pcm.get(), 32, 48000).channels, 4u);
    }
    std::vector<std::string> names;
    // With a control directory and no log field, the events go to events.log in that directory.
    for (const auto& event : readEvents(fields_dir.file("events.log"))) names.push_back(event.name);
    // There are two prepares because snd_pcm_hw_params already prepares the stream when it
    // installs the parameters.
    EXPECT_EQ(names,
              (std::vector<std::string>{"open", "hw_params", "prepare", "prepare", "close"}));
    {
        Pcm pcm;
        ASSERT_EQ(pcm.openLconf("vif_log", SND_PCM_STREAM_PLAYBACK, conf.get()), 0);
    }
    const auto own = readEvents(fields_dir.file("own.log"));
    // This stream was never configured, so its log holds nothing but the open and the close.
    ASSERT_EQ(own.size(), 2u);
    EXPECT_EQ(own[0].name, "open");
    EXPECT_EQ(own[1].name, "close");

    // With QUORVEL_VIF_DIR set, its directory wins over the field.
    ControlDir control;
    // The field's directory still says 4 channels, so a result of 2 can only come from the
    // environment's directory.
    control.set("channels", "2");
    Pcm pcm;
    ASSERT_EQ(pcm.openLconf("vif_dir", SND_PCM_STREAM_CAPTURE, conf.get()), 0);
    EXPECT_EQ(configureLikeService(pcm.get(), 32, 48000).channels, 2u);
    // The log has moved too: the open is recorded in the environment's directory and not in the
    // field's.
    EXPECT_EQ(control.events("capture", "open").size(), 1u);
}

TEST(ConfigField, LogEnvironmentVariableWinsOverTheControlDirectory) {
    ControlDir control;
    // The file lies in the control directory under another name, so the two logs can be told
    // apart.
    const std::string log = control.file("elsewhere.log");
    ::setenv("QUORVEL_VIF_LOG", log.c_str(), 1);
    {
        // The stream is closed before the variable is unset, so its whole life falls under the
        // override.
        Pcm pcm;
        EXPECT_EQ(pcm.open(kDevice, SND_PCM_STREAM_PLAYBACK), 0);
    }
    ::unsetenv("QUORVEL_VIF_LOG");
    EXPECT_EQ(readEvents(log).size(), 2u);
    // The override replaces the usual log and does not add a second one: the open and the close
    // are in the named file and nothing is in the directory's own.
    EXPECT_TRUE(control.events().empty());
}

}  // namespace
}  // namespace quorvel::test::vif
