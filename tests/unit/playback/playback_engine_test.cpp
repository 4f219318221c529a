// The playback engine on the scripted device, block by block. Stand-in
// producers honour their run flags and never take a request, so the test
// decides who keeps up.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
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
        svc.state.recplayrequest.tryWait();
        svc.state.mp3playrequest.tryWait();
        return r;
    }
    // The producers take the requests waiting.
    void advance_requests() {
        while (svc.state.recplayrequest.tryWait()) {
        }
        while (svc.state.mp3playrequest.tryWait()) {
        }
    }
    // Fills ring block b with v and flags it.
    void fillBlock(int b, std::uint8_t v) {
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

// A write that fails with an xrun or a suspend, or one the device takes only
// in part: the device is recovered in place and the rest of the block goes to
// it at the next step, so the device gets every frame once, in order; the
// position, the requests and the producers go on as if nothing had happened.
TEST_F(EngineTest, AnXrunIsRecoveredInPlaceAndTheBlockGoesOnFromTheFrameNotTaken) {
    struct Case {
        const char* what;
        std::deque<long> results;
        std::vector<std::string> calls;
        std::string lines;
    } cases[] = {
        {"an xrun",
         {-EPIPE},
         {"write 2048", "recover -32", "write 2048"},
         "Play buffer underrun!!! -32\n"},
        {"a suspend",
         {-ESTRPIPE},
         {"write 2048", "recover -86", "write 2048"},
         "Play buffer underrun!!! -86\n"},
        {"a short write, then an xrun",
         {100, -EPIPE},
         {"write 2048", "write 1948", "recover -32", "write 1948"},
         "Play buffer underrun!!! 100\nPlay buffer underrun!!! -32\n"},
        {"two xruns in a row",
         {-EPIPE, -EPIPE},
         {"write 2048", "recover -32", "write 2048", "recover -32", "write 2048"},
         "Play buffer underrun!!! -32\nPlay buffer underrun!!! -32\n"},
    };
    svc.state.recmode.store(kRecPlaying);
    openEngine();
    EXPECT_TRUE(startsReach(2));
    advance();  // the silent first block
    takeSleeps();
    for (const auto& c : cases) {
        for (int b = 0; b < kRingBlocks; ++b) fillBlock(b, static_cast<std::uint8_t>(b + 1));
        const int at = engine->block();
        script->takeCalls();
        script->written.clear();
        output.take();
        script->transfer_results = c.results;
        while (engine->block() == at) {
            const long r = engine->step();
            EXPECT_FALSE(engine->deviceGone()) << c.what;
            if (engine->block() == at) {
                EXPECT_EQ(svc.state.recplayrequest.value(), 0)
                    << "no request before the block is out";
                EXPECT_EQ(svc.state.playbufferOK[at].load(), 1) << c.what;
            } else {
                EXPECT_EQ(r, 2048 - (c.results.front() > 0 ? c.results.front() : 0)) << c.what;
            }
        }
        advance_requests();
        EXPECT_EQ(script->takeCalls(), c.calls) << c.what;
        EXPECT_EQ(output.take(), c.lines) << c.what;
        Block sent;
        for (const auto& w : script->written) sent.insert(sent.end(), w.begin(), w.end());
        EXPECT_EQ(sent, ringBlock(at)) << c.what << ": every frame once, in order";
        EXPECT_EQ(engine->block(), at + 1) << c.what;
        EXPECT_EQ(svc.state.playbufferOK[at].load(), 0) << c.what;
    }
    EXPECT_EQ(starts.load(), 2) << "the producers go on";
    EXPECT_TRUE(takeSleeps().empty()) << "no pause";
}

// Transfers that fail after every recovery: the device is taken as gone after
// the last one Settings allows.
TEST_F(EngineTest, RecoveriesThatDoNotHoldCountAsAGoneDevice) {
    openEngine();
    script->takeCalls();
    const int recoveries = svc.settings.device_recoveries;
    for (int k = 0; k < recoveries; ++k) script->transfer_results.push_back(-EPIPE);
    script->transfer_results.push_back(-EPIPE);
    for (int k = 0; k < recoveries; ++k) {
        EXPECT_EQ(engine->step(), -EPIPE);
        EXPECT_FALSE(engine->deviceGone()) << k;
    }
    EXPECT_EQ(engine->step(), -EPIPE);
    EXPECT_TRUE(engine->deviceGone());
    // A device that says it is gone is so at once.
    script->takeCalls();
    engine->closeDevice();
    ASSERT_TRUE(engine->open());
    script->transfer_results = {-ENODEV};
    engine->step();
    EXPECT_TRUE(engine->deviceGone());
    EXPECT_EQ(script->takeCalls(), (std::vector<std::string>{"close", "open playback 32 48000",
                                                             "write 2048", "recover -19"}));
}

// The device is gone: closed, opened again after the pause, again and again
// while it stays away; the producers, the ring and the position wait, and the
// block goes on from the first frame the device did not take.
TEST_F(EngineTest, ADeviceThatIsGoneIsOpenedAgainAndThePlaybackGoesOnWhereItWas) {
    svc.state.recmode.store(kRecPlaying);
    openEngine();
    EXPECT_TRUE(startsReach(2));
    for (int b = 0; b < kRingBlocks; ++b) fillBlock(b, static_cast<std::uint8_t>(b + 1));
    for (int k = 0; k < 3; ++k) advance();
    script->takeCalls();
    script->written.clear();
    takeSleeps();
    output.take();
    const int at = engine->block();
    const int pending = svc.state.recplayrequest.value();

    script->transfer_results = {700, -ENODEV};
    EXPECT_EQ(engine->step(), 700);
    EXPECT_EQ(engine->step(), -ENODEV);
    ASSERT_TRUE(engine->deviceGone());
    engine->closeDevice();
    EXPECT_FALSE(engine->deviceOpen());
    script->open_results = {-ENODEV, -ENODEV};
    EXPECT_FALSE(engine->open());
    EXPECT_FALSE(engine->open());
    ASSERT_TRUE(engine->open());
    EXPECT_EQ(output.take(),
              "Play buffer underrun!!! 700\nPlay buffer underrun!!! -19\nPlay stream exit!\n"
              "Play stream exit!\nPlay stream exit!\nPlay initialized\n");
    EXPECT_EQ(takeSleeps(), (std::vector<unsigned>{3000000, 3000000, 3000000}))
        << "no start-up sleep at a re-open";
    EXPECT_EQ(starts.load(), 2) << "the same producers";
    EXPECT_EQ(engine->block(), at);
    EXPECT_EQ(svc.state.recplayrequest.value(), pending) << "no request while it was gone";
    EXPECT_EQ(svc.state.playlock.load(), kLockMultitrack);

    advance();
    advance();
    EXPECT_EQ(script->takeCalls(),
              (std::vector<std::string>{"write 2048", "write 1348", "recover -19", "close",
                                        "open playback 32 48000", "open playback 32 48000",
                                        "open playback 32 48000", "write 1348", "write 2048"}));
    Block sent;
    for (const auto& w : script->written) sent.insert(sent.end(), w.begin(), w.end());
    Block expected = ringBlock(at);
    const Block next = ringBlock(at + 1);
    expected.insert(expected.end(), next.begin(), next.end());
    EXPECT_EQ(sent, expected) << "every frame once, in order, across the re-open";
}

// Once the device has been gone longer than the limit, the playbacks are
// stopped (a recording goes on), and while the device stays away the position
// moves on without it so that the producer holding the output lets it go.
TEST_F(EngineTest, GoneLongerThanTheLimitStopsThePlaybacks) {
    svc.state.recmode.store(kRecPlaying);
    openEngine();
    advance();
    EXPECT_EQ(svc.state.playlock.load(), kLockMultitrack);
    script->transfer_results = {-EIO};
    engine->step();
    ASSERT_TRUE(engine->deviceGone());
    engine->closeDevice();
    output.take();
    script->open_results = {-ENODEV, -ENODEV, -ENODEV};
    svc.world.advanceClock(svc.settings.device_away_limit_ms - 1);
    EXPECT_FALSE(engine->open());
    EXPECT_EQ(svc.state.recmode.load(), kRecPlaying) << "within the limit";
    EXPECT_EQ(output.take(), "Play stream exit!\n");

    svc.world.advanceClock(1);
    const int block = engine->block();
    const int pending = svc.state.recplayrequest.value();
    takeSleeps();
    EXPECT_FALSE(engine->open());
    EXPECT_EQ(svc.state.recmode.load(), kRecStopped);
    EXPECT_EQ(output.take(),
              "Play stopped: the device has been gone for more than 10 s\nPlay stream exit!\n");
    // The stand-in never lets the output go: a few blocks per pause, no more.
    const int moved = engine->block() - block;
    EXPECT_EQ(moved, 8);
    EXPECT_EQ(svc.state.recplayrequest.value(), pending + moved);
    EXPECT_EQ(takeSleeps().size(), 9u) << "a pause after each block, then the re-open pause";

    // A file playback is stopped too, a recording is not.
    svc.state.playlock.store(kLockFree);
    svc.state.recmode.store(kRecRecording);
    svc.state.playmode.store(kPlayPlayingCued);
    svc.state.cuemode.store(kCueOn);
    EXPECT_FALSE(engine->open());
    EXPECT_EQ(svc.state.recmode.load(), kRecRecording);
    EXPECT_EQ(svc.state.playmode.load(), kPlayIdle);
    EXPECT_EQ(svc.state.cuemode.load(), kCueOff);
    EXPECT_EQ(engine->block(), block + moved) << "nothing holds the output";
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
        int open_result, grant;
        std::vector<std::string> calls;
        const char* lines;
    } cases[] = {
        {"the open fails", -19, 0, {"open playback 32 4800"}, "Play stream exit!\n"},
        {"40 channels granted",
         0,
         40,
         {"open playback 32 4800", "close"},
         "Play device grants 40 channels: at most 32 can be played\nPlay stream exit!\n"},
    };
    for (const auto& c : cases) {
        script->open_results = {c.open_result};
        script->grant_channels = c.grant;
        script->takeCalls();
        takeSleeps();
        PlaybackEngine e(svc.ctx, standIns());
        ASSERT_TRUE(e.start());
        EXPECT_FALSE(e.open()) << c.what;
        EXPECT_EQ(script->takeCalls(), c.calls) << c.what;
        EXPECT_EQ(output.take(), c.lines) << c.what;
        EXPECT_EQ(takeSleeps(), std::vector<unsigned>{3000000}) << c.what;
        EXPECT_EQ(svc.state.playchannels(), 32) << c.what;
        EXPECT_EQ(starts.load(), 0) << c.what;
    }
}

