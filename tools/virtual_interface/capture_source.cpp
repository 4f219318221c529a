/*
 * Fills the areas of an ALSA capture stream with the test pattern, a sine per channel or the
 * frames of a raw file played in a loop. open settles the kind and the channel count and, for a
 * file, its length and the buffer, so it must succeed before fill is called. fill hands over to
 * one of three writers, and each derives its samples from first, the frame number on the source's
 * timeline. No playing position is kept between calls, so transfers may start at any frame.
 */
#include "capture_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "pattern.h"

namespace quorvel::vif {

namespace {

constexpr std::size_t kChunkFrames = 1024;
constexpr double kTwoPi = 6.283185307179586476925286766559;

}  // namespace

CaptureSource::~CaptureSource() {
    if (fd_ >= 0) ::close(fd_);
}

int CaptureSource::open(const SourceChoice& choice, unsigned channels, std::string& why) {
    kind_ = choice.kind;
    channels_ = channels;
    // The generated sources need no descriptor or buffer; fd_ stays -1 and the destructor has
    // nothing to close.
    if (kind_ != SourceChoice::Kind::File) return 0;

    fd_ = ::open(choice.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
        // Saved at once, since building the message may change errno.
        const int err = errno;
        why = "cannot open " + choice.path + ": " + std::strerror(err);
        return -err;
    }
    struct stat st {};
    // A file whose size cannot be read counts as empty and is refused below.
    if (::fstat(fd_, &st) != 0) st.st_size = 0;
    // Each sample takes 4 bytes, and channels must not be 0, as this is a divisor. With 2 channels
    // a file of 20 bytes holds 2 frames of 8; the 4 bytes left over are not played.
    const std::uint64_t frame_bytes = std::uint64_t{channels} * 4;
    file_frames_ = static_cast<std::uint64_t>(st.st_size) / frame_bytes;
    if (file_frames_ == 0) {
        why =
            choice.path + " holds less than one frame of " + std::to_string(channels) + " channels";
        return -EINVAL;
    }
    // Sized once here, so fillFile needs no allocation while the stream runs.
    chunk_.resize(kChunkFrames * channels);
    return 0;
}

void CaptureSource::fill(const snd_pcm_channel_area_t* areas, snd_pcm_uframes_t offset,
                         snd_pcm_uframes_t frames, std::uint64_t first) {
    switch (kind_) {
        case SourceChoice::Kind::Pattern:
            fillPattern(areas, offset, frames, first);
            break;
        case SourceChoice::Kind::Sine:
            fillSine(areas, offset, frames, first);
            break;
        case SourceChoice::Kind::File:
            fillFile(areas, offset, frames, first);
            break;
    }
}

void CaptureSource::fillPattern(const snd_pcm_channel_area_t* areas, snd_pcm_uframes_t offset,
                                snd_pcm_uframes_t frames, std::uint64_t first) const {
    for (unsigned c = 0; c < channels_; ++c) {
        for (snd_pcm_uframes_t i = 0; i < frames; ++i)
            *sampleAt(areas[c], offset + i) = patternSample(c, first + i);
    }
}

void CaptureSource::fillSine(const snd_pcm_channel_area_t* areas, snd_pcm_uframes_t offset,
                             snd_pcm_uframes_t frames, std::uint64_t first) const {
    // A rate of 0 would make the modulo below divide by zero.
    const unsigned whole_rate = rate_ > 0 ? rate_ : 48000;
    const double rate = whole_rate;
    for (unsigned c = 0; c < channels_; ++c) {
        // Tones and levels repeat after 32 channels. Channel 0 sounds at 110 Hz and -6 dB, about
        // half of full scale; channel 31 at 3520 Hz and -37 dB.
        const unsigned k = c % 32;
        const double hz = kSineBaseHz * (k + 1);
        const double level = std::pow(10.0, (kSineTopDb + kSineStepDb * k) / 20.0) * 2147483647.0;
        // Whole-hertz tones repeat every second, so the phase of the first frame is taken
        // from its place within the second: exact however long the stream has run. Within a
        // transfer a rotating phasor does the rest without a sin() per sample.
        const double start = kTwoPi * hz * static_cast<double>(first % whole_rate) / rate;
        const double step = kTwoPi * hz / rate;
        double re = std::cos(start), im = std::sin(start);
        const double step_re = std::cos(step), step_im = std::sin(step);
        for (snd_pcm_uframes_t i = 0; i < frames; ++i) {
            *sampleAt(areas[c], offset + i) = static_cast<std::int32_t>(std::lrint(level * im));
            // Turns the point (re, im) by one step's angle. The new real part waits in next_re
            // because the line for im still needs the old one.
            const double next_re = re * step_re - im * step_im;
            im = im * step_re + re * step_im;
            re = next_re;
        }
    }
}

void CaptureSource::fillFile(const snd_pcm_channel_area_t* areas, snd_pcm_uframes_t offset,
                             snd_pcm_uframes_t frames, std::uint64_t first) {
    const std::size_t frame_bytes = std::size_t{channels_} * 4;
    snd_pcm_uframes_t done = 0;
    while (done < frames) {
        // The file loops: read up to its end, then on from its start.
        const std::uint64_t at = (first + done) % file_frames_;
        // Stops at the end of the request, of the file or of the buffer, whichever is nearest. In
        // a file of 1500 frames, a request for 300 from frame 1400 takes 100, then 200 from frame
        // 0.
        const std::size_t n = static_cast<std::size_t>(
            std::min<std::uint64_t>({frames - done, file_frames_ - at, kChunkFrames}));
        const std::size_t want = n * frame_bytes;
        std::size_t got = 0;
        auto* bytes = reinterpret_cast<char*>(chunk_.data());
        // pread may return fewer bytes than asked, so it is repeated from where it stopped; an
        // error or the end of the file leaves the rest to the memset.
        while (got < want) {
            const ssize_t r =
                ::pread(fd_, bytes + got, want - got, static_cast<off_t>(at * frame_bytes + got));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            got += static_cast<std::size_t>(r);
        }
        // A file cut short under a running stream reads as silence, not as stale frames.
        std::memset(bytes + got, 0, want - got);
        // The file holds its channels interleaved, while sampleAt follows whatever layout the
        // areas describe.
        for (std::size_t i = 0; i < n; ++i) {
            for (unsigned c = 0; c < channels_; ++c)
                *sampleAt(areas[c], offset + done + i) = chunk_[i * channels_ + c];
        }
        done += n;
    }
}

}  // namespace quorvel::vif
