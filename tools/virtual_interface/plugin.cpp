// The virtual interface: an ALSA I/O plugin standing in for the 32-channel audio interface,
// so the service, its tests and anyone without the hardware can record and play through
// "hw:1,0" (see README.md for how a client gets here).
//
// Each open makes one stream. Its settings come from the control directory, then the
// configuration node, then the defaults; faults are probed at every open, prepare and
// transfer. Pacing needs no thread: the hardware position is computed from CLOCK_MONOTONIC
// whenever libasound asks for it (DeviceClock), and a blocking read or write sleeps in
// poll() on a timerfd armed for the moment enough frames are there.

#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capture_source.h"
#include "control.h"
#include "device_clock.h"
#include "event_log.h"
#include "playback_sink.h"

namespace quorvel::vif {

namespace {

// Capture frames delivered in this process: one counter for every capture stream, so a
// re-opened device continues the pattern where the last one stopped. The library is linked
// with -z nodelete, so the counter outlives libasound unloading the plugin between opens.
std::atomic<std::uint64_t> g_capture_frames{0};

// Hardware parameter ranges: wide enough for the service's 8192-frame buffer in 4 periods
// and for what arecord and aplay pick by default (500 ms in 4 periods), narrow enough that
// nobody gets a one-frame period or a buffer of minutes.
// (The period limits are in control.h, with the settings that narrow them.)
constexpr unsigned kMinBufferFrames = 64;
constexpr unsigned kMaxBufferFrames = 1u << 19;
// What a refused buffer leaves on offer: less than the service's 8192 frames.
constexpr unsigned kRefusedBufferFrames = 4096;

const std::vector<unsigned> kDefaultRates = {44100, 48000};

std::int64_t monotonicNs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

const char* errorName(int err) {
    switch (err) {
        case -ENODEV:
            return "ENODEV";
        case -EIO:
            return "EIO";
        case -EPIPE:
            return "EPIPE";
        default:
            return "other";
    }
}

// Control-file contents in a log line: one word, short.
std::string logWord(const std::string& text) {
    std::string word = text.substr(0, 64);
    for (char& c : word) {
        if (c <= ' ' || c == '=' || c > '~') c = '_';
    }
    return word.empty() ? "(empty)" : word;
}

std::string joinRates(const std::vector<unsigned>& rates) {
    std::string text;
    for (unsigned r : rates) text += (text.empty() ? "" : ",") + std::to_string(r);
    return text;
}

const char* sourceName(SourceChoice::Kind kind) {
    switch (kind) {
        case SourceChoice::Kind::Pattern:
            return "pattern";
        case SourceChoice::Kind::Sine:
            return "sine";
        case SourceChoice::Kind::File:
            return "file";
    }
    return "?";
}

// The fields the plugin takes from its configuration node, as text so that control files
// and configuration share one parser each. card and device come from the hw:CARD,DEV
// arguments and only go into the log.
struct ConfigFields {
    std::optional<std::string> control_dir, log, sink, source, channels, rates, speed, refuse,
        periods, period, card, device, subdevice;
};

constexpr std::pair<const char*, std::optional<std::string> ConfigFields::*> kConfigFields[] = {
    {"control_dir", &ConfigFields::control_dir},
    {"log", &ConfigFields::log},
    {"sink", &ConfigFields::sink},
    {"source", &ConfigFields::source},
    {"channels", &ConfigFields::channels},
    {"rates", &ConfigFields::rates},
    {"speed", &ConfigFields::speed},
    {"refuse", &ConfigFields::refuse},
    {"periods", &ConfigFields::periods},
    {"period", &ConfigFields::period},
    {"card", &ConfigFields::card},
    {"device", &ConfigFields::device},
    {"subdevice", &ConfigFields::subdevice},
};

// A leaf's value as text; a compound (a list of rates) as its leaves joined by spaces.
bool configText(snd_config_t* node, std::string& text) {
    if (snd_config_get_type(node) == SND_CONFIG_TYPE_COMPOUND) {
        snd_config_iterator_t i, next;
        snd_config_for_each(i, next, node) {
            std::string item;
            if (!configText(snd_config_iterator_entry(i), item)) return false;
            text += (text.empty() ? "" : " ") + item;
        }
        return true;
    }
    char* ascii = nullptr;
    if (snd_config_get_ascii(node, &ascii) < 0 || ascii == nullptr) return false;
    text = ascii;
    std::free(ascii);
    return true;
}

int parseConfig(snd_config_t* conf, ConfigFields& fields) {
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, conf) {
        snd_config_t* node = snd_config_iterator_entry(i);
        const char* id = nullptr;
        if (snd_config_get_id(node, &id) < 0 || id == nullptr) continue;
        const std::string key = id;
        if (key == "comment" || key == "type" || key == "hint") continue;
        std::string text;
        if (!configText(node, text)) {
            SNDERR("quorvel_vif: field %s has no usable value", id);
            return -EINVAL;
        }
        const auto* field = std::find_if(std::begin(kConfigFields), std::end(kConfigFields),
                                         [&](const auto& entry) { return key == entry.first; });
        if (field == std::end(kConfigFields)) {
            SNDERR("quorvel_vif: unknown field %s", id);
            return -EINVAL;
        }
        fields.*(field->second) = text;
    }
    return 0;
}

const char* envOrNull(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0' ? value : nullptr;
}

struct VirtualPcm {
    explicit VirtualPcm(snd_pcm_stream_t s)
        : direction(s == SND_PCM_STREAM_CAPTURE ? Direction::Capture : Direction::Playback),
          name(s == SND_PCM_STREAM_CAPTURE ? "capture" : "playback") {}
    ~VirtualPcm() {
        if (timer_fd >= 0) ::close(timer_fd);
    }

