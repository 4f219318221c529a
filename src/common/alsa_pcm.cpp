// The PCM device seam over libasound: the calls and their order are those the
// engines rely on, one open, one hardware-parameter pass, prepare. Every call's
// result is examined; a refused setting is reported with the call and the value,
// and ends the open.
#include <alsa/asoundlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "common/pcm_device.h"
#include "protocol/journal.h"

namespace quorvel {

namespace {

// How long a suspended device may go on saying "not yet" to a resume before it
// is prepared instead (the system wakes the interface soon after it resumes).
constexpr auto kResumeWait = std::chrono::seconds(1);
constexpr useconds_t kResumePollUs = 10000;

struct HwParamsFree {
    void operator()(snd_pcm_hw_params_t* hw) const { snd_pcm_hw_params_free(hw); }
};
using HwParams = std::unique_ptr<snd_pcm_hw_params_t, HwParamsFree>;

class AlsaPcm final : public PcmDevice {
  public:
    ~AlsaPcm() override { AlsaPcm::close(); }

    int open(const std::string& name, PcmStream stream, int& channels, unsigned& rate,
             unsigned long buffer_frames, unsigned period_count, unsigned* periods) override {
        close();
        name_ = name;
        stream_ = stream;
        const snd_pcm_stream_t dir =
            stream == PcmStream::Capture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK;
        // An absent or busy interface is tried again and again: its open says nothing.
        int err = snd_pcm_open(&handle_, name.c_str(), dir, 0);
        if (err < 0) {
            handle_ = nullptr;
            return err;
        }
        err = configure(channels, rate, buffer_frames, period_count, periods);
        if (err < 0) close();
        return err;
    }

    long read(void* buf, unsigned long frames) override {
        if (handle_ == nullptr) return -EBADFD;
        // Counts are frames, not bytes: 128 frames of 32 channels need 128 * 32 * 4 = 16384 bytes
        // in buf.
        return snd_pcm_readi(handle_, buf, frames);
    }

    long write(const void* buf, unsigned long frames) override {
        if (handle_ == nullptr) return -EBADFD;
        return snd_pcm_writei(handle_, buf, frames);
    }

    // Also the way back after an overrun or underrun, when transfers return -EPIPE until the
    // stream is prepared again.
    int prepare() override { return handle_ == nullptr ? -EBADFD : snd_pcm_prepare(handle_); }

    bool recover(int err) override {
        if (handle_ == nullptr) return false;
        // What only an interface that has gone away (or broken down) says.
        if (err == -ENODEV || err == -EIO || err == -ENOTTY || err == -ESHUTDOWN) return false;
        int r = 0;
        switch (snd_pcm_state(handle_)) {
            case SND_PCM_STATE_XRUN:
            case SND_PCM_STATE_SETUP:
            case SND_PCM_STATE_DRAINING:
                r = snd_pcm_prepare(handle_);
                break;
            case SND_PCM_STATE_SUSPENDED:
                r = resume();
                break;
            case SND_PCM_STATE_PAUSED:
                r = snd_pcm_pause(handle_, 0);
                break;
            case SND_PCM_STATE_PREPARED:
            case SND_PCM_STATE_RUNNING:
                break;  // an interrupted transfer: the stream is fine
            default:    // open without parameters, or disconnected
                return false;
        }
        // A capture stream runs again at once, so the next read finds frames.
        if (r >= 0 && stream_ == PcmStream::Capture &&
            snd_pcm_state(handle_) == SND_PCM_STATE_PREPARED)
            r = snd_pcm_start(handle_);
        return r >= 0;
    }

    void close() override {
        if (handle_ != nullptr) {
            snd_pcm_close(handle_);
            // Nulling the handle makes a second close, such as the destructor's, do nothing.
            handle_ = nullptr;
        }
    }