TEST_F(EngineTest, TheDeviceCycleRepeatsUntilStopped) {
    std::atomic<bool> stop{false};
    int pauses = 0;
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
                                        "write 2048", "write 2048", "recover -5", "close"}));
    EXPECT_EQ(
        output.take(),
        "Play stream exit!\nPlay initialized\nPlay buffer underrun!!! -5\nPlay stream exit!\n");
}

// A recording of four tracks, played by the engine with the real multitrack
// player and the real, idle file player; each block is written only once the
// multitrack player has taken its request (the file player rests, taking its
// requests once half a ring has gathered).
class PlaybackRig {
  public:
    static constexpr int kChannels = 4;
    static constexpr std::uint32_t kSamples = 2 * 131072;  // two halves

    PlaybackRig() {
        svc.settings.track_dir = tracks.path();
        for (int c = 0; c < kChannels; ++c) {
            char name[64];
            std::snprintf(name, sizeof name, "track_2024-01-31_120000_%02d.wav", c + 1);
            test::writeTrackFile(tracks.file(name), kSamples,
                                 [c](std::uint32_t k) { return test::trackSample(c, k); });
        }
        script->grant_channels = kChannels;
        svc.world.seams.make_pcm = test::fakePcmFactory(script);
        svc.world.seams.sleep_us = [](unsigned) { std::this_thread::yield(); };
        engine = std::make_unique<PlaybackEngine>(svc.ctx, playProducers());
        EXPECT_TRUE(engine->start());
        EXPECT_TRUE(engine->open());
    }