    snd_pcm_ioplug_t io{};
    const Direction direction;
    const char* const name;

    // Callbacks under libasound's lock and the poll callbacks outside it all take this.
    std::mutex lock;
    ControlDir control{"", ""};
    EventLog log;
    CaptureSource source;
    PlaybackSink sink;
    bool sink_failed = false;

    unsigned channels = kDefaultChannels;
    std::vector<unsigned> rates = kDefaultRates;
    double speed = 1.0;
    Refusals refusals;
    std::optional<unsigned> periods;  // exactly this many, when set
    PeriodChoice period;

    std::optional<DeviceClock> clock;  // from hw_params on
    bool transfers = false;            // the format installed is S32_LE
    snd_pcm_uframes_t boundary = 0;
    snd_pcm_uframes_t avail_min = 1;
    std::uint64_t frames_total = 0;
    int timer_fd = -1;

    bool capture() const { return direction == Direction::Capture; }

    // Arms the timerfd for `when` (0: at once, -1: never).
    void armTimer(std::int64_t when) {
        itimerspec setting{};
        if (when == 0) {
            setting.it_value.tv_nsec = 1;  // absolute and long past: fires at once
        } else if (when > 0) {
            setting.it_value.tv_sec = when / 1000000000;
            setting.it_value.tv_nsec = when % 1000000000;
        }
        ::timerfd_settime(timer_fd, TFD_TIMER_ABSTIME, &setting, nullptr);
    }

    // The poll events the stream has now; when it has none yet, `wake` is the moment it
    // will (-1: not by itself).
    unsigned short readiness(std::int64_t now, std::int64_t& wake) {
        wake = -1;
        if (!clock) return POLLERR;
        std::uint64_t wanted = avail_min;
        switch (io.state) {
            case SND_PCM_STATE_PREPARED:
            case SND_PCM_STATE_RUNNING:
                break;
            case SND_PCM_STATE_DRAINING:
                // Woken only once everything is played (or the buffer is full): waking per
                // period would make libasound's drain loop spin.
                wanted = clock->buffer();
                break;
            case SND_PCM_STATE_PAUSED:
                return 0;
            default:
                return POLLERR;
        }
        clock->advance(now);
        wake = clock->deadline(wanted);
        if (wake == 0) return capture() ? POLLIN : POLLOUT;
        return 0;
    }

    void rearm() {
        std::int64_t wake = -1;
        const unsigned short events = readiness(monotonicNs(), wake);
        armTimer(events != 0 ? 0 : wake);
    }