  private:
    // The hardware-parameter pass and the prepare, each call checked.
    int configure(int& channels, unsigned& rate, unsigned long buffer_frames, unsigned period_count,
                  unsigned* periods) {
        snd_pcm_hw_params_t* raw = nullptr;
        if (snd_pcm_hw_params_malloc(&raw) < 0 || raw == nullptr) {
            say(Priority::kError, "hw_params allocation error\n");
            return -ENOMEM;
        }
        const HwParams hw(raw);
        int err = snd_pcm_hw_params_any(handle_, raw);
        if (refused(err, "snd_pcm_hw_params_any", "")) return err;
        err = snd_pcm_hw_params_set_access(handle_, raw, SND_PCM_ACCESS_RW_INTERLEAVED);
        if (refused(err, "snd_pcm_hw_params_set_access",
                    snd_pcm_access_name(SND_PCM_ACCESS_RW_INTERLEAVED)))
            return err;
        err = snd_pcm_hw_params_set_format(handle_, raw, SND_PCM_FORMAT_S32_LE);
        if (refused(err, "snd_pcm_hw_params_set_format",
                    snd_pcm_format_name(SND_PCM_FORMAT_S32_LE)))
            return err;
        unsigned ch = static_cast<unsigned>(channels);
        err = snd_pcm_hw_params_set_channels_near(handle_, raw, &ch);
        if (refused(err, "snd_pcm_hw_params_set_channels_near", std::to_string(channels)))
            return err;
        channels = static_cast<int>(ch);
        const unsigned asked_rate = rate;
        err = snd_pcm_hw_params_set_rate_near(handle_, raw, &rate, nullptr);
        if (refused(err, "snd_pcm_hw_params_set_rate_near", std::to_string(asked_rate))) return err;
        err = snd_pcm_hw_params_set_buffer_size(handle_, raw, buffer_frames);
        if (refused(err, "snd_pcm_hw_params_set_buffer_size", std::to_string(buffer_frames)))
            return err;
        err = snd_pcm_hw_params_set_periods(handle_, raw, period_count, 0);
        if (refused(err, "snd_pcm_hw_params_set_periods", std::to_string(period_count))) return err;
        if (periods != nullptr) {
            unsigned p = 0;
            int d = 0;
            err = snd_pcm_hw_params_get_periods(raw, &p, &d);
            if (refused(err, "snd_pcm_hw_params_get_periods", "")) return err;
            *periods = p;
        }
        err = snd_pcm_hw_params(handle_, raw);
        if (refused(err, "snd_pcm_hw_params",
                    std::to_string(ch) + " channels, " + std::to_string(rate) + " Hz, buffer " +
                        std::to_string(buffer_frames) + ", " + std::to_string(period_count) +
                        " periods"))
            return err;
        reportGrant(raw);
        err = snd_pcm_prepare(handle_);
        if (refused(err, "snd_pcm_prepare", "")) return err;
        return 0;
    }

    // Reports a call the device refused, naming the value asked for. True when it was refused.
    bool refused(int err, const char* call, const std::string& value) const {
        if (err >= 0) return false;
        say(Priority::kError, "%s %s: %s%s%s refused: %s\n", name_.c_str(), streamName(), call,
            value.empty() ? "" : " ", value.c_str(), snd_strerror(err));
        return true;
    }

    // What the device granted, as the installed parameters state it.
    void reportGrant(const snd_pcm_hw_params_t* hw) const {
        unsigned rate = 0, channels = 0;
        int dir = 0;
        snd_pcm_uframes_t period = 0, buffer = 0;
        snd_pcm_hw_params_get_rate(hw, &rate, &dir);
        snd_pcm_hw_params_get_channels(hw, &channels);
        snd_pcm_hw_params_get_period_size(hw, &period, &dir);
        snd_pcm_hw_params_get_buffer_size(hw, &buffer);
        say(Priority::kInfo, "%s %s: %u channels, %u Hz, period %lu, buffer %lu frames\n",
            name_.c_str(), streamName(), channels, rate, static_cast<unsigned long>(period),
            static_cast<unsigned long>(buffer));
    }

    // A suspended device: resumed once the system lets it, else prepared.
    int resume() {
        const auto until = std::chrono::steady_clock::now() + kResumeWait;
        int r = snd_pcm_resume(handle_);
        while (r == -EAGAIN && std::chrono::steady_clock::now() < until) {
            ::usleep(kResumePollUs);
            r = snd_pcm_resume(handle_);
        }
        return r < 0 ? snd_pcm_prepare(handle_) : r;
    }

    const char* streamName() const {
        return stream_ == PcmStream::Capture ? "capture" : "playback";
    }

    snd_pcm_t* handle_ = nullptr;
    std::string name_;
    PcmStream stream_ = PcmStream::Capture;
};

}  // namespace

std::unique_ptr<PcmDevice> makeAlsaPcm() {
    return std::make_unique<AlsaPcm>();
}

int pcmSampleBytes() {
    return snd_pcm_format_width(SND_PCM_FORMAT_S32_LE) / 8;
}

}  // namespace quorvel
