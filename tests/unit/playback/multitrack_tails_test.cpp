// The multitrack player against the playback engine on the scripted device,
// block by block in one thread: what the engine sends, frame for frame,
// compared with the track files, from the start of a playback, around a seek,
// to its end; and the memory the playback leaves behind.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "playback/multitrack_player.h"
#include "playback/playback_engine.h"
#include "support/fake_pcm.h"
#include "support/fixture.h"
#include "support/output_capture.h"
#include "support/resident.h"
#include "support/temp_dir.h"
#include "support/track_files.h"

namespace quorvel {
namespace {

constexpr int kChannels = 4;
constexpr int kSilentChannel = 2;  // has no track file
constexpr std::uint32_t kHalf = kHalfBlocks * kBlockFrames;
const std::string kPrefix = "track_2024-01-31_120000_";

std::int32_t heard(int c, std::uint32_t k) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(test::trackSample(c, k)) << 8);
}

// A run of frames that sound, counting up by one in every channel with a track.
struct SoundRun {
    std::size_t first_block = 0;  // the written block it starts in
    std::uint32_t first = 0;      // its first track frame, modulo 2^18 as the samples say
    std::uint32_t frames = 0;
    std::size_t last_block = 0;
};

// The engine with stand-in producer threads that only honour their run flags;
// the test's own player object takes the multitrack player's requests.
class EngineAndPlayer {
  public:
    explicit EngineAndPlayer(unsigned rate) {
        svc.settings.track_dir = tracks.path();
        script->grant_channels = kChannels;
        script->grant_rate = rate;
        svc.world.seams.make_pcm = test::fakePcmFactory(script);
        auto hold = [](std::atomic<int> EngineState::*flag) {
            return [flag](const Context& ctx) {
                while ((ctx.state.*flag).load() == kRunning)
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                (ctx.state.*flag).store(kRunEnded);
            };
        };
        engine = std::make_unique<PlaybackEngine>(
            svc.ctx, PlayProducers{hold(&EngineState::playrun), hold(&EngineState::mp3run)});
        EXPECT_TRUE(engine->start());
        EXPECT_TRUE(engine->open());
        player = std::make_unique<MultitrackPlayer>(svc.ctx);
        EXPECT_TRUE(player->start());
        player->beginPass();
    }

    void writeTracks(std::uint32_t frames) {
        for (int c = 0; c < kChannels; ++c) {
            if (c == kSilentChannel) continue;
            char name[64];
            std::snprintf(name, sizeof name, "%s%02d.wav", kPrefix.c_str(), c + 1);
            test::writeTrackFile(tracks.file(name), frames,
                                 [c](std::uint32_t k) { return test::trackSample(c, k); });
        }
    }

    // One block of the engine; the file player keeps up, and the multitrack
    // player takes every request waiting, changing passes as its thread does.
    void tick() {
        engine->step();
        svc.state.mp3playrequest.tryWait();
        for (;;) {
            if (!player->passContinues()) {
                player->endPass();
                player->beginPass();
            }
            if (svc.state.recplayrequest.value() == 0) break;
            player->iterate();
        }
    }

    std::int32_t sample(std::size_t block, int frame, int c) const {
        std::int32_t v;
        std::memcpy(&v, script->written[block].data() + (frame * kChannels + c) * 4, 4);
        return v;
    }

