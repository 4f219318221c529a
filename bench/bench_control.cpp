// The control thread's per-iteration work: dispatching one command and
// building one status reply, beside a copy of the 512 reply bytes.
#include <benchmark/benchmark.h>
#include <mpg123.h>

#include <cstring>

#include "control/commands.h"
#include "control/control_loop.h"
#include "control/status_reply.h"

namespace quorvel {
namespace {

struct Rig {
    Rig() {
        mpg123_init();
        state.meter_rec = allocateMeterArray();
        state.meter_play = allocateMeterArray();
        seams.shell = [](const std::string&) { return 0; };
        seams.start = [](const char*) {};
        seams.sleep_us = [](unsigned) {};
        // A list of directories, so that paging copies entries without probing files.
        state.playlistlength = 200;
        for (int i = 0; i < 200; ++i) {
            state.playfilelist.writeString(i * kPlayEntryBytes, 250, "a folder of recordings");
            state.playfilelist.set(i * kPlayEntryBytes + 255, 0);
        }
    }
    EngineState state;
    Settings settings;
    Seams seams;
    Context ctx{state, settings, seams};
};

void BM_StatusReply(benchmark::State& st) {
    Rig rig;
    StatusReply reply(rig.ctx);
    std::uint8_t buf[kStatusBytes] = {};
    for (auto _ : st) {
        for (int c = 0; c < kMaxChannels; ++c) rig.state.meter_rec[c] = 12000;
        reply.build(buf);
        benchmark::DoNotOptimize(buf);
    }
}
BENCHMARK(BM_StatusReply);

void BM_DispatchAndClamp(benchmark::State& st) {
    Rig rig;
    const char* texts[] = {"connect_2024-5-6_7:8:9", "listen_L_3", "play_open_7", "hello"};
    std::size_t i = 0;
    for (auto _ : st) {
        dispatchCommand(rig.ctx, texts[i++ % 4]);
        applyClamps(rig.state);
    }
}
BENCHMARK(BM_DispatchAndClamp);

// The peer: the bytes of one reply copied.
void BM_CopyReplyBytes(benchmark::State& st) {
    std::uint8_t src[kStatusBytes] = {1}, dst[kStatusBytes];
    for (auto _ : st) {
        std::memcpy(dst, src, sizeof dst);
        benchmark::DoNotOptimize(dst);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_CopyReplyBytes);

}  // namespace
}  // namespace quorvel

BENCHMARK_MAIN();
