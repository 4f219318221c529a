// The virtual interface seen by an independent client: arecord and aplay from alsa-utils,
// unchanged, opening "hw:1,0" through the configuration of this build tree.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "pattern.h"
#include "support/vif_harness.h"

namespace quorvel::test::vif {
namespace {

// Card 1, device 0; the test configuration has to define the interface under this same name.
constexpr const char* kDevice = "hw:1,0";

// Looks through PATH one directory at a time for an executable of this name. With "/usr/bin:/bin"
// the passes start at 0 and 9, and the next start, 14, is past the size of 13 and ends the loop.
bool onPath(const std::string& tool) {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        auto end = dirs.find(':', start);
        // The last directory has no colon after it. Left at npos, `end + 1` would wrap to 0 and
        // the search would start over without end.
        if (end == std::string::npos) end = dirs.size();
        if (::access((dirs.substr(start, end - start) + "/" + tool).c_str(), X_OK) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

class AlsaUtils : public ::testing::Test {
  protected:
    // A missing tool fails the test instead of skipping it, and the failed assertion in SetUp
    // keeps the test body from running.
    void SetUp() override {
        for (const char* tool : {"arecord", "aplay"})
            ASSERT_TRUE(onPath(tool)) << tool << " not found: install alsa-utils";
    }

    // arecord or aplay on hw:1,0 with raw S32_LE of `channels` at `rate`, then `more`.
    Outcome tool(const char* name, unsigned channels, unsigned rate,
                 const std::vector<std::string>& more) {
        std::vector<std::string> argv = {name, "-q",
                                         "-D", kDevice,
                                         "-c", std::to_string(channels),
                                         "-f", "S32_LE",
                                         "-r", std::to_string(rate),
                                         "-t", "raw"};
        // The extra arguments come last, since the file name closes the command line.
        argv.insert(argv.end(), more.begin(), more.end());
        // The control directory goes with the command, so settings made with `control.set` must be
        // in place before this call.
        return runCommand(argv, control.path());
    }

    // GoogleTest builds a new fixture object for each test, so settings are made anew in each.
    ControlDir control;
};

// A null channels_file leaves the number of channels on offer at its default, which the first row
// records in full.
struct RecordCase {
    const char* label;
    const char* channels_file;
    unsigned channels;
    unsigned rate;
};

const RecordCase kRecordCases[] = {
    {"all_32_channels_48000", nullptr, 32, 48000},
    {"16_channels_44100", "16", 16, 44100},
};

class ArecordPattern : public AlsaUtils, public ::testing::WithParamInterface<RecordCase> {};

// A new process starts the frame counter at 0; arecord's file holds every frame from there.
TEST_P(ArecordPattern, EveryFrameOfEveryChannelInOrder) {
    const RecordCase& c = GetParam();
    // Eight times real time: the second of audio takes about an eighth of a second.
    control.set("speed", "8");
    if (c.channels_file != nullptr) control.set("channels", c.channels_file);
    const Outcome r = tool("arecord", c.channels, c.rate, {"-d", "1", control.file("out.raw")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto samples = readSamples(control.file("out.raw"));
    // One second of interleaved samples, for example 44100 * 16 = 705600.
    EXPECT_EQ(samples.size(), std::size_t{c.rate} * c.channels);
    EXPECT_TRUE(isPattern(samples, c.channels, 0));
}

INSTANTIATE_TEST_SUITE_P(Table, ArecordPattern, ::testing::ValuesIn(kRecordCases), CaseLabel());

// `speed` is the clock factor of the interface, `audio_seconds` what the tool is asked for with
// -d.
struct PacingCase {
    const char* label;
    const char* tool;
    int speed;
    int audio_seconds;
};

// The fast rows use 4 s of audio, half a second of wall time, which leaves 0.25 s for start-up
// before the ratio reaches 1.5. A single second would leave only about 0.06 s.
const PacingCase kPacingCases[] = {
    {"arecord_real_time", "arecord", 1, 1},
    {"arecord_speed_8", "arecord", 8, 4},
    {"aplay_real_time", "aplay", 1, 1},
    {"aplay_speed_8", "aplay", 8, 4},
};

class Pacing : public AlsaUtils, public ::testing::WithParamInterface<PacingCase> {};

// Wall time over audio time, with the speed factor taken out, is about one: process
// start-up and aplay's final drain are all that should come on top.
TEST_P(Pacing, WallTimeFollowsAudioTime) {
    const PacingCase& c = GetParam();
    control.set("speed", std::to_string(c.speed));
    // Neither file ends or fills up, so -d alone decides how long the tool runs.
    const std::string file = std::string(c.tool) == "aplay" ? "/dev/zero" : "/dev/null";
    const Outcome r = tool(c.tool, 32, 48000, {"-d", std::to_string(c.audio_seconds), file});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // 4 s of audio at speed 8 finished in 0.55 s gives 0.55 * 8 / 4 = 1.1. Below 0.8 the device
    // would be running ahead of its clock.
    const double ratio = r.seconds * c.speed / c.audio_seconds;
    EXPECT_GT(ratio, 0.8) << r.seconds << " s";
    EXPECT_LT(ratio, 1.5) << r.seconds << " s";
}

INSTANTIATE_TEST_SUITE_P(Table, Pacing, ::testing::ValuesIn(kPacingCases), CaseLabel());

TEST_F(AlsaUtils, PlaybackSinkHoldsWhatAplaySentBitForBit) {
    // The extra 123 frames make it unlikely that the signal ends on a period's edge, so that the
    // filling of the last period gets tested.
    constexpr std::size_t kFrames = 24000 + 123;
    control.set("speed", "8");
    control.set("sink", control.file("sink.raw"));
    const auto sent = testSignal(kFrames, 32, 21);
    writeSamples(control.file("in.raw"), sent);
    const Outcome r = tool("aplay", 32, 48000, {control.file("in.raw")});
    ASSERT_EQ(r.exit_code, 0) << r.err;

    const auto sink = readSamples(control.file("sink.raw"));
    // Has to stop the test: a shorter sink would make `std::equal` read past its end and the
    // unsigned difference below wrap round.
    ASSERT_GE(sink.size(), sent.size());
    EXPECT_TRUE(std::equal(sent.begin(), sent.end(), sink.begin()));
    // aplay fills its last period up with silence; that is what it sent, too.
    const auto hw = control.events("playback", "hw_params");
    // One run installs its parameters once; the assertion also guards hw[0].
    ASSERT_EQ(hw.size(), 1u);
    // Period is in frames and the sizes are in samples, hence the 32. A whole period or more of
    // filling would mean aplay sent too much.
    EXPECT_LT(sink.size() - sent.size(), std::size_t(hw[0].number("period")) * 32);
    EXPECT_TRUE(std::all_of(sink.begin() + long(sent.size()), sink.end(),
                            [](std::int32_t s) { return s == 0; }));

    long long offset = 0;
    for (const auto& w : control.events("playback", "write")) {
        // Each write must start where the one before ended, so a gap or an overlap in the log
        // shows here.
        EXPECT_EQ(w.number("offset"), offset);
        offset += w.number("frames");
    }
    // The logged frames, in samples of 32 channels, must account for the whole sink.
    EXPECT_EQ(offset * 32, static_cast<long long>(sink.size()));
}

// `file` is the control file that triggers the fault, `consumed` whether it is gone after the run.
struct FaultCase {
    const char* label;
    const char* tool;
    const char* file;
    int exit_code;
    const char* says;  // in the tool's standard error
    bool consumed;
};

// An xrun strikes once, uses up its file and lets the tool finish with 0; an absent or failing
// device keeps its file and ends the tool with 1. The files named without a direction, "absent"
// and "fail", work on the tool of their row too.
const FaultCase kFaultCases[] = {
    {"capture_absent", "arecord", "absent", 1, "No such device", false},
    {"playback_absent", "aplay", "playback.absent", 1, "No such device", false},
    {"capture_xrun", "arecord", "capture.xrun", 0, "overrun!!!", true},
    {"playback_xrun", "aplay", "playback.xrun", 0, "underrun!!!", true},
    {"capture_fail", "arecord", "capture.fail", 1, "read error: Input/output error", false},
    {"playback_fail", "aplay", "fail", 1, "write error: Input/output error", false},
};

class Fault : public AlsaUtils, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(Fault, ToolReportsIt) {
    const FaultCase& c = GetParam();
    const bool capture = std::string(c.tool) == "arecord";
    control.set("speed", "8");
    control.set(c.file);
    const Outcome r =
        tool(c.tool, 32, 48000,
             {"-d", "1", capture ? control.file("out.raw") : std::string("/dev/zero")});
    // These checks do not stop the test, so a failing row shows exit code, message, control file
    // and log together.
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(control.exists(c.file), !c.consumed);
    // Exactly one, also for the faults whose file stays: the tool gives up at the first.
    EXPECT_EQ(control.events(capture ? "capture" : "playback", "fault").size(), 1u);
    // Only the capture_xrun row gets in here; after the other capture faults there is no full
    // recording to check.
    if (capture && c.exit_code == 0) {
        // arecord recovers from the overrun and still gets its second, without a gap.
        const auto samples = readSamples(control.file("out.raw"));
        EXPECT_EQ(samples.size(), 48000u * 32);
        EXPECT_TRUE(isPattern(samples, 32, 0));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Fault, ::testing::ValuesIn(kFaultCases), CaseLabel());

// `rates_file` and `channels_file` set what the interface offers, null leaving the default;
// `channels` and `rate` are what arecord asks for.
struct GrantCase {
    const char* label;
    const char* rates_file;
    const char* channels_file;
    unsigned channels;
    unsigned rate;
    int exit_code;
    long granted_rate;  // in the log's hw_params; 0: none installed
    const char* says;   // in arecord's standard error, or nullptr for nothing
};

// A rate not on offer is replaced by another with a warning: 96000 becomes 48000 when 44100 and
// 48000 are there. A channel count not on offer is refused instead, so the last row exits with 1
// and installs nothing.
const GrantCase kGrantCases[] = {
    {"4800_gets_44100", nullptr, nullptr, 32, 4800, 0, 44100, "got = 44100Hz"},
    {"48000_gets_48000", nullptr, nullptr, 32, 48000, 0, 48000, nullptr},
    {"only_48000_on_offer", "48000", nullptr, 32, 4800, 0, 48000, "got = 48000Hz"},
    {"96000_gets_48000", "44100 48000", nullptr, 32, 96000, 0, 48000, "got = 48000Hz"},
    {"16_channels_granted", nullptr, "16", 16, 48000, 0, 48000, nullptr},
    {"32_channels_refused", nullptr, "16", 32, 48000, 1, 0, "Channels count non available"},
};

class Grant : public AlsaUtils, public ::testing::WithParamInterface<GrantCase> {};

TEST_P(Grant, ArecordGetsWhatIsOnOffer) {
    const GrantCase& c = GetParam();
    control.set("speed", "8");
    if (c.rates_file != nullptr) control.set("rates", c.rates_file);
    if (c.channels_file != nullptr) control.set("channels", c.channels_file);
    // Without -q: the rate warning is what arecord says.
    const Outcome r =
        runCommand({"arecord", "-D", kDevice, "-c", std::to_string(c.channels), "-f", "S32_LE",
                    "-r", std::to_string(c.rate), "-t", "raw", "-s", "4096", "/dev/null"},
                   control.path());
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    if (c.says != nullptr) {
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    } else {
        // Standard error is not empty even on success, since arecord without -q announces the
        // recording; only the word of the rate warning must be missing.
        EXPECT_EQ(r.err.find("Warning"), std::string::npos) << r.err;
    }
    const auto hw = control.events("capture", "hw_params");
    // Refused before any parameters were installed, so the log must hold no such event.
    if (c.granted_rate == 0) {
        EXPECT_TRUE(hw.empty());
    } else {
        // Guards the indexing below, and shows that the rate was settled in one installation.
        ASSERT_EQ(hw.size(), 1u);
        EXPECT_EQ(hw[0].number("rate"), c.granted_rate);
        EXPECT_EQ(hw[0].number("channels"), c.channels);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Grant, ::testing::ValuesIn(kGrantCases), CaseLabel());

}  // namespace
}  // namespace quorvel::test::vif