    // The written blocks from block from on, split into runs; a frame that
    // sounds out of step, or on the channel without a track, fails the test.
    std::vector<SoundRun> runs(std::size_t from) const {
        std::vector<SoundRun> found;
        bool in_run = false;
        for (std::size_t b = from; b < script->written.size(); ++b) {
            for (int f = 0; f < kBlockFrames; ++f) {
                const std::int32_t probe = sample(b, f, 0);
                if (probe == 0) {
                    for (int c = 1; c < kChannels; ++c)
                        if (sample(b, f, c) != 0) {
                            ADD_FAILURE() << "block " << b << " frame " << f << " channel " << c
                                          << " sounds alone";
                            return found;
                        }
                    in_run = false;
                    continue;
                }
                const std::uint32_t k = (static_cast<std::uint32_t>(probe) >> 8) & 0x3FFFF;
                if (!in_run || ((found.back().first + found.back().frames) & 0x3FFFF) != k) {
                    found.push_back({b, k, 0, b});
                    in_run = true;
                }
                for (int c = 0; c < kChannels; ++c) {
                    const std::int32_t expected = c == kSilentChannel ? 0 : heard(c, k);
                    if (sample(b, f, c) != expected) {
                        ADD_FAILURE() << "block " << b << " frame " << f << " channel " << c
                                      << " out of step";
                        return found;
                    }
                }
                ++found.back().frames;
                found.back().last_block = b;
            }
        }
        return found;
    }

    test::OutputCapture output;
    test::TempDir tracks;
    test::Service svc;
    std::shared_ptr<test::FakePcmScript> script = std::make_shared<test::FakePcmScript>();
    std::unique_ptr<PlaybackEngine> engine;
    std::unique_ptr<MultitrackPlayer> player;
};

struct Tail {
    const char* label;
    std::uint32_t frames;  // of every track
    int engine_block;      // where the engine stands when the playback is asked for
    unsigned rate;         // granted by the device
    int seek_after;        // blocks into the playback when a seek comes; -1: none
    std::uint32_t seek_seconds;
};

void PrintTo(const Tail& t, std::ostream* os) {
    *os << t.label;
}

class PlaybackTails : public ::testing::TestWithParam<Tail> {};