    // Waits, within seconds, until the producers have taken their requests.
    bool settle() {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until) {
            if (svc.state.recplayrequest.value() == 0 &&
                svc.state.mp3playrequest.value() <= svc.settings.idle_wake_requests)
                return true;
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        return false;
    }
    // One step, with the producers caught up after it; a device found gone is
    // closed and opened again.
    void step() {
        engine->step();
        ASSERT_TRUE(settle());
        if (engine->deviceGone()) {
            engine->closeDevice();
            while (!engine->open()) {
            }
        }
        if (svc.state.meter_play[0].load() > 0) peak_seen = true;
        ++steps;
    }
    // Plays the recording until it has ended by itself and the output is free;
    // before each step, fault(steps) may script the device.
    void playToTheEnd(const std::function<void(PlaybackRig&)>& fault = nullptr) {
        svc.state.recmode.store(kRecPlaying);
        for (int k = 0; k < 800; ++k) {
            if (fault) fault(*this);
            ASSERT_NO_FATAL_FAILURE(step());
            if (svc.state.recmode.load() == kRecStopped && svc.state.playlock.load() == kLockFree)
                break;
        }
        for (int k = 0; k < 4; ++k) ASSERT_NO_FATAL_FAILURE(step());
    }

    // What the device took, frame after frame: runs of the recording in which
    // every channel carries its track's sample of the same frame (shifted left
    // by 8), and the silence between them.
    struct Run {
        std::uint32_t first, frames;
    };
    std::vector<Run> runs() const {
        std::vector<std::uint8_t> sent;
        for (const auto& w : script->written) sent.insert(sent.end(), w.begin(), w.end());
        const int channels = script->channels;
        std::vector<Run> found;
        bool in_run = false;
        for (std::size_t f = 0; (f + 1) * channels * 4 <= sent.size(); ++f) {
            std::int32_t v[kMaxChannels];
            std::memcpy(v, sent.data() + f * channels * 4, static_cast<std::size_t>(channels) * 4);
            if (std::all_of(v, v + channels, [](std::int32_t x) { return x == 0; })) {
                in_run = false;
                continue;
            }
            const std::uint32_t k = (static_cast<std::uint32_t>(v[0]) >> 8) & 0x3FFFF;
            for (int c = 0; c < channels; ++c)
                if (v[c] != static_cast<std::int32_t>(
                                static_cast<std::uint32_t>(test::trackSample(c, k)) << 8)) {
                    ADD_FAILURE() << "frame " << f << " channel " << c << " out of step";
                    return found;
                }
            if (!in_run || found.back().first + found.back().frames != k) found.push_back({k, 0});
            in_run = true;
            ++found.back().frames;
        }
        return found;
    }

