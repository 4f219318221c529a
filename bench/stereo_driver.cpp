// The file player's path for one whole file, for bench/peers.sh to set beside
// `mpg123 -t`: opens a WAV or MP3 file as the stereo player does, and produces
// play-ring blocks from it (decoding, the rate conversion to 48 kHz and the
// routing into two of 32 channels) until its input runs out.
//
//   stereo_driver FILE      prints the blocks produced and the CPU seconds they took
//
// The ring is touched once before the file starts, as it is in a service that
// has played before: the count is the file's own cost, not the ring's first
// page faults.
#include <fcntl.h>
#include <mpg123.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

double cpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

#include "fileplayer/stereo_player.h"

int main(int argc, char** argv) {
    using namespace quorvel;
    if (argc != 2) {
        std::fprintf(stderr, "usage: stereo_driver FILE\n");
        return 2;
    }
    mpg123_init();
    EngineState state;
    Settings settings;
    settings.media_root = std::string(1, '/');  // the file named, wherever it lies
    Seams seams;
    Context ctx{state, settings, seams};
    state.actualRate = 48000;
    state.play_geometry = kFullGeometry;
    // Resident, as the service's ring is once its first playback has filled it.
    state.playbuffer.allocate(kRingBytes);
    state.playbuffer.touch();
    state.play_channel[0] = 6;
    state.play_channel[1] = 7;
    mpg123_handle* decoder = mpg123_new(nullptr, nullptr);
    mpg123_param(decoder, MPG123_ADD_FLAGS, MPG123_QUIET, 0.0);
    long blocks = 0;
    double cpu = 0;
    {
        // The player's progress lines go nowhere, as in daemon mode.
        std::fflush(stdout);
        const int saved = ::dup(STDOUT_FILENO);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        const double start = cpuSeconds();
        StereoPlayer player(ctx, decoder, PlayerBuffers::allocate());
        player.newPass();
        int bn = player.preRoll(0);
        player.open(argv[1], 0);
        while (player.filetype() != StereoPlayer::kNone && player.endcounter() < 0) {
            player.produceBlock(bn, bn * kMaxBlockBytes, 0);
            bn = (bn + 1) % kRingBlocks;
            ++blocks;
            while (state.mp3playrequest.tryWait()) {
            }
        }
        player.teardown();
        cpu = cpuSeconds() - start;
        std::fflush(stdout);
        ::dup2(saved, STDOUT_FILENO);
        ::close(null);
        ::close(saved);
    }
    mpg123_delete(decoder);
    std::printf("blocks %ld cpu %.3f\n", blocks, cpu);
    return 0;
}