    // Settings named in the control directory win over the configuration node; an invalid
    // value is reported in the log and the next source is used.
    template <typename T, typename Parse>
    T setting(const char* key, const std::optional<std::string>& configured, Parse parse,
              T fallback) {
        if (auto text = control.read(key)) {
            if (auto value = parse(*text)) return *value;
            log.event("bad_setting", "name=%s value=%s from=control", key, logWord(*text).c_str());
        }
        if (configured) {
            if (auto value = parse(*configured)) return *value;
            log.event("bad_setting", "name=%s value=%s from=config", key,
                      logWord(*configured).c_str());
        }
        return fallback;
    }
};

VirtualPcm* self(snd_pcm_ioplug_t* io) {
    return static_cast<VirtualPcm*>(io->private_data);
}

int vifStart(snd_pcm_ioplug_t* io) {
    VirtualPcm* vp = self(io);
    std::lock_guard guard(vp->lock);
    if (!vp->clock) return -EBADFD;
    vp->clock->start(monotonicNs());
    vp->log.event("start");
    // A client polling descriptors it fetched before the start must hear of it.
    vp->armTimer(0);
    return 0;
}

int vifStop(snd_pcm_ioplug_t* io) {
    VirtualPcm* vp = self(io);
    std::lock_guard guard(vp->lock);
    // libasound also stops streams that never started (a drop in the prepared state);
    // only a running device stopping is an event.
    if (vp->clock && vp->clock->running()) {
        vp->clock->stop(monotonicNs());
        vp->log.event("stop");
    }
    vp->armTimer(0);
    return 0;
}

snd_pcm_sframes_t vifPointer(snd_pcm_ioplug_t* io) {
    VirtualPcm* vp = self(io);
    std::lock_guard guard(vp->lock);
    if (!vp->clock || vp->boundary == 0) return 0;
    vp->clock->advance(monotonicNs());
    return static_cast<snd_pcm_sframes_t>(vp->clock->hw() % vp->boundary);
}

snd_pcm_sframes_t vifTransfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas,
                              snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
    VirtualPcm* vp = self(io);
    std::lock_guard guard(vp->lock);
    if (!vp->clock) return -EBADFD;
    if (!vp->transfers) {
        vp->log.event("error", "what=format reason=not_S32_LE");
        return -EINVAL;
    }
    const std::int64_t now = monotonicNs();
    vp->clock->advance(now);

    if (const char* why = vp->control.absence()) {
        vp->log.event("fault", "kind=%s error=ENODEV", why);
        return -ENODEV;
    }
    if (const int err = vp->control.failError()) {
        vp->log.event("fault", "kind=fail error=%s", errorName(err));
        return err;
    }
    const bool xrun = vp->control.takeXrun();
    if (xrun || vp->control.takeStormXrun()) {
        // An xrun as a real device has it: the stream stops in the XRUN state, so clients
        // that look at the state (arecord, aplay) recover with prepare.
        vp->log.event("fault", "kind=%s error=EPIPE", xrun ? "xrun" : "xrun_storm");
        vp->clock->stop(now);
        snd_pcm_ioplug_set_state(io, SND_PCM_STATE_XRUN);
        vp->armTimer(0);
        return -EPIPE;
    }

    if (vp->capture()) {
        vp->source.fill(areas, offset, size, g_capture_frames.fetch_add(size));
    } else if (vp->sink.active()) {
        const std::uint64_t before = vp->sink.bytes() / (std::uint64_t{vp->channels} * 4);
        const int err = vp->sink.append(areas, offset, size);
        vp->log.event("write", "frames=%lu offset=%llu", static_cast<unsigned long>(size),
                      static_cast<unsigned long long>(before));
        if (err < 0 && !vp->sink_failed) {
            vp->sink_failed = true;
            vp->log.event("error", "what=sink errno=%d", -err);
        }
    }
    vp->clock->transferred(size);
    vp->frames_total += size;
    // For clients polling descriptors themselves: fire when the stream is ready next.
    vp->rearm();
    return static_cast<snd_pcm_sframes_t>(size);
}

int vifClose(snd_pcm_ioplug_t* io) {
    VirtualPcm* vp = self(io);
    {
        std::lock_guard guard(vp->lock);
        vp->log.event("close", "frames=%llu", static_cast<unsigned long long>(vp->frames_total));
    }
    delete vp;
    return 0;
}