    test::OutputCapture output;
    test::TempDir tracks;
    test::Service svc;
    std::shared_ptr<test::FakePcmScript> script = std::make_shared<test::FakePcmScript>();
    std::unique_ptr<PlaybackEngine> engine;
    int steps = 0;
    bool peak_seen = false;
};

// The recording through the faults a show brings (in the middle of its 128
// blocks): whatever the device did, it got every frame of the recording once,
// from the first to the last, and the playback ended by itself.
TEST(EnginePlayback, ARecordingPlaysInStepToItsEndThroughEveryDeviceFault) {
    struct Case {
        const char* what;
        std::function<void(PlaybackRig&)> fault;
    } cases[] = {
        {"no fault", nullptr},
        {"an xrun",
         [](PlaybackRig& r) {
             if (r.steps == 70) r.script->transfer_results = {-EPIPE};
         }},
        {"an xrun every ten blocks",
         [](PlaybackRig& r) {
             if (r.steps >= 30 && r.steps % 10 == 0) r.script->transfer_results = {-EPIPE};
         }},
        {"a short write, then a suspend",
         [](PlaybackRig& r) {
             if (r.steps == 50) r.script->transfer_results = {700, -ESTRPIPE};
         }},
        {"gone and back",
         [](PlaybackRig& r) {
             if (r.steps != 90) return;
             r.script->transfer_results = {1000, -ENODEV};
             r.script->open_results = {-ENODEV, -ENODEV};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PlaybackRig rig;
        ASSERT_NO_FATAL_FAILURE(rig.playToTheEnd(c.fault));
        EXPECT_EQ(rig.svc.state.recmode.load(), kRecStopped);
        EXPECT_EQ(rig.svc.state.playlock.load(), kLockFree);
        const auto runs = rig.runs();
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0].first, 0u);
        EXPECT_EQ(runs[0].frames, PlaybackRig::kSamples);
        EXPECT_TRUE(rig.peak_seen) << "the play meters moved";
        for (int ch = PlaybackRig::kChannels; ch < kMaxChannels; ++ch)
            EXPECT_EQ(rig.svc.state.meter_play[ch].load(), 0);
        rig.engine.reset();
        EXPECT_EQ(rig.svc.state.playrun.load(), 0);
        EXPECT_EQ(rig.svc.state.mp3run.load(), 0);
    }
}

