// The file player's block path, once per block while a file plays: filling the
// stereo buffer from a WAV file with the rate conversion to 48 kHz (44.1, 96 and
// 48 kHz files of 16 and 24 bits), and routing it into a 32-channel ring block;
// beside a plain floating-point linear-interpolation loop that reads the same
// file the same way and routes channel by channel, and beside a copy of one
// block, the least any producer of a 32-channel block costs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <mpg123.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fileplayer/stereo_player.h"

namespace quorvel {
namespace {

// Sends the player's progress lines (opens, teardowns) to /dev/null while it lives.
class Quiet {
  public:
    Quiet() {
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::close(null);
    }
    ~Quiet() {
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
    }

  private:
    int saved_ = -1;
};

constexpr int kLeft = 4, kRight = 5;

struct Rig {
    Rig(std::uint32_t rate, int bits) {
        mpg123_init();
        state.actualRate = 48000;
        state.play_geometry = kFullGeometry;
        // Resident, as the service's ring is after its first pass.
        state.playbuffer.allocate(kRingBytes);
        state.playbuffer.touch();
        state.play_channel[0] = kLeft;
        state.play_channel[1] = kRight;
        seams.sleep_us = [](unsigned) {};
        const char* base = std::getenv("TMPDIR");
        // The player opens files within its media root only.
        settings.media_root = base != nullptr ? base : "/tmp";
        wav = settings.media_root + "/bench-fileplayer-" + std::to_string(::getpid()) + ".wav";
        writeTone(wav, rate, bits, 10);
        decoder = mpg123_new(nullptr, nullptr);
    }
    ~Rig() {
        mpg123_delete(decoder);
        std::remove(wav.c_str());
    }

    // A stereo tone of `seconds` at `rate` and 16 or 24 bits, in the canonical WAV layout.
    static void writeTone(const std::string& path, std::uint32_t rate, int bits, int seconds) {
        const std::uint32_t frames = rate * static_cast<std::uint32_t>(seconds);
        const std::uint32_t width = static_cast<std::uint32_t>(bits / 8);
        std::vector<std::uint8_t> data(2 * static_cast<std::size_t>(frames) * width);
        for (std::uint32_t i = 0; i < 2 * frames; ++i) {
            const double scale = bits == 16 ? 12000.0 : 3000000.0;
            const auto v =
                static_cast<std::int32_t>(scale * std::sin(i * (i % 2 ? 0.0311 : 0.0627)));
            for (std::uint32_t b = 0; b < width; ++b)
                data[i * width + b] = static_cast<std::uint8_t>(v >> (8 * b));
        }
        const std::uint32_t bytes = static_cast<std::uint32_t>(data.size());
        std::uint8_t h[44] = {'R', 'I', 'F', 'F', 0,  0, 0, 0, 'W', 'A', 'V', 'E',
                              'f', 'm', 't', ' ', 16, 0, 0, 0, 1,   0,   2,   0};
        const std::uint32_t riff = 36 + bytes, byte_rate = rate * 2 * width;
        std::memcpy(h + 4, &riff, 4);
        std::memcpy(h + 24, &rate, 4);
        std::memcpy(h + 28, &byte_rate, 4);
        h[32] = static_cast<std::uint8_t>(2 * width);
        h[34] = static_cast<std::uint8_t>(bits);
        std::copy_n("data", 4, h + 36);
        std::memcpy(h + 40, &bytes, 4);
        FILE* f = std::fopen(path.c_str(), "wb");
        std::fwrite(h, 1, sizeof h, f);
        std::fwrite(data.data(), 1, bytes, f);
        std::fclose(f);
    }

    EngineState state;
    Settings settings;
    Seams seams;
    Context ctx{state, settings, seams};
    std::string wav;
    mpg123_handle* decoder = nullptr;
};

// Fill, conversion and routing of one block by the file player, reading the
// file as it goes; at its end the file starts again, outside the timing.
void BM_StereoBlock(benchmark::State& st, std::uint32_t rate, int bits) {
    Rig rig(rate, bits);
    StereoPlayer player(rig.ctx, rig.decoder, PlayerBuffers::allocate());
    Quiet quiet;
    int bn = player.preRoll(0);
    player.open(rig.wav.c_str(), 0);
    for (auto _ : st) {
        player.produceBlock(bn, bn * kMaxBlockBytes, 0);
        bn = (bn + 1) % kRingBlocks;
        if (player.endcounter() >= 0) {
            st.PauseTiming();
            player.teardown();
            while (rig.state.mp3playrequest.tryWait()) {
            }
            bn = player.preRoll(bn);
            player.open(rig.wav.c_str(), 0);
            st.ResumeTiming();
        }
    }
    st.SetBytesProcessed(st.iterations() * kMaxBlockBytes);
}

// The peer: what a plain implementation would do for one block. It reads the
// file in the same pieces as the player (12288 bytes of 16-bit samples, 9216 of
// 24-bit ones, so both make the same system calls), takes each frame as floats, interpolates
// linearly at a floating-point input position, and writes every channel of
// every frame of the block, the two outputs and silence.
class FloatPlayer {
  public:
    explicit FloatPlayer(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY)) {
        std::uint8_t h[44] = {};
        if (::read(fd_, h, 44) != 44) return;
        std::uint32_t rate;
        std::memcpy(&rate, h + 24, 4);
        width_ = h[34] == 24 ? 3 : 2;
        step_ = static_cast<float>(rate) / 48000.0f;
    }
    ~FloatPlayer() { ::close(fd_); }