int vifHwParams(snd_pcm_ioplug_t* io, snd_pcm_hw_params_t* params) {
    VirtualPcm* vp = self(io);
    std::lock_guard guard(vp->lock);
    if (vp->refusals.hw_params) {
        vp->log.event("refused", "what=hw_params");
        return -EINVAL;
    }
    unsigned rate = 0, periods = 0;
    snd_pcm_uframes_t buffer = 0, period = 0;
    int dir = 0;
    if (snd_pcm_hw_params_get_rate(params, &rate, &dir) < 0 ||
        snd_pcm_hw_params_get_buffer_size(params, &buffer) < 0 ||
        snd_pcm_hw_params_get_period_size(params, &period, &dir) < 0)
        return -EINVAL;
    snd_pcm_hw_params_get_periods(params, &periods, &dir);
    // The source and the sink move 32-bit samples only: a client that took the packed
    // format of a refused S32_LE gets no transfer.
    snd_pcm_format_t format = SND_PCM_FORMAT_UNKNOWN;
    vp->transfers =
        snd_pcm_hw_params_get_format(params, &format) == 0 && format == SND_PCM_FORMAT_S32_LE;
    vp->clock.emplace(vp->direction, buffer, period, rate * vp->speed);
    vp->source.setRate(rate);
    vp->avail_min = period;
    // libasound's own choice, used until sw_params tells it (it always does, right after).
    vp->boundary = buffer;
    while (vp->boundary * 2 <= LONG_MAX - buffer) vp->boundary *= 2;
    vp->log.event("hw_params", "channels=%u rate=%u buffer=%lu period=%lu periods=%u", vp->channels,
                  rate, static_cast<unsigned long>(buffer), static_cast<unsigned long>(period),
                  periods);
    return 0;
}

int vifSwParams(snd_pcm_ioplug_t* io, snd_pcm_sw_params_t* params) {
    VirtualPcm* vp = self(io);
    std::lock_guard guard(vp->lock);
    snd_pcm_uframes_t value = 0;
    if (snd_pcm_sw_params_get_boundary(params, &value) == 0 && value > 0) vp->boundary = value;
    if (snd_pcm_sw_params_get_avail_min(params, &value) == 0) {
        // At least a frame, at most a buffer: a poller waiting for more would never wake.
        vp->avail_min = std::max<snd_pcm_uframes_t>(value, 1);
        if (vp->clock)
            vp->avail_min = std::min<snd_pcm_uframes_t>(vp->avail_min, vp->clock->buffer());
    }
    return 0;
}

int vifPrepare(snd_pcm_ioplug_t* io) {
    VirtualPcm* vp = self(io);
    std::lock_guard guard(vp->lock);
    if (const char* why = vp->control.absence()) {
        vp->log.event("fault", "kind=%s error=ENODEV", why);
        return -ENODEV;
    }
    if (vp->clock) vp->clock->prepare();
    vp->log.event("prepare");
    vp->armTimer(0);
    return 0;
}

int vifPollCount(snd_pcm_ioplug_t*) {
    return 1;
}

int vifPollDescriptors(snd_pcm_ioplug_t* io, pollfd* pfd, unsigned space) {
    VirtualPcm* vp = self(io);
    if (space < 1) return 0;
    std::lock_guard guard(vp->lock);
    vp->rearm();
    pfd[0].fd = vp->timer_fd;
    pfd[0].events = POLLIN;
    pfd[0].revents = 0;
    return 1;
}

int vifPollRevents(snd_pcm_ioplug_t* io, pollfd* pfd, unsigned nfds, unsigned short* revents) {
    VirtualPcm* vp = self(io);
    std::lock_guard guard(vp->lock);
    std::uint64_t expirations = 0;
    // Clears the timerfd; EAGAIN when it has not fired is as good.
    if (::read(vp->timer_fd, &expirations, sizeof expirations) < 0) expirations = 0;
    // Level-triggered, as a sound card's descriptor is: readable while the stream is ready,
    // else armed for the moment it will be (poll() goes round again with the same fd).
    std::int64_t wake = -1;
    unsigned short events = vp->readiness(monotonicNs(), wake);
    vp->armTimer(events != 0 ? 0 : wake);
    if (nfds > 0 && (pfd[0].revents & (POLLERR | POLLNVAL)) != 0) events |= POLLERR;
    *revents = events;
    return 0;
}

void vifDump(snd_pcm_ioplug_t* io, snd_output_t* out) {
    VirtualPcm* vp = self(io);
    std::lock_guard guard(vp->lock);
    snd_output_printf(out, "Quorvel virtual interface (%s), control directory %s\n", vp->name,
                      vp->control.active() ? vp->control.dir().c_str() : "(none)");
}

