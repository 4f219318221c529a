// What flows through the virtual interface: the capture sources, the playback sink, the
// pacing of blocking and non-blocking transfers, and both streams at once from two
// threads, as the service runs them.
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "pattern.h"
#include "support/vif_harness.h"

namespace quorvel::test::vif {
namespace {

constexpr const char* kDevice = "hw:1,0";
// Signed, because ALSA transfers return a signed frame count in which negative values are error
// codes.
constexpr long kBlock = long(kServiceBlockFrames);

// Reads `blocks` service blocks from an open, configured capture PCM.
std::vector<std::int32_t> capture(Pcm& pcm, unsigned channels, int blocks) {
    std::vector<std::int32_t> all, block;
    for (int i = 0; i < blocks; ++i) {
        const long got = transferBlock(pcm, block, channels);
        EXPECT_EQ(got, kBlock) << "block " << i;
        // A short or failed block ends the loop, so the caller gets fewer samples than it asked
        // for. The check above is an EXPECT because gtest's fatal ASSERT macros need a function
        // that returns void; tests that index the result therefore check its size themselves.
        if (got != kBlock) break;
        all.insert(all.end(), block.begin(), block.end());
    }
    return all;
}

class CapturePattern : public ::testing::TestWithParam<unsigned> {};

TEST_P(CapturePattern, NamesChannelAndFrameAndGoesOnAcrossReopen) {
    const unsigned channels = GetParam();
    ControlDir control;
    // At speed 8 and a rate of 48000 the device passes 48000 * 8 = 384000 frames a second, which
    // keeps the test short.
    control.set("speed", "8");
    control.set("channels", std::to_string(channels));
    std::vector<std::int32_t> samples;
    for (int open = 0; open < 2; ++open) {
        Pcm pcm;
        ASSERT_EQ(pcm.open(kDevice, SND_PCM_STREAM_CAPTURE), 0);
        // The client asks for 32 channels whatever the parameter is. The "near" request has to
        // settle on the count in the control directory: with a parameter of 16, the grant must be
        // 16.
        ASSERT_EQ(configureLikeService(pcm.get(), 32, 48000).channels, channels);
        const auto got = capture(pcm, channels, 3);
        samples.insert(samples.end(), got.begin(), got.end());
    }
    // Both opens are checked as one run. A frame counter that restarted at the second open would
    // fail here at frame 3 * kServiceBlockFrames, where the second stream's samples begin.
    EXPECT_TRUE(isPattern(samples, channels));
}

INSTANTIATE_TEST_SUITE_P(Channels, CapturePattern, ::testing::Values(32u, 16u, 1u));

TEST(FileSource, LoopsTheFileInOrder) {
    constexpr unsigned kChannels = 4;
    constexpr std::size_t kFileFrames = 1000;  // no divisor of the block size
    ControlDir control;
    control.set("speed", "8");
    control.set("channels", std::to_string(kChannels));
    const auto file = testSignal(kFileFrames, kChannels, 3);
    // The file has to be written before the PCM is opened, because a missing source file fails the
    // open.
    writeSamples(control.file("source.raw"), file);
    control.set("source", "file:" + control.file("source.raw"));

    Pcm pcm;
    ASSERT_EQ(pcm.open(kDevice, SND_PCM_STREAM_CAPTURE), 0);
    ASSERT_EQ(configureLikeService(pcm.get(), 32, 48000).channels, kChannels);
    const auto got = capture(pcm, kChannels, 3);
    // frameAt checks no bounds, so the length must be settled before a frame is taken from `got`.
    ASSERT_EQ(got.size(), 3 * kServiceBlockFrames * kChannels);

    // Where in the file the stream starts depends on the frames this process captured
    // before; from there it runs through the file in order, round and round.
    const auto frameAt = [](const std::vector<std::int32_t>& s, std::size_t f) {
        const auto at = static_cast<std::ptrdiff_t>(f * kChannels);
        return std::vector<std::int32_t>(s.begin() + at, s.begin() + at + kChannels);
    };
    // One past the last valid index, so it means "not found" and also keeps the search below
    // running until the first match.
    std::size_t start = kFileFrames;
    for (std::size_t f = 0; f < kFileFrames && start == kFileFrames; ++f) {
        if (frameAt(file, f) == frameAt(got, 0)) start = f;
    }
    ASSERT_LT(start, kFileFrames) << "the first frame captured is none of the file's";
    // If start is 990, captured frame 9 must be file frame 999, and captured frame 10 must be
    // frame (990 + 10) % 1000 = 0, the wrap to the beginning.
    for (std::size_t f = 0; f < got.size() / kChannels; ++f)
        ASSERT_EQ(frameAt(got, f), frameAt(file, (start + f) % kFileFrames)) << "frame " << f;
}

TEST(FileSource, UnusableFileFailsTheOpen) {
    // "abc" is three bytes, less than a single 4-byte sample, so it holds no whole frame at any
    // channel count.
    const struct {
        const char* label;
        const char* bytes;  // nullptr: no file at all
        int error;
    } cases[] = {
        {"missing", nullptr, -ENOENT},
        {"shorter_than_a_frame", "abc", -EINVAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ControlDir control;
        if (c.bytes != nullptr) control.set("source.raw", c.bytes);
        // The setting names the path whether or not the file was written, which is what makes the
        // "missing" case fail on the file and not on the setting.
        control.set("source", "file:" + control.file("source.raw"));
        Pcm pcm;
        EXPECT_EQ(pcm.open(kDevice, SND_PCM_STREAM_CAPTURE), c.error);
        const auto errors = control.events("capture", "error");
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].field("what"), "source");
    }
}

TEST(SineSource, EachChannelHasItsOwnToneAndLevel) {
    constexpr unsigned kRate = 48000;
    ControlDir control;
    control.set("speed", "8");
    control.set("source", "sine");
    Pcm pcm;
    ASSERT_EQ(pcm.open(kDevice, SND_PCM_STREAM_CAPTURE), 0);
    ASSERT_EQ(configureLikeService(pcm.get(), 32, kRate).rate, kRate);
    // The division rounds down, so the extra block guarantees a full second. If blocks had 1024
    // frames, 48000 / 1024 would give 46, and 47 blocks would hold 48128 frames.
    const auto got = capture(pcm, 32, int(kRate / kServiceBlockFrames) + 1);
    ASSERT_GE(got.size(), std::size_t{kRate} * 32);

    for (unsigned c = 0; c < 32; ++c) {
        // Over one second, a tone of f Hz rises through zero f times (give or take the
        // phase it starts at).
        int rising = 0;
        double peak = 0;
        for (unsigned f = 0; f < kRate; ++f) {
            const std::int32_t s = got[f * 32 + c];
            // Testing "below zero, then zero or above" counts a crossing once even when a sample
            // is exactly zero. The f > 0 test keeps the first frame from reading before the start
            // of the vector.
            if (f > 0 && got[(f - 1) * 32 + c] < 0 && s >= 0) ++rising;
            // The conversion to double comes first because the magnitude of the lowest 32-bit
            // value does not fit in an int32_t.
            peak = std::max(peak, std::fabs(double(s)));
        }
        // Channel 0 has 110 Hz and channel 31 has 110 * 32 = 3520 Hz. Neighbours are 110 crossings
        // apart, so a tolerance of 1.5 still tells swapped channels from each other.
        const double hz = 110.0 * (c + 1);
        // Each channel is 1 dB below the one before: channel 0 peaks at -6 dB, about 0.501 of full
        // scale, and channel 31 at -37 dB, about 0.014. Checking the ratio makes the 1% tolerance
        // equally strict for loud and quiet channels.
        const double level = 2147483647.0 * std::pow(10.0, (-6.0 - c) / 20.0);
        EXPECT_NEAR(rising, hz, 1.5) << "channel " << c;
        EXPECT_NEAR(peak / level, 1.0, 0.01) << "channel " << c;
    }
}

TEST(PlaybackSink, KeepsEveryFrameWrittenAndLogsWhere) {
    constexpr int kBlocks = 6;
    ControlDir control;
    control.set("speed", "8");
    // The setting ends in a newline on purpose: the frames must still arrive at the path without
    // it, which is the one read back below.
    control.set("sink", control.file("sink.raw") + "\n");
    const auto played = testSignal(kBlocks * kServiceBlockFrames, 32, 11);

    for (int open = 0; open < 2; ++open) {
        // The second stream's frames go after the first's.
        Pcm pcm;
        ASSERT_EQ(pcm.open(kDevice, SND_PCM_STREAM_PLAYBACK), 0);
        ASSERT_EQ(configureLikeService(pcm.get(), 32, 48000).channels, 32u);
        // With six blocks, the first open writes blocks 0 to 2 and the second 3 to 5, so `played`
        // is covered without gap or overlap.
        for (int b = open * kBlocks / 2; b < (open + 1) * kBlocks / 2; ++b) {
            ASSERT_EQ(snd_pcm_writei(pcm.get(), played.data() + b * kBlock * 32, kBlock), kBlock);
        }
        // Drain returns once the buffered frames have been played. Closing without it would drop
        // what is still queued, and the sink file would come up short.
        EXPECT_EQ(snd_pcm_drain(pcm.get()), 0);
    }
    EXPECT_EQ(readSamples(control.file("sink.raw")), played);

    const auto writes = control.events("playback", "write");
    ASSERT_EQ(writes.size(), std::size_t{kBlocks});
    // Each event's offset must equal the sum of the frames logged before it, across both opens.
    // Event::number returns -1 for a missing field, so an event without an offset fails too.
    long long offset = 0;
    for (const auto& w : writes) {
        EXPECT_EQ(w.number("offset"), offset);
        offset += w.number("frames");
    }
    EXPECT_EQ(offset, kBlocks * kBlock);
}

class Pacing : public ::testing::TestWithParam<snd_pcm_stream_t> {};

// Once the capture buffer is empty or the playback buffer full, each blocking block takes
// one period of real time, spent asleep.
TEST_P(Pacing, BlockingBlockTakesOnePeriodAsleep) {
    constexpr unsigned kRate = 48000;
    constexpr int kBlocks = 6;
    // No speed is set, since this test compares the device's pace with real time.
    ControlDir control;
    Pcm pcm;
    ASSERT_EQ(pcm.open(kDevice, GetParam()), 0);
    ASSERT_EQ(configureLikeService(pcm.get(), 32, kRate).rate, kRate);
    std::vector<std::int32_t> block;
    // Playback accepts blocks without waiting until its buffer is full, so kServicePeriods blocks
    // fill it and one more reaches the state where each write has to wait. Capture starts with an
    // empty buffer, and one block gets it going.
    const int settle = GetParam() == SND_PCM_STREAM_CAPTURE ? 1 : kServicePeriods + 1;
    for (int i = 0; i < settle; ++i) ASSERT_EQ(transferBlock(pcm, block, 32), kBlock);

    const double wall_start = monotonicSeconds();
    const double cpu_start = processCpuSeconds();
    for (int i = 0; i < kBlocks; ++i) ASSERT_EQ(transferBlock(pcm, block, 32), kBlock);
    const double wall = monotonicSeconds() - wall_start;
    const double cpu = processCpuSeconds() - cpu_start;

    const double audio = kBlocks * double(kServiceBlockFrames) / kRate;
    // A ratio of 1 is exact pacing. Well below it, transfers return before their period is over;
    // well above it, they oversleep. The bounds leave room for scheduling jitter and for where in
    // a period the measurement starts.
    EXPECT_GT(wall / audio, 0.8);
    EXPECT_LT(wall / audio, 1.5);
    EXPECT_LT(cpu / wall, 0.25) << "a blocked transfer should sleep, not spin";
}

// This covers every TEST_P of Pacing, including the one defined further down. The last argument
// names the instances, so a failure reads ".../capture" or ".../playback" instead of an index.
INSTANTIATE_TEST_SUITE_P(Streams, Pacing,
                         ::testing::Values(SND_PCM_STREAM_CAPTURE, SND_PCM_STREAM_PLAYBACK),
                         [](const auto& p) { return std::string(streamName(p.param)); });

// A client that stalls for several buffers' time (a loaded machine, a sanitizer build)
// meets a device that waited for it: no xrun, and the capture pattern runs on unbroken.
TEST_P(Pacing, StalledClientGetsNoXrunAndLosesNothing) {
    ControlDir control;
    control.set("speed", "8");
    control.set("sink", control.file("sink.raw"));
    Pcm pcm;
    ASSERT_EQ(pcm.open(kDevice, GetParam()), 0);
    configureLikeService(pcm.get(), 32, 48000);
    const bool capturing = GetParam() == SND_PCM_STREAM_CAPTURE;
    const auto played = testSignal(12 * kServiceBlockFrames, 32, 9);
    std::vector<std::int32_t> captured, block;
    // A failed ASSERT leaves just this lambda, not the test, so the loops below carry on with the
    // next block and the message has to say which block it was.
    const auto step = [&](int b) {
        if (capturing) {
            ASSERT_EQ(transferBlock(pcm, block, 32), kBlock) << "block " << b;
            captured.insert(captured.end(), block.begin(), block.end());
        } else {
            ASSERT_EQ(snd_pcm_writei(pcm.get(), played.data() + b * kBlock * 32, kBlock), kBlock)
                << "block " << b;
        }
    };
    for (int b = 0; b < 6; ++b) step(b);
    // Five buffers' time at this speed.
    ::usleep(useconds_t(5 * kServiceBufferFrames * 1000000 / (48000 * 8)));
    for (int b = 6; b < 12; ++b) step(b);
    EXPECT_TRUE(control.events(streamName(GetParam()), "fault").empty());
    if (capturing) {
        EXPECT_TRUE(isPattern(captured, 32));
    } else {
        // The last blocks may still be in the buffer after the final write, so the sink file is
        // compared after the drain.
        ASSERT_EQ(snd_pcm_drain(pcm.get()), 0);
        EXPECT_EQ(readSamples(control.file("sink.raw")), played);
    }
}

TEST(NonBlocking, CaptureSaysAgainThenWaitsOnItsDescriptor) {
    ControlDir control;
    control.set("speed", "8");
    Pcm pcm;
    ASSERT_EQ(pcm.open(kDevice, SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK), 0);
    configureLikeService(pcm.get(), 32, 48000);
    ASSERT_EQ(snd_pcm_start(pcm.get()), 0);
    std::vector<std::int32_t> block;
    // A loaded machine may come late enough for a period to be ready already;
    // whatever is ready is taken, then the device must say "again".
    long r = 0;
    // The loop ends at the first result that is not a full block. If all eight reads succeed, r is
    // still kBlock and the check below fails, so a device that never says "again" is caught.
    for (int i = 0; i < 8 && (r = transferBlock(pcm, block, 32)) == kBlock; ++i) {
    }
    EXPECT_EQ(r, -EAGAIN);
    // snd_pcm_wait returns 1 when the stream is ready, 0 on timeout and a negative code on error,
    // so 1 means a period arrived within the second.
    EXPECT_EQ(snd_pcm_wait(pcm.get(), 1000), 1);
    EXPECT_EQ(transferBlock(pcm, block, 32), kBlock);
}

TEST(NonBlocking, PlaybackTakesOneBufferThenSaysAgain) {
    ControlDir control;
    Pcm pcm;
    ASSERT_EQ(pcm.open(kDevice, SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK), 0);
    configureLikeService(pcm.get(), 32, 48000);
    std::vector<std::int32_t> block;
    // Counts frames and not calls, so a partial write is allowed as long as the total before
    // -EAGAIN is exactly one buffer.
    long taken = 0;
    for (int i = 0; i < 8; ++i) {
        const long r = transferBlock(pcm, block, 32);
        if (r == -EAGAIN) break;
        ASSERT_GT(r, 0);
        taken += r;
    }
    EXPECT_EQ(taken, long(kServiceBufferFrames));
    EXPECT_EQ(snd_pcm_wait(pcm.get(), 1000), 1);
    EXPECT_EQ(transferBlock(pcm, block, 32), kBlock);
}

// An event loop polls the descriptors itself: it must be woken about once per period,
// neither never (timer not armed) nor all the time (timer left firing).
TEST(NonBlocking, PollLoopIsWokenOncePerPeriod) {
    constexpr int kReads = 8;
    ControlDir control;
    control.set("speed", "8");
    Pcm pcm;
    ASSERT_EQ(pcm.open(kDevice, SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK), 0);
    configureLikeService(pcm.get(), 32, 48000);
    const int count = snd_pcm_poll_descriptors_count(pcm.get());
    ASSERT_GE(count, 1);
    std::vector<pollfd> fds(static_cast<std::size_t>(count));
    ASSERT_EQ(snd_pcm_poll_descriptors(pcm.get(), fds.data(), unsigned(count)), count);
    ASSERT_EQ(snd_pcm_start(pcm.get()), 0);

    std::vector<std::int32_t> block;
    int reads = 0, wakeups = 0;
    // The cap of 100 * 8 = 800 wakeups ends the loop when the descriptor fires constantly without
    // delivering data; `reads` then stays below kReads and the test fails instead of hanging.
    while (reads < kReads && wakeups < 100 * kReads) {
        ASSERT_GT(::poll(fds.data(), fds.size(), 1000), 0) << "not woken within a second";
        ++wakeups;
        unsigned short revents = 0;
        // The raw events in `fds` belong to whatever descriptors the plugin handed out. ALSA has
        // to translate them before POLLIN can be taken to mean "a period is ready".
        ASSERT_EQ(snd_pcm_poll_descriptors_revents(pcm.get(), fds.data(), fds.size(), &revents), 0);
        ASSERT_EQ(revents & POLLERR, 0);
        if ((revents & POLLIN) == 0) continue;
        ASSERT_EQ(transferBlock(pcm, block, 32), kBlock);
        ++reads;
    }
    EXPECT_EQ(reads, kReads);
    // Eight reads may cost up to 16 wakeups, which leaves room for one extra wakeup per read.
    EXPECT_LE(wakeups, 2 * kReads);
}

// The service's two device engines open, configure and run their streams from two
// threads at the same moment.
TEST(TwoStreams, CaptureAndPlaybackFromTwoThreadsAtOnce) {
    constexpr int kBlocks = 24;
    ControlDir control;
    control.set("speed", "8");
    control.set("sink", control.file("sink.raw"));
    const auto played = testSignal(kBlocks * kServiceBlockFrames, 32, 5);

    // Each thread builds its Pcm first and then waits here for the other, so that the two opens
    // overlap as closely as possible.
    std::latch go(2);
    std::vector<std::int32_t> captured;
    // Starting at 1, which is neither success nor a negative ALSA error, makes a step that was
    // never reached fail its check. Each variable is written by one thread and read after both
    // joins, so no lock is needed.
    int capture_open = 1, playback_open = 1, playback_drain = 1;
    Grant capture_grant, playback_grant;
    long capture_blocks = 0, playback_blocks = 0;
    std::thread capture_engine([&] {
        Pcm pcm;
        go.arrive_and_wait();
        capture_open = pcm.open(kDevice, SND_PCM_STREAM_CAPTURE);
        if (capture_open != 0) return;
        // The request for 4800 is deliberate: the device must answer with the nearest rate it
        // offers, and both streams are expected to get 44100.
        capture_grant = configureLikeService(pcm.get(), 32, 4800);
        std::vector<std::int32_t> block;
        for (int i = 0; i < kBlocks && transferBlock(pcm, block, 32) == kBlock; ++i) {
            captured.insert(captured.end(), block.begin(), block.end());
            ++capture_blocks;
        }
    });
    std::thread playback_engine([&] {
        Pcm pcm;
        go.arrive_and_wait();
        playback_open = pcm.open(kDevice, SND_PCM_STREAM_PLAYBACK);
        if (playback_open != 0) return;
        playback_grant = configureLikeService(pcm.get(), 32, 4800);
        for (int i = 0; i < kBlocks; ++i) {
            if (snd_pcm_writei(pcm.get(), played.data() + i * kBlock * 32, kBlock) != kBlock) break;
            ++playback_blocks;
        }
        playback_drain = snd_pcm_drain(pcm.get());
    });
    capture_engine.join();
    playback_engine.join();

    ASSERT_EQ(capture_open, 0);
    ASSERT_EQ(playback_open, 0);
    EXPECT_EQ(capture_grant.rate, 44100u);
    EXPECT_EQ(playback_grant.rate, 44100u);
    EXPECT_EQ(capture_blocks, kBlocks);
    EXPECT_EQ(playback_blocks, kBlocks);
    EXPECT_EQ(playback_drain, 0);
    EXPECT_TRUE(isPattern(captured, 32));
    EXPECT_EQ(readSamples(control.file("sink.raw")), played);
}

}  // namespace
}  // namespace quorvel::test::vif
