// The PCM device seam over libasound: the calls and their order are those the
// engines rely on, one open, one hardware-parameter pass, prepare.
#include <alsa/asoundlib.h>

#include "common/pcm_device.h"

namespace quorvel {

namespace {

// Wraps one libasound handle as a blocking, interleaved 32-bit PCM device, for capture or
// playback. The handle is null whenever no device is open, and read, write, prepare and close test
// for that, so they can be called in any state. Failures come back as negative errno values.
class AlsaPcm final : public PcmDevice {
  public:
    ~AlsaPcm() override { AlsaPcm::close(); }

    int open(const std::string& name, PcmStream stream, int& channels, unsigned& rate,
             unsigned long buffer_frames, unsigned period_count, unsigned* periods) override {
        // Releases any earlier handle first, since snd_pcm_open overwrites handle_ and the old
        // device would stay open.
        close();
        const snd_pcm_stream_t dir =
            stream == PcmStream::Capture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK;
        int err = snd_pcm_open(&handle_, name.c_str(), dir, 0);
        if (err < 0) {
            handle_ = nullptr;
            return err;
        }
        snd_pcm_hw_params_t* hw = nullptr;
        if (snd_pcm_hw_params_malloc(&hw) < 0 || hw == nullptr) {
            close();
            return -ENOMEM;
        }
        snd_pcm_hw_params_any(handle_, hw);
        snd_pcm_hw_params_set_access(handle_, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
        snd_pcm_hw_params_set_format(handle_, hw, SND_PCM_FORMAT_S32_LE);
        unsigned ch = static_cast<unsigned>(channels);
        // The device may not offer the requested count: asking for 32 where it has at most 2
        // leaves 2 in ch. Callers must size frames from the values written back to channels and
        // rate.
        snd_pcm_hw_params_set_channels_near(handle_, hw, &ch);
        channels = static_cast<int>(ch);
        snd_pcm_hw_params_set_rate_near(handle_, hw, &rate, nullptr);
        snd_pcm_hw_params_set_buffer_size(handle_, hw, buffer_frames);
        snd_pcm_hw_params_set_periods(handle_, hw, period_count, 0);
        if (periods != nullptr) {
            unsigned p = 0;
            int d = 0;
            snd_pcm_hw_params_get_periods(hw, &p, &d);
            *periods = p;
        }
        snd_pcm_hw_params(handle_, hw);
        snd_pcm_hw_params_free(hw);
        snd_pcm_prepare(handle_);
        return 0;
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

    void close() override {
        if (handle_ != nullptr) {
            snd_pcm_close(handle_);
            // Nulling the handle makes a second close, such as the destructor's, do nothing.
            handle_ = nullptr;
        }
    }

  private:
    snd_pcm_t* handle_ = nullptr;
};

}  // namespace

std::unique_ptr<PcmDevice> makeAlsaPcm() {
    return std::make_unique<AlsaPcm>();
}

int pcmSampleBytes() {
    return snd_pcm_format_width(SND_PCM_FORMAT_S32_LE) / 8;
}

}  // namespace quorvel