const snd_pcm_ioplug_callback_t kCallbacks = {
    .start = vifStart,
    .stop = vifStop,
    .pointer = vifPointer,
    .transfer = vifTransfer,
    .close = vifClose,
    .hw_params = vifHwParams,
    .hw_free = nullptr,
    .sw_params = vifSwParams,
    .prepare = vifPrepare,
    .drain = nullptr,
    .pause = nullptr,
    .resume = nullptr,
    .poll_descriptors_count = vifPollCount,
    .poll_descriptors = vifPollDescriptors,
    .poll_revents = vifPollRevents,
    .dump = vifDump,
    .delay = nullptr,
    .query_chmaps = nullptr,
    .get_chmap = nullptr,
    .set_chmap = nullptr,
};

// What the device offers. A refused setting leaves on offer only what the service does
// not ask for; a profile (periods, period) narrows the offer as a real interface's is.
int setConstraints(VirtualPcm& vp) {
    snd_pcm_ioplug_t* io = &vp.io;
    const Refusals& refused = vp.refusals;
    const unsigned access =
        refused.access ? SND_PCM_ACCESS_RW_NONINTERLEAVED : SND_PCM_ACCESS_RW_INTERLEAVED;
    // Packed 24-bit samples, as many USB interfaces have them.
    const unsigned format = refused.format ? SND_PCM_FORMAT_S24_3LE : SND_PCM_FORMAT_S32_LE;
    const unsigned frame_bytes = vp.channels * (refused.format ? 3 : 4);
    int err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, 1, &access);
    if (err >= 0) err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, 1, &format);
    if (err >= 0)
        err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_CHANNELS, 1, &vp.channels);
    if (err >= 0)
        err = snd_pcm_ioplug_set_param_list(
            io, SND_PCM_IOPLUG_HW_RATE, static_cast<unsigned>(vp.rates.size()), vp.rates.data());
    if (err >= 0) {
        std::vector<unsigned> sizes;
        if (vp.period.kind == PeriodChoice::Kind::PowersOfTwo) {
            for (unsigned f = kMinPeriodFrames; f <= kMaxPeriodFrames; f *= 2)
                sizes.push_back(f * frame_bytes);
        } else if (vp.period.kind == PeriodChoice::Kind::Fixed) {
            sizes.push_back(vp.period.frames * frame_bytes);
        }
        err = sizes.empty() ? snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES,
                                                              kMinPeriodFrames * frame_bytes,
                                                              kMaxPeriodFrames * frame_bytes)
                            : snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES,
                                                            static_cast<unsigned>(sizes.size()),
                                                            sizes.data());
    }
    if (err >= 0)
        err = snd_pcm_ioplug_set_param_minmax(
            io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, kMinBufferFrames * frame_bytes,
            (refused.buffer ? kRefusedBufferFrames : kMaxBufferFrames) * frame_bytes);
    if (err >= 0) {
        const unsigned periods = refused.periods ? kMinPeriods : vp.periods.value_or(0);
        err = periods != 0
                  ? snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIODS, periods, periods)
                  : snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIODS, kMinPeriods,
                                                    kMaxPeriods);
    }
    return err;
}

