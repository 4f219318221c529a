// The playback engine on the scripted device, block by block. Stand-in
// producers honour their run flags and never take a request, so the test
// decides who keeps up.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "control/startup.h"
#include "playback/playback_engine.h"
#include "support/fake_pcm.h"
#include "support/fixture.h"
#include "support/output_capture.h"
#include "support/temp_dir.h"
#include "support/track_files.h"

namespace quorvel {
namespace {

using Block = std::vector<std::uint8_t>;

// An empty block counts as silent too, so tests that care also check the size or the number of
// blocks written.
bool silent(const Block& b) {
    return std::all_of(b.begin(), b.end(), [](std::uint8_t v) { return v == 0; });
}

// Runs the engine on a scripted device that records its calls and the blocks written. The engine
// is declared last and so destroyed first, before the state, the start counter and the sleep list
// that its threads and seams refer to.
class EngineTest : public ::testing::Test {
  protected:
    EngineTest() {
        svc.world.seams.make_pcm = test::fakePcmFactory(script);
        // Sleeps are recorded instead of waited for, so the three second pause after a failed
        // cycle costs the tests nothing. The lock lets takeSleeps empty the list while another
        // thread may be adding to it.
        svc.world.seams.sleep_us = [this](unsigned us) {
            {
                std::lock_guard<std::mutex> lock(mu);
                sleeps.push_back(us);
            }
            std::this_thread::yield();  // the teardown polls the producers' flags
        };
    }

    // One body serves both producers, told apart by the pointer to their run flag. Each counts its
    // start, waits while the flag is 1, then stores 0 to report that it has ended; without that
    // store the teardown would go on polling.
    PlayProducers standIns() {
        auto producer = [this](std::atomic<int> EngineState::*flag) {
            return [this, flag](const Context& ctx) {
                ++starts;
                while ((ctx.state.*flag).load() == 1)
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                (ctx.state.*flag).store(0);
            };
        };
        return {producer(&EngineState::playrun), producer(&EngineState::mp3run)};
    }

    // Whatever the script should grant has to be set before this call, because open fixes the
    // geometry that the block helpers read.
    PlaybackEngine& openEngine() {
        engine = std::make_unique<PlaybackEngine>(svc.ctx, standIns());
        EXPECT_TRUE(engine->start());
        EXPECT_TRUE(engine->open());
        return *engine;
    }