// The device gone longer than the limit, or back with another channel count:
// the playback stops, the player lets the output go and closes its files, and
// nothing of it sounds after.
TEST(EnginePlayback, APlaybackStopsWhenTheDeviceStaysAwayOrComesBackOtherwise) {
    struct Case {
        const char* what;
        void (*lose)(PlaybackRig&);
        const char* line;
    } cases[] = {
        {"gone longer than the limit",
         [](PlaybackRig& r) {
             r.script->open_results = {-ENODEV};
             r.svc.world.advanceClock(r.svc.settings.device_away_limit_ms);
             EXPECT_FALSE(r.engine->open());
             EXPECT_EQ(r.svc.state.recmode.load(), kRecStopped) << "while it is still away";
             ASSERT_TRUE(r.engine->open());
         },
         "Play stopped: the device has been gone for more than 10 s"},
        {"back with 2 channels",
         [](PlaybackRig& r) {
             r.script->grant_channels = 2;
             ASSERT_TRUE(r.engine->open());
             EXPECT_EQ(r.svc.state.playchannels(), 2);
         },
         "Play stopped: the device came back with 2 channels at 48000 Hz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PlaybackRig rig;
        EngineState& s = rig.svc.state;
        s.recmode.store(kRecPlaying);
        while (rig.runs().empty() || rig.runs()[0].frames < 40 * 2048)
            ASSERT_NO_FATAL_FAILURE(rig.step());
        rig.script->transfer_results = {-ENODEV};
        rig.engine->step();
        ASSERT_TRUE(rig.engine->deviceGone());
        rig.engine->closeDevice();
        rig.output.take();
        c.lose(rig);
        const std::size_t before = rig.script->written.size();
        for (int k = 0; k < 10; ++k) ASSERT_NO_FATAL_FAILURE(rig.step());
        EXPECT_NE(rig.output.take().find(c.line), std::string::npos);
        EXPECT_EQ(s.recmode.load(), kRecStopped);
        EXPECT_EQ(s.playlock.load(), kLockFree);
        for (const auto& fd : s.playfile) EXPECT_EQ(fd.load(), -1) << "the tracks are closed";
        for (std::size_t b = before; b < rig.script->written.size(); ++b)
            EXPECT_TRUE(silent(rig.script->written[b])) << b;
    }
}

// The engine as the service runs it, started and stopped whole several times
// in one process on one engine state, with a recording playing at the stop:
// every thread ends and nothing is left behind (the sanitizer trees check it).
TEST(EnginePlayback, TheEngineStartsAndStopsWholeAgainAndAgain) {
    PlaybackRig rig;
    rig.engine.reset();
    rig.script->transfer_delay_us = 200;
    rig.script->keep_written = false;
    EngineState& s = rig.svc.state;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        std::atomic<bool> stop{false};
        s.rectime.store(0);
        s.recmode.store(kRecPlaying);
        std::thread engine([&] { AudioDeviceWrite(rig.svc.ctx, playProducers(), &stop); });
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (s.rectime.load() < 20 * 2048 || s.rectime.load() > PlaybackRig::kSamples) {
            ASSERT_LT(std::chrono::steady_clock::now(), until) << "the playback runs";
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        stop.store(true);
        engine.join();
        EXPECT_EQ(s.playrun.load(), kRunEnded);
        EXPECT_EQ(s.mp3run.load(), kRunEnded);
        for (const auto& fd : s.playfile) EXPECT_EQ(fd.load(), -1);
        s.recmode.store(kRecStopped);
        s.playlock.store(kLockFree);
    }
}

}  // namespace
}  // namespace quorvel