int openVirtualPcm(snd_pcm_t** pcmp, const char* pcm_name, snd_config_t* conf,
                   snd_pcm_stream_t stream, int mode) {
    ConfigFields fields;
    if (const int err = parseConfig(conf, fields)) return err;

    auto vp = std::make_unique<VirtualPcm>(stream);
    const char* env_dir = envOrNull("QUORVEL_VIF_DIR");
    const std::string dir = env_dir != nullptr ? env_dir : fields.control_dir.value_or("");
    vp->control = ControlDir(dir, vp->name);
    const char* env_log = envOrNull("QUORVEL_VIF_LOG");
    vp->log.open(env_log != nullptr ? env_log
                 : !dir.empty()     ? dir + "/events.log"
                                    : fields.log.value_or(""),
                 vp->name);

    if (const char* why = vp->control.absence()) {
        vp->log.event("fault", "kind=%s error=ENODEV", why);
        return -ENODEV;
    }

    vp->channels =
        vp->setting<unsigned>("channels", fields.channels, parseChannels, kDefaultChannels);
    vp->rates =
        vp->setting<std::vector<unsigned>>("rates", fields.rates, parseRates, kDefaultRates);
    vp->speed = vp->setting<double>("speed", fields.speed, parseSpeed, 1.0);
    vp->refusals = vp->setting<Refusals>("refuse", fields.refuse, parseRefusals, Refusals{});
    vp->periods = vp->setting<std::optional<unsigned>>(
        "periods", fields.periods,
        [](const std::string& text) -> std::optional<std::optional<unsigned>> {
            if (auto n = parsePeriods(text)) return std::optional<unsigned>(*n);
            return std::nullopt;
        },
        std::nullopt);
    vp->period = vp->setting<PeriodChoice>("period", fields.period, parsePeriod, PeriodChoice{});

    SourceChoice source;
    std::string sink_path;
    if (vp->capture()) {
        source = vp->setting<SourceChoice>("source", fields.source, parseSource, SourceChoice{});
        std::string why;
        if (const int err = vp->source.open(source, vp->channels, why)) {
            vp->log.event("error", "what=source reason=%s", logWord(why).c_str());
            SNDERR("quorvel_vif: capture source: %s", why.c_str());
            return err;
        }
    } else {
        const auto any = [](const std::string& text) { return std::optional<std::string>(text); };
        sink_path = vp->setting<std::string>("sink", fields.sink, any, "");
        // A sink file's contents are a path; a trailing newline from `echo` is not part of it.
        while (!sink_path.empty() && (sink_path.back() == '\n' || sink_path.back() == ' '))
            sink_path.pop_back();
        if (!sink_path.empty()) {
            if (const int err = vp->sink.open(sink_path, vp->channels)) {
                vp->log.event("error", "what=sink errno=%d", -err);
                SNDERR("quorvel_vif: cannot open sink %s", sink_path.c_str());
                return err;
            }
        }
    }

    vp->timer_fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (vp->timer_fd < 0) return -errno;

    vp->io.version = SND_PCM_IOPLUG_VERSION;
    vp->io.name = "Quorvel virtual interface";
    vp->io.callback = &kCallbacks;
    vp->io.private_data = vp.get();
    vp->io.poll_fd = vp->timer_fd;
    vp->io.poll_events = POLLIN;
    vp->io.mmap_rw = 0;
    // Positions up to the boundary rather than the buffer size: a capture device held at
    // a full buffer moves a whole buffer between two calls, which a position modulo the
    // buffer size could not tell from no move at all. Timestamps stay on the wall clock,
    // as arecord and aplay assume when they report how long an xrun was.
    vp->io.flags = SND_PCM_IOPLUG_FLAG_BOUNDARY_WA;
    if (const int err = snd_pcm_ioplug_create(&vp->io, pcm_name, stream, mode); err < 0) return err;

    // From here on the PCM owns the stream: closing it (also through
    // snd_pcm_ioplug_delete) ends in vifClose, which deletes it.
    VirtualPcm* owned = vp.release();
    if (const int err = setConstraints(*owned); err < 0) {
        snd_pcm_ioplug_delete(&owned->io);
        return err;
    }
    const std::string what = owned->capture()
                                 ? std::string("source=") + sourceName(source.kind)
                                 : "sink=" + (sink_path.empty() ? "-" : logWord(sink_path));
    owned->log.event(
        "open",
        "name=%s card=%s device=%s channels=%u rates=%s speed=%g periods=%s period=%s refuse=%s %s",
        logWord(pcm_name != nullptr ? pcm_name : "").c_str(),
        logWord(fields.card.value_or("-")).c_str(), logWord(fields.device.value_or("-")).c_str(),
        owned->channels, joinRates(owned->rates).c_str(), owned->speed,
        owned->periods ? std::to_string(*owned->periods).c_str() : "any",
        periodName(owned->period).c_str(), refusalNames(owned->refusals).c_str(), what.c_str());
    *pcmp = owned->io.pcm;
    return 0;
}

}  // namespace

}  // namespace quorvel::vif

// The entry libasound looks up for "type quorvel_vif": _snd_pcm_quorvel_vif_open.
extern "C" {

__attribute__((visibility("default"))) SND_PCM_PLUGIN_DEFINE_FUNC(quorvel_vif) {
    (void)root;
    try {
        return quorvel::vif::openVirtualPcm(pcmp, name, conf, stream, mode);
    } catch (...) {
        // Nothing may unwind into libasound; the only thing that throws here is allocation.
        return -ENOMEM;
    }
}

__attribute__((visibility("default"))) SND_PCM_PLUGIN_SYMBOL(quorvel_vif)
}