TEST_P(PlaybackTails, EveryFrameSoundsOnceInStepAndThenThePlaybackEndsByItself) {
    const Tail& t = GetParam();
    EngineAndPlayer rig(t.rate);
    EngineState& s = rig.svc.state;
    rig.writeTracks(t.frames);
    for (int b = 0; b < t.engine_block; ++b) rig.tick();
    rig.output.take();

    const std::size_t asked = rig.script->written.size();
    s.recmode.store(kRecPlaying);  // "rec_play"
    std::size_t seek_block = 0, ended = 0;
    std::size_t ring_pages = 0;
    for (int b = 0; b < 3000 && ended == 0; ++b) {
        if (b == t.seek_after) {
            s.rec_seek.store(t.seek_seconds);
            s.rec_seek_changed.store(kSeekRequested);
            seek_block = rig.script->written.size();
        }
        rig.tick();
        ring_pages = std::max(ring_pages, test::residentPages(s.playbuffer));
        if (s.recmode.load() == kRecStopped) {
            ended = rig.script->written.size();
            EXPECT_EQ(s.playlock.load(), kLockFree) << "released with the end";
        }
    }
    ASSERT_GT(ended, 0u) << "the playback ends by itself";
    for (int b = 0; b < 4; ++b) rig.tick();

    const std::uint64_t target = std::uint64_t{t.seek_seconds} * t.rate;
    const bool seeks = t.seek_after >= 0;
    const auto runs = rig.runs(asked);
    ASSERT_EQ(runs.size(), seeks && target < t.frames ? 2u : 1u);
    // From the first frame, within the pre-roll's lead of the request.
    EXPECT_EQ(runs[0].first, 0u);
    EXPECT_LE(runs[0].first_block - asked, 18u);
    const SoundRun& last = runs.back();
    if (!seeks) {
        EXPECT_EQ(runs[0].frames, t.frames);
    } else if (target < t.frames) {
        // Up to the seek, then from the target frame on, as the pre-roll leads.
        EXPECT_LE(runs[0].last_block, seek_block);
        EXPECT_EQ(last.first, target & 0x3FFFF);
        EXPECT_EQ(last.frames, t.frames - target);
        EXPECT_LE(last.first_block - seek_block, 18u);
    } else {
        EXPECT_LE(ended - seek_block, 18u) << "a target beyond the end ends the playback";
    }
    // The playback ends in the block that sent its last frame.
    if (!seeks || target < t.frames) {
        EXPECT_EQ(ended, last.last_block + 1);
    }

    // Nothing of it is held once the engine is past it.
    EXPECT_GT(ring_pages, 0u);
    EXPECT_EQ(test::residentPages(s.playbuffer), 0u);
    EXPECT_EQ(test::residentPages(rig.player->readBuffer()), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Tails, PlaybackTails,
    ::testing::Values(
        Tail{"whole_halves_engine_at_a_half_start", 2 * kHalf, 0, 48000, -1, 0},
        Tail{"whole_halves_engine_deep_in_a_half", 2 * kHalf, 40, 48000, -1, 0},
        Tail{"whole_halves_lead_into_the_next_half", 2 * kHalf, 115, 48000, -1, 0},
        Tail{"a_partial_half", kHalf + 20 * kBlockFrames, 100, 48000, -1, 0},
        Tail{"a_truncated_last_block", kHalf + 7 * kBlockFrames + 1000, 20, 48000, -1, 0},
        Tail{"shorter_than_the_pre_roll_lead", 3 * kBlockFrames + 5, 10, 48000, -1, 0},
        Tail{"seek_off_the_block_grid", 2 * kHalf + 5000, 10, 48000, 40, 2},
        Tail{"seek_to_a_half_boundary", 3 * kHalf, 70, kHalf, 30, 1},
        Tail{"seek_back_to_the_start", kHalf + 9 * kBlockFrames, 30, 48000, 50, 0},
        Tail{"seek_while_the_end_counts_down", kHalf + 10 * kBlockFrames, 0, 48000, 60, 1},
        Tail{"seek_beyond_the_end", 2 * kHalf, 0, 48000, 20, 60}),
    [](const ::testing::TestParamInfo<Tail>& tail) { return std::string(tail.param.label); });

struct Stop {
    const char* label;
    bool file_plays_next;  // the file player takes the output right after the stop
};

class RingAfterAStop : public ::testing::TestWithParam<Stop> {};

TEST_P(RingAfterAStop, GoesBackOnceTheEngineIsPastWhatWasFlaggedUnlessTheFilePlayerTookIt) {
    EngineAndPlayer rig(48000);
    EngineState& s = rig.svc.state;
    rig.writeTracks(3 * kHalf);
    s.recmode.store(kRecPlaying);
    for (int b = 0; b < 30; ++b) rig.tick();
    ASSERT_GT(test::residentPages(rig.player->readBuffer()), 0u);
    s.recmode.store(kRecStopped);  // "rec_stop"
    if (GetParam().file_plays_next) s.playmode.store(kPlayPlaying);
    rig.tick();
    EXPECT_EQ(test::residentPages(rig.player->readBuffer()), 0u);

    // The blocks flagged ahead of the engine keep the ring until it has passed them.
    int ticks = 0;
    for (; ticks < 200 && test::residentPages(s.playbuffer) > 0; ++ticks) {
        bool flagged = false;
        for (const auto& f : s.playbufferOK) flagged = flagged || f.load() != 0;
        if (GetParam().file_plays_next) {
            // The file player stops again without having filled anything.
            if (ticks == 5) s.playmode.store(kPlayIdle);
            if (ticks == 6) s.playlock.store(kLockFree);
        } else {
            ASSERT_TRUE(flagged) << ticks;
        }
        rig.tick();
    }
    if (GetParam().file_plays_next) {
        EXPECT_EQ(ticks, 200) << "the file player hands the ring back after its playback";
    } else {
        EXPECT_GT(ticks, 60);
        EXPECT_LT(ticks, 130);
    }
}

INSTANTIATE_TEST_SUITE_P(Stops, RingAfterAStop,
                         ::testing::Values(Stop{"nothing_plays_next", false},
                                           Stop{"the_file_player_plays_next", true}),
                         [](const ::testing::TestParamInfo<Stop>& stop) {
                             return std::string(stop.param.label);
                         });

}  // namespace
}  // namespace quorvel