    // One block with both producers keeping up.
    long advance() {
        const long r = engine->step();
        // A step that is not stalled posts one request to each producer. Taking one of each back
        // keeps both counts from growing, so no backlog stalls the ring.
        svc.state.recplayrequest.tryWait();
        svc.state.mp3playrequest.tryWait();
        return r;
    }
    // Fills ring block b with v and flags it.
    void fillBlock(int b, std::uint8_t v) {
        // The size follows the granted channels: 2048 frames * 32 channels * 4 bytes = 262144, or
        // 16384 with two channels. Block offsets in the ring scale with it, so this is only
        // meaningful after an open.
        const int size = static_cast<int>(svc.state.play_geometry.load().block_bytes);
        std::memset(svc.state.playbuffer.get() + b * size, v, size);
        svc.state.playbufferOK[b].store(1);
    }
    Block ringBlock(int b) {
        const int size = static_cast<int>(svc.state.play_geometry.load().block_bytes);
        const std::uint8_t* p = svc.state.playbuffer.get() + b * size;
        return Block(p, p + size);
    }
    // The stand-ins count their starts from their own threads.
    bool startsReach(int n) {
        // Waits for about five seconds at the least before giving up. The final comparison is for
        // equality, so a producer started once too often fails as well.
        for (int i = 0; i < 5000 && starts.load() < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return starts.load() == n;
    }
    std::vector<unsigned> takeSleeps() {
        std::lock_guard<std::mutex> lock(mu);
        std::vector<unsigned> out;
        out.swap(sleeps);
        return out;
    }

    test::Service svc;
    std::shared_ptr<test::FakePcmScript> script = std::make_shared<test::FakePcmScript>();
    std::mutex mu;
    std::vector<unsigned> sleeps;
    std::atomic<int> starts{0};
    test::OutputCapture output;
    std::unique_ptr<PlaybackEngine> engine;
};

TEST_F(EngineTest, NobodyActiveWritesSilenceWhileTheRingAdvancesAndBothProducersAreAsked) {
    openEngine();
    EXPECT_EQ(output.take(), "Play initialized\n");
    EXPECT_EQ(script->takeCalls(), std::vector<std::string>{"open playback 32 4800"});
    EXPECT_EQ(svc.state.actualRate.load(), 48000u);
    EXPECT_EQ(takeSleeps(), std::vector<unsigned>{50000});
    // The whole ring is flagged and filled with a nonzero byte, so the silence expected below can
    // only come from nobody being active, not from empty or unflagged blocks.
    for (int b = 0; b < 128; ++b) fillBlock(b, 0x11);
    for (int k = 1; k <= 5; ++k) {
        // Calls step directly rather than advance, because the requests must pile up to be
        // counted: after k blocks each producer has k waiting.
        EXPECT_EQ(engine->step(), 2048);
        EXPECT_EQ(engine->block(), k);
        EXPECT_EQ(svc.state.recplayrequest.value(), k);
        EXPECT_EQ(svc.state.mp3playrequest.value(), k);
        EXPECT_EQ(svc.state.playbufferOK[k - 1].load(), 0) << "cleared after its write";
        EXPECT_EQ(svc.state.playbufferOK[k].load(), 1);
    }
    ASSERT_EQ(script->written.size(), 5u);
    for (const auto& b : script->written) {
        EXPECT_EQ(b.size(), 262144u);
        EXPECT_TRUE(silent(b));
    }
    EXPECT_EQ(svc.state.pbuffer_n.load(), engine->silence());
    EXPECT_EQ(output.take(), "");
}

TEST_F(EngineTest, FlaggedBlocksSoundOnceAndUnflaggedOnesAreSilence) {
    script->grant_channels = 2;  // small blocks: two laps of the ring
    svc.state.recmode.store(kRecPlaying);
    openEngine();
    fillBlock(0, 0x21);
    fillBlock(1, 0x22);
    fillBlock(2, 0x23);
    // Block 2 keeps its 0x23 bytes and loses only its flag, which shows that the flag, not the
    // content, decides whether a block sounds.
    svc.state.playbufferOK[2].store(0);
    for (int k = 0; k < 3; ++k) advance();
    EXPECT_TRUE(silent(script->written[0])) << "the first write of a cycle";
    EXPECT_EQ(script->written[1], ringBlock(1));
    EXPECT_TRUE(silent(script->written[2])) << "unflagged, though its producer holds the lock";
    EXPECT_EQ(svc.state.playlock.load(), kLockMultitrack);
    EXPECT_EQ(svc.state.pbuffer_n.load(), engine->silence());

    // Next lap: block 1 is silent until a producer flags it again.
    for (int k = 3; k < 130; ++k) advance();
    EXPECT_TRUE(silent(script->written[129]));
    fillBlock(1, 0x24);
    // Another 128 steps reach written[257], which is block 257 - 256 = 1 again, now flagged anew.
    for (int k = 130; k < 258; ++k) advance();
    EXPECT_EQ(script->written[257], ringBlock(1));
    // The published address lies one block into the ring itself, so a sounding block is published
    // in place rather than as a copy.
    EXPECT_EQ(svc.state.pbuffer_n.load(), svc.state.playbuffer.get() + ringBlock(1).size());
}

// Each row sets the lock and both modes, then gives the lock and the sound expected after one
// block. From a free lock the file player wins when both ask, as in 0 1 1 giving 2. A lock already
// held stays with its holder even when that holder's mode is 0. Modes 3, 4, 10, 11 and 12 silence
// the block under lock 2, while mode 4 does not under lock 1.
TEST_F(EngineTest, OutputLockTable) {
    struct Case {
        int lock, playmode, recmode;
        int lock_after;
        bool sounds;
    } cases[] = {
        {0, 0, 0, 0, false},  {0, 1, 0, 2, true},   {0, 0, 1, 1, true},   {0, 1, 1, 2, true},
        {0, 4, 0, 2, false},  {1, 1, 0, 1, true},   {1, 4, 2, 1, true},   {2, 0, 1, 2, true},
        {2, 2, 0, 2, true},   {2, 3, 0, 2, false},  {2, 4, 0, 2, false},  {2, 10, 0, 2, false},
        {2, 11, 0, 2, false}, {2, 12, 0, 2, false}, {0, 12, 1, 2, false},
    };
    openEngine();
    advance();  // past the silent first write
    // Every case gets its own byte, 1 to 15, so a block left from an earlier case cannot match,
    // and none can be mistaken for silence.
    std::uint8_t pattern = 1;
    for (const auto& c : cases) {
        // Read before the step moves it on. The cases use blocks 1 to 15, so b + 1 needs no wrap
        // at 128.
        const int b = engine->block();
        fillBlock(b, pattern++);
        svc.state.playlock.store(c.lock);
        svc.state.playmode.store(c.playmode);
        svc.state.recmode.store(c.recmode);
        advance();
        EXPECT_EQ(svc.state.playlock.load(), c.lock_after)
            << c.lock << " " << c.playmode << " " << c.recmode;
        EXPECT_EQ(script->written.back() == ringBlock(b), c.sounds)
            << c.lock << " " << c.playmode << " " << c.recmode;
        EXPECT_EQ(engine->block(), b + 1) << "the ring advances";
    }
}

TEST_F(EngineTest, ACueSearchStallsTheRingForBothProducers) {
    openEngine();
    svc.state.playlock.store(kLockFilePlayer);
    svc.state.playmode.store(4);
    advance();
    output.take();
    // With the file player holding the lock in mode 4, this value holds the ring in place. The
    // device still gets a full block of silence each time, so step goes on returning 2048.
    svc.state.cuemode.store(3);
    for (int k = 0; k < 3; ++k) {
        fillBlock(1, 0x55);
        EXPECT_EQ(engine->step(), 2048);
        EXPECT_EQ(engine->block(), 1);
        EXPECT_EQ(svc.state.playbufferOK[1].load(), 0) << "the block at the position is dropped";
        EXPECT_TRUE(silent(script->written.back()));
        EXPECT_EQ(svc.state.recplayrequest.value(), 0);
        EXPECT_EQ(svc.state.mp3playrequest.value(), 0);
    }
    // Each stalled block prints one line, with the waiting requests of the multitrack player first
    // and the file player's second. Both are 0 here, so this stall comes from the search and not
    // from a backlog.
    EXPECT_EQ(
        output.take(),
        "Ring Buffer underrun!!! 0 0\nRing Buffer underrun!!! 0 0\nRing Buffer underrun!!! 0 0\n");
    svc.state.cuemode.store(2);
    svc.state.playmode.store(2);
    // Flagged and in a playing mode, this block would sound if the previous write had not been a
    // stall. It is silent all the same, yet it counts: the ring moves on and both producers are
    // asked again.
    fillBlock(1, 0x56);
    engine->step();
    EXPECT_TRUE(silent(script->written.back())) << "the write after a stall is silence";
    EXPECT_EQ(engine->block(), 2);
    EXPECT_EQ(svc.state.recplayrequest.value(), 1);
    EXPECT_EQ(svc.state.mp3playrequest.value(), 1);
}

TEST_F(EngineTest, AProducerThatStopsTakingRequestsStallsBothUntilItIsBack) {
    // The test writes well over a hundred blocks of 256 KB and never looks at them, so the script
    // does not keep them.
    script->keep_written = false;
    openEngine();
    // The file player keeps up; the multitrack player takes nothing.
    auto block = [this] {
        engine->step();
        // Doubles as the stall detector: a stalled step posts nothing, so there is no request to
        // take and the result is false.
        return svc.state.mp3playrequest.tryWait();
    };
    // Before step k, k multitrack requests are waiting, so the wake counter first moves at k = 64,
    // half of 128. After the last step 127 wait and the engine stands at block 127.
    for (int k = 0; k < 127; ++k) {
        const std::uint32_t woken = svc.state.idle_wake.load();
        ASSERT_TRUE(block()) << k;
        // Once half a ring of requests waits, a producer resting while idle
        // is woken to take them, every block until it has.
        EXPECT_EQ(svc.state.idle_wake.load() != woken, k >= 64) << k;
    }
    EXPECT_EQ(svc.state.recplayrequest.value(), 127);
    output.take();
    // With 127 requests waiting, one short of the whole ring, the engine stalls and leaves both
    // the position and the count alone. Taking a single request is enough to free it: the next
    // step posts the 127th again and wraps from block 127 to 0.
    EXPECT_FALSE(block());
    EXPECT_FALSE(block());
    EXPECT_EQ(engine->block(), 127);
    EXPECT_EQ(output.take(), "Ring Buffer underrun!!! 127 0\nRing Buffer underrun!!! 127 0\n");
    svc.state.recplayrequest.tryWait();  // back at 126
    EXPECT_TRUE(block());
    EXPECT_EQ(engine->block(), 0);
    EXPECT_EQ(svc.state.recplayrequest.value(), 127);
    EXPECT_EQ(output.take(), "");
}

TEST_F(EngineTest, AFailedWriteEndsTheThreadsAndTheNextCycleStartsAtBlockZero) {
    svc.state.recmode.store(kRecPlaying);
    openEngine();
    EXPECT_TRUE(startsReach(2));
    script->takeCalls();
    takeSleeps();
    output.take();
    // One full write, one short write and one error. A short write is reported and the stream
    // prepared, but only the negative result ends the cycle.
    script->transfer_results = {2048, 100, -32};
    fillBlock(3, 0x77);
    EXPECT_EQ(advance(), 2048);
    EXPECT_EQ(advance(), 100);  // short: reported, prepared, the loop goes on
    // Uses step so that the failed block's requests stay waiting. The reopen below must then clear
    // a count that really is 1.
    EXPECT_EQ(engine->step(), -32);
    EXPECT_EQ(output.take(), "Play buffer underrun!!! 100\nPlay buffer underrun!!! -32\n");
    // The failed block's remaining steps ran.
    EXPECT_EQ(svc.state.playbufferOK[2].load(), 0);
    EXPECT_EQ(svc.state.recplayrequest.value(), 1);
    EXPECT_EQ(engine->block(), 3);

    const std::uint32_t woken = svc.state.idle_wake.load();
    engine->teardown();
    EXPECT_NE(svc.state.idle_wake.load(), woken) << "a resting producer sees its run flag";
    EXPECT_EQ(script->takeCalls(), (std::vector<std::string>{"write 2048", "write 2048", "prepare",
                                                             "write 2048", "prepare", "close"}));
    EXPECT_EQ(svc.state.playrun.load(), 0);
    EXPECT_EQ(svc.state.mp3run.load(), 0);
    EXPECT_EQ(output.take(), "Play stream exit!\n");
    auto pause = takeSleeps();
    ASSERT_FALSE(pause.empty());
    EXPECT_EQ(pause.back(), 3000000u);
    pause.pop_back();
    for (unsigned us : pause)
        EXPECT_EQ(us, 100000u) << "only the teardown's polls before the pause";

    ASSERT_TRUE(engine->open());
    EXPECT_EQ(script->takeCalls(), std::vector<std::string>{"open playback 32 48000"});
    // The counter runs over the fixture's whole life: two starts from the first cycle and two from
    // this one.
    EXPECT_TRUE(startsReach(4));
    EXPECT_EQ(svc.state.playrun.load(), 1);
    EXPECT_EQ(engine->block(), 0);
    EXPECT_EQ(svc.state.recplayrequest.value(), 0);
    EXPECT_EQ(svc.state.mp3playrequest.value(), 0);
    // Filled and flagged, yet expected to be silent, since the first write of a cycle is silence
    // after a reopen just as after the first open.
    fillBlock(0, 0x78);
    advance();
    EXPECT_TRUE(silent(script->written.back()));
    EXPECT_EQ(svc.state.playlock.load(), kLockMultitrack) << "a teardown leaves the lock";
}

TEST_F(EngineTest, ANarrowerDeviceShrinksTheBlocks) {
    script->grant_channels = 16;
    openEngine();
    EXPECT_EQ(svc.state.playchannels(), 16);
    // 2048 frames * 16 channels * 4 bytes = 131072, and the stride of one frame is 16 * 4 = 64
    // bytes.
    EXPECT_EQ(svc.state.play_geometry.load().block_bytes, 131072u);
    EXPECT_EQ(svc.state.play_geometry.load().stride, 64);
    svc.state.recmode.store(kRecPlaying);
    advance();
    fillBlock(1, 0x42);
    advance();
    EXPECT_EQ(script->written.back().size(), 131072u);
    EXPECT_EQ(script->written.back(), ringBlock(1));
    // Blocks 0 and 1 are already written, so these 126 steps complete exactly one lap.
    for (int k = 2; k < 128; ++k) advance();
    EXPECT_EQ(engine->block(), 0) << "the ring wraps after 128 narrower blocks";
}

TEST_F(EngineTest, AnOpenThatFailsOrGrantsMoreThan32ChannelsIsRetriedAfterThePause) {
    struct Case {
        const char* what;
        // A failed open leaves nothing to close, while a device that opened with too many channels
        // has to be closed again. Either way the published channel count stays at 32 and no
        // producer is started.
        int open_result, grant;
        std::vector<std::string> calls;
    } cases[] = {
        {"the open fails", -19, 0, {"open playback 32 4800"}},
        {"40 channels granted", 0, 40, {"open playback 32 4800", "close"}},
    };
    for (const auto& c : cases) {
        script->open_results = {c.open_result};
        script->grant_channels = c.grant;
        script->takeCalls();
        takeSleeps();
        // A fresh engine for each case, so nothing from the failed open before it carries over.
        PlaybackEngine e(svc.ctx, standIns());
        ASSERT_TRUE(e.start());
        EXPECT_FALSE(e.open()) << c.what;
        EXPECT_EQ(script->takeCalls(), c.calls) << c.what;
        EXPECT_EQ(output.take(), "Play stream exit!\n") << c.what;
        EXPECT_EQ(takeSleeps(), std::vector<unsigned>{3000000}) << c.what;
        EXPECT_EQ(svc.state.playchannels(), 32) << c.what;
        EXPECT_EQ(starts.load(), 0) << c.what;
    }
}

TEST_F(EngineTest, TheDeviceCycleRepeatsUntilStopped) {
    std::atomic<bool> stop{false};
    int pauses = 0;
    // Replaces the fixture's seam to stop the otherwise endless loop. Only the long pauses count:
    // the first follows the failed open, the second the failed write, so exactly two cycles run.
    // The shorter sleeps of the open and the teardown pass by uncounted.
    svc.world.seams.sleep_us = [&](unsigned us) {
        if (us == 3000000 && ++pauses == 2) stop.store(true);
        std::this_thread::yield();
    };
    script->open_results = {-19, 0};
    script->transfer_results = {2048, -5};
    PlaybackEngine e(svc.ctx, standIns());
    ASSERT_TRUE(e.start());
    e.run(&stop);
    EXPECT_EQ(script->takeCalls(),
              (std::vector<std::string>{"open playback 32 4800", "open playback 32 4800",
                                        "write 2048", "write 2048", "prepare", "close"}));
    EXPECT_EQ(
        output.take(),
        "Play stream exit!\nPlay initialized\nPlay buffer underrun!!! -5\nPlay stream exit!\n");
}

// The engine with the real multitrack player and the real, idle file player,
// each block written only once the multitrack player has taken its request
// (the file player rests, taking its requests once half a ring has gathered).
TEST(EnginePlayback, ARecordingPlaysThroughTheRingInStepAndEndsByItself) {
    test::Service svc;
    test::TempDir tracks;
    svc.settings.track_dir = tracks.path();
    constexpr int kChannels = 4;
    // 262144 frames are 128 blocks of 2048, one full lap of the ring, so the player has to refill
    // blocks that the engine has already passed.
    constexpr std::uint32_t kSamples = 2 * 131072;  // two halves
    const std::string prefix = "track_2024-01-31_120000_";
    for (int c = 0; c < kChannels; ++c) {
        char name[64];
        std::snprintf(name, sizeof name, "%s%02d.wav", prefix.c_str(), c + 1);
        test::writeTrackFile(tracks.file(name), kSamples,
                             [c](std::uint32_t k) { return test::trackSample(c, k); });
    }
    auto script = std::make_shared<test::FakePcmScript>();
    script->grant_channels = kChannels;
    svc.world.seams.make_pcm = test::fakePcmFactory(script);
    svc.world.seams.sleep_us = [](unsigned) { std::this_thread::yield(); };
    test::OutputCapture output;

    svc.state.recmode.store(kRecPlaying);
    int peak_seen = 0;
    {
        // Lives in its own scope so that the engine is gone before the checks below, which expect
        // playrun to be back at 0.
        PlaybackEngine engine(svc.ctx, playProducers());
        ASSERT_TRUE(engine.start());
        ASSERT_TRUE(engine.open());
        // Keeps the engine from running ahead of the threads, since steps here take no device
        // time. It gives up after 20000 short sleeps, so a stuck player fails the test instead of
        // hanging it. The file player may rest with up to idle_wake_requests waiting, hence the
        // looser bound for it.
        auto settle = [&svc] {
            for (int i = 0; i < 20000; ++i) {
                if (svc.state.recplayrequest.value() == 0 &&
                    svc.state.mp3playrequest.value() <= svc.settings.idle_wake_requests)
                    return true;
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
            return false;
        };
        // The track needs 128 blocks plus a silent lead, so 600 is only a limit. The loop normally
        // leaves once the player has stopped and the lock is free.
        for (int k = 0; k < 600; ++k) {
            engine.step();
            ASSERT_TRUE(settle()) << k;
            if (svc.state.meter_play[0].load() > 0) peak_seen = 1;
            if (svc.state.recmode.load() == kRecStopped && svc.state.playlock.load() == kLockFree)
                break;
        }
        // Four blocks more, so that anything still sounding after the end would show up in the
        // written data.
        for (int k = 0; k < 4; ++k) {
            engine.step();
            ASSERT_TRUE(settle());
        }
    }
    EXPECT_EQ(svc.state.recmode.load(), kRecStopped);
    EXPECT_EQ(svc.state.playlock.load(), kLockFree);
    EXPECT_EQ(svc.state.playrun.load(), 0);

    // After the silent start, every channel carries its track's samples shifted
    // left by 8, all in step, from the first to the last; then silence.
    const auto& written = script->written;
    std::size_t first = 0;
    while (first < written.size() && silent(written[first])) ++first;
    ASSERT_LT(first, written.size());
    auto sampleAt = [&](std::size_t block, int frame, int c) {
        // Copied bytewise because the block is a byte vector; this avoids reading it through a
        // pointer of another type.
        std::int32_t v;
        std::memcpy(&v, written[block].data() + (frame * kChannels + c) * 4, 4);
        return v;
    };
    // Undoes the shift by 8 and keeps the 18 bits that carry the frame number. The track is
    // exactly 2^18 frames long, so no two of its frames share a number.
    const std::uint32_t start = (static_cast<std::uint32_t>(sampleAt(first, 0, 0)) >> 8) & 0x3FFFF;
    std::uint32_t k = start;
    std::size_t b = first;
    for (; b < written.size() && !silent(written[b]); ++b) {
        // Counting k across block borders is what catches a dropped or repeated block: every later
        // sample would then differ. The expected value is shifted as unsigned, since shifting a
        // negative signed value left is undefined before C++20.
        for (int f = 0; f < kBlockFrames; ++f, ++k)
            for (int c = 0; c < kChannels; ++c)
                ASSERT_EQ(sampleAt(b, f, c),
                          static_cast<std::int32_t>(
                              static_cast<std::uint32_t>(test::trackSample(c, k)) << 8))
                    << "block " << b << " frame " << f << " channel " << c;
    }
    EXPECT_EQ(start, 0u);
    // The count stops at the first silent block, so reaching all 262144 frames also proves there
    // was no gap of a whole block in the middle.
    EXPECT_EQ(k, kSamples);
    for (; b < written.size(); ++b) EXPECT_TRUE(silent(written[b])) << b;
    EXPECT_TRUE(peak_seen) << "the play meters moved";
    for (int c = kChannels; c < kMaxChannels; ++c) EXPECT_EQ(svc.state.meter_play[c].load(), 0);
}

}  // namespace
}  // namespace quorvel
