// The file player's block path, once per block while a file plays: filling the
// stereo buffer from a 44.1 kHz WAV with the rate conversion to 48 kHz, and
// routing it into a 32-channel ring block; beside a copy of the same block, the
// least any producer of a 32-channel block costs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <mpg123.h>
#include <unistd.h>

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

struct Rig {
    Rig() {
        mpg123_init();
        state.actualRate = 48000;
        state.pbSize = kMaxBlockBytes;
        state.playbuffer.reset(new std::uint8_t[kRingBytes]());
        state.play_channel[0] = 4;
        state.play_channel[1] = 5;
        seams.sleep_us = [](unsigned) {};
        const char* base = std::getenv("TMPDIR");
        wav = std::string(base != nullptr ? base : "/tmp") + "/bench-fileplayer-" +
              std::to_string(::getpid()) + ".wav";
        writeTone(wav, 44100, 10);
        decoder = mpg123_new(nullptr, nullptr);
    }
    ~Rig() {
        mpg123_delete(decoder);
        std::remove(wav.c_str());
    }

    // A 16-bit stereo tone of `seconds` at `rate`, in the canonical WAV layout.
    static void writeTone(const std::string& path, std::uint32_t rate, int seconds) {
        const std::uint32_t frames = rate * static_cast<std::uint32_t>(seconds);
        std::vector<std::int16_t> data(2 * static_cast<std::size_t>(frames));
        for (std::uint32_t i = 0; i < frames; ++i) {
            data[2 * i] = static_cast<std::int16_t>(12000 * std::sin(i * 0.0627));
            data[2 * i + 1] = static_cast<std::int16_t>(9000 * std::sin(i * 0.0311));
        }
        const std::uint32_t bytes = frames * 4;
        std::uint8_t h[44] = {'R', 'I', 'F', 'F', 0,  0, 0, 0, 'W', 'A', 'V', 'E',
                              'f', 'm', 't', ' ', 16, 0, 0, 0, 1,   0,   2,   0};
        const std::uint32_t riff = 36 + bytes, byte_rate = rate * 4;
        std::memcpy(h + 4, &riff, 4);
        std::memcpy(h + 24, &rate, 4);
        std::memcpy(h + 28, &byte_rate, 4);
        h[32] = 4;
        h[34] = 16;
        std::memcpy(h + 36, "data", 4);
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

// Fill, conversion and routing of one block, reading the file as it goes.
void BM_ProduceBlockCdWav(benchmark::State& st) {
    Rig rig;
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
BENCHMARK(BM_ProduceBlockCdWav);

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