    void produceBlock(std::uint8_t* block, int channels, int left, int right) {
        const std::size_t frame_bytes = 4 * static_cast<std::size_t>(channels);
        for (int k = 0; k < kBlockFrames; ++k) {
            while (position_ >= 1.0f) {
                older_[0] = newer_[0];
                older_[1] = newer_[1];
                next(newer_);
                position_ -= 1.0f;
            }
            const float l = older_[0] + (newer_[0] - older_[0]) * position_;
            const float r = older_[1] + (newer_[1] - older_[1]) * position_;
            position_ += step_;
            std::uint8_t* frame = block + frame_bytes * static_cast<std::size_t>(k);
            for (int c = 0; c < channels; ++c) {
                std::int32_t v = 0;
                if (c == left)
                    v = static_cast<std::int32_t>(l);
                else if (c == right)
                    v = static_cast<std::int32_t>(r);
                std::memcpy(frame + 4 * c, &v, 4);
            }
        }
    }

  private:
    // The next input frame as floats on the 32-bit scale; the file starts again at its end.
    void next(float* frame) {
        const int frame_bytes = 2 * width_;
        if (at_ + frame_bytes > have_) {
            const std::size_t piece = width_ == 3 ? kWavPackedBytes : kWavBufferBytes;
            have_ = static_cast<int>(::read(fd_, piece_, piece));
            if (have_ < frame_bytes) {
                ::lseek(fd_, 44, SEEK_SET);
                have_ = static_cast<int>(::read(fd_, piece_, piece));
            }
            at_ = 0;
        }
        for (int s = 0; s < 2; ++s) {
            const std::uint8_t* p = piece_ + at_ + s * width_;
            const std::int32_t v =
                width_ == 3 ? (p[0] << 8 | p[1] << 16 | p[2] << 24) : (p[0] << 16 | p[1] << 24);
            frame[s] = static_cast<float>(v);
        }
        at_ += frame_bytes;
    }

    int fd_;
    int width_ = 2;
    float step_ = 1.0f;
    float position_ = 0.0f;
    float older_[2] = {}, newer_[2] = {};
    std::uint8_t piece_[kWavBufferBytes];
    int have_ = 0, at_ = 0;
};

void BM_StereoBlockFloat(benchmark::State& st, std::uint32_t rate, int bits) {
    Rig rig(rate, bits);
    FloatPlayer player(rig.wav);
    int bn = 0;
    for (auto _ : st) {
        player.produceBlock(rig.state.playbuffer.get() + bn * kMaxBlockBytes, kMaxChannels, kLeft,
                            kRight);
        bn = (bn + 1) % kRingBlocks;
    }
    st.SetBytesProcessed(st.iterations() * kMaxBlockBytes);
}

#define QUORVEL_STEREO_CASE(rate, bits)                                     \
    BENCHMARK_CAPTURE(BM_StereoBlock, rate##Hz##bits##bit, rate, bits)      \
        ->Name("StereoBlock/" #rate "Hz" #bits "bit");                      \
    BENCHMARK_CAPTURE(BM_StereoBlockFloat, rate##Hz##bits##bit, rate, bits) \
        ->Name("StereoBlock/" #rate "Hz" #bits "bit/float_reference")
QUORVEL_STEREO_CASE(44100, 16);
QUORVEL_STEREO_CASE(44100, 24);
QUORVEL_STEREO_CASE(96000, 16);
QUORVEL_STEREO_CASE(96000, 24);
QUORVEL_STEREO_CASE(48000, 16);
QUORVEL_STEREO_CASE(48000, 24);

// Routing alone: one stereo buffer into a 32-channel block.
void BM_RouteBlock32(benchmark::State& st) {
    std::vector<std::int32_t> stereo(kStereoWords, 12345);
    std::vector<std::uint8_t> block(kMaxBlockBytes);
    for (auto _ : st) {
        routeBlock(stereo.data(), block.data(), kMaxChannels, 4, 5);
        benchmark::DoNotOptimize(block.data());
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(st.iterations() * kMaxBlockBytes);
}
BENCHMARK(BM_RouteBlock32);

// The peer: one 32-channel block copied.
void BM_CopyBlock32(benchmark::State& st) {
    std::vector<std::uint8_t> src(kMaxBlockBytes, 1), dst(kMaxBlockBytes);
    for (auto _ : st) {
        std::memcpy(dst.data(), src.data(), dst.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(st.iterations() * kMaxBlockBytes);
}
BENCHMARK(BM_CopyBlock32);

}  // namespace
}  // namespace quorvel

BENCHMARK_MAIN();
