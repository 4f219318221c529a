// Multitrack playback as the app meets it: track files in /mnt/hdd/tracks, the
// commands that pick, play and seek a recording, the status it reports, and
// what the virtual interface played (its playback sink).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/settings.h"
#include "harness.h"
#include "pattern.h"
#include "support/track_files.h"
#include "support/udp.h"
#include "support/vif_harness.h"

namespace quorvel::e2e {
namespace {

using test::UdpPeer;

// The service built with ThreadSanitizer runs many times slower: the
// interface's clock runs at real time there.
#if defined(__SANITIZE_THREAD__)
constexpr int kSpeed = 1;
#else
constexpr int kSpeed = 2;
#endif
constexpr int kChannels = 8;             // the interface's outputs in these tests
constexpr std::uint32_t kHalf = 131072;  // samples per half
const char* const kTrackDir = "/mnt/hdd/tracks";
const std::string kA = "track_2024-01-31_120000_";
const std::string kB = "track_2024-01-31_130000_";

void writeRecording(const std::string& prefix, const std::set<int>& channels,
                    std::uint32_t samples) {
    for (int c : channels) {
        char name[64];
        std::snprintf(name, sizeof name, "%s/%s%02d.wav", kTrackDir, prefix.c_str(), c + 1);
        test::writeTrackFile(name, samples,
                             [c](std::uint32_t k) { return test::trackSample(c, k); });
    }
}

struct Status {
    int recmode = -1;
    std::uint32_t rectime = 0;
    std::string name;
    std::uint32_t length = 0;
    std::uint8_t meter[32] = {};
};

std::uint32_t u32(const std::uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

bool parse(const std::vector<std::uint8_t>& r, Status& s) {
    if (r.size() != 512) return false;
    s.recmode = r[31];
    s.rectime = u32(r.data() + 120);
    s.name.assign(reinterpret_cast<const char*>(r.data() + 128),
                  strnlen(reinterpret_cast<const char*>(r.data() + 128), 124));
    s.length = u32(r.data() + 252);
    std::memcpy(s.meter, r.data() + 64, 32);
    return true;
}

// The service on the virtual interface: 8 inputs and 8 outputs at 48 kHz,
// played into a sink file.
class PlaybackE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        requireSandbox();
        // Each test brings its own recordings.
        for (const auto& e : std::filesystem::directory_iterator(kTrackDir))
            std::filesystem::remove(e.path());
        vif.set("channels", std::to_string(kChannels));
        vif.set("rates", "48000");
        vif.set("speed", std::to_string(kSpeed));
        vif.set("sink", vif.file("played.raw"));
    }

    void startService() {
        svc = std::make_unique<ServiceProcess>();
        ASSERT_TRUE(svc->waitForLine("Server-Waiting and listening...", 10000));
        ASSERT_TRUE(svc->waitForLine("Play initialized", 10000));
        ASSERT_TRUE(svc->waitForLine("PlayFileRead main loop", 10000));
    }
    void send(const std::string& text) { app.sendTo(kControlPort, text); }
    // Reads replies until pred holds or timeout_ms pass; every reply read goes to seen.
    bool waitFor(const std::function<bool(const Status&)>& pred, int timeout_ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < end) {
            Status s;
            if (!parse(app.receive(1000), s)) continue;
            seen.push_back(s);
            if (pred(s)) return true;
        }
        return false;
    }
    // Selects the recording named prefix with the skip commands, once the
    // player has listed the track directory. Replies already on their way
    // may still show the selection before each command.
    void select(const std::string& prefix) {
        send("hello");
        ASSERT_TRUE(waitFor([](const Status& st) { return !st.name.empty(); }, 10000));
        auto chosen = [&prefix](const Status& st) { return st.name == prefix; };
        for (const char* skip : {"rec_skipnext", "rec_skipnext", "rec_skipprev", "rec_skipprev"}) {
            if (chosen(seen.back())) break;
            send(skip);
            waitFor(chosen, 1500);
        }
        ASSERT_EQ(seen.back().name, prefix);
    }
    std::vector<std::int32_t> played() { return test::vif::readSamples(vif.file("played.raw")); }
    // Starts the recording named prefix and waits until it is half a second in
    // (its position wraps below zero for its first blocks).
    void playUntilUnderway(const std::string& prefix) {
        ASSERT_NO_FATAL_FAILURE(select(prefix));
        send("rec_play");
        ASSERT_TRUE(waitFor(
            [](const Status& st) {
                return st.recmode == 1 && st.rectime > 24000 && st.rectime < kHalf;
            },
            5000));
    }

    test::vif::ControlDir vif;
    std::unique_ptr<ServiceProcess> svc;
    UdpPeer app;
    std::vector<Status> seen;
};

std::int32_t heard(int c, std::uint32_t k) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(test::trackSample(c, k)) << 8);
}

// A run of frames in which every channel with a track carries its samples in
// step, counting up by one from the run's first; the others silent.
struct Run {
    std::size_t frame = 0;  // where it starts in the sink
    std::uint32_t first = 0, end = 0;
};

// Splits the sink into runs of the recording, each started where the sample
// count jumps or sound begins after silence.
std::vector<Run> runsIn(const std::vector<std::int32_t>& sink, const std::set<int>& tracks) {
    std::vector<Run> runs;
    const std::size_t frames = sink.size() / kChannels;
    const int probe = *tracks.begin();
    bool in_run = false;
    for (std::size_t f = 0; f < frames; ++f) {
        const std::int32_t* frame = sink.data() + f * kChannels;
        for (int c = 0; c < kChannels; ++c)
            if (!tracks.count(c) && frame[c] != 0) {
                ADD_FAILURE() << "channel " << c << " without a track sounds at frame " << f;
                return runs;
            }
        if (frame[probe] == 0) {
            in_run = false;
            continue;
        }
        const std::uint32_t k = (static_cast<std::uint32_t>(frame[probe]) >> 8) & 0x3FFFF;
        if (!in_run || k != runs.back().end) {
            runs.push_back({f, k, k});
            in_run = true;
        }
        for (int c : tracks)
            if (frame[c] != heard(c, k)) {
                ADD_FAILURE() << "channel " << c << " out of step at frame " << f;
                return runs;
            }
        runs.back().end = k + 1;
    }
    return runs;
}

TEST_F(PlaybackE2E, TheChosenRecordingPlaysInStepToItsEndAndStopsByItself) {
    const std::set<int> tracks = {0, 1, 2, 3, 5};
    writeRecording(kB, {0}, kHalf);
    writeRecording(kA, tracks, 2 * kHalf);
    ASSERT_NO_FATAL_FAILURE(startService());
    ASSERT_NO_FATAL_FAILURE(select(kA));
    send("rec_play");
    ASSERT_TRUE(waitFor([](const Status& st) { return st.recmode == 1; }, 5000));
    ASSERT_TRUE(waitFor([](const Status& st) { return st.recmode == 0; }, 20000));
    ASSERT_TRUE(svc->waitForLine("fill buffer", 1000));
    ASSERT_TRUE(svc->waitForLine("EOF", 1000));

    // The status while it played: the length, the position counting up and the
    // meters of the channels with a track moving.
    std::vector<std::uint32_t> positions;
    bool meters_moved = false;
    for (const auto& st : seen) {
        if (st.recmode != 1) continue;
        EXPECT_EQ(st.name, kA);
        if (st.length != 0) {
            EXPECT_EQ(st.length, 2 * kHalf);
        }
        if (st.rectime < 4 * kHalf) positions.push_back(st.rectime);
        meters_moved = meters_moved || (st.meter[0] != 255 && st.meter[5] != 255);
        for (int c : {4, 6, 7}) EXPECT_EQ(st.meter[c], 255) << "silent channel " << c;
    }
    ASSERT_GE(positions.size(), 3u);
    for (std::size_t i = 1; i < positions.size(); ++i) EXPECT_GE(positions[i], positions[i - 1]);
    EXPECT_GT(positions.back(), positions.front());
    EXPECT_TRUE(meters_moved);
    EXPECT_EQ(seen.back().length, 2 * kHalf);

    // What the interface played: the whole recording, frame for frame from its
    // first to its last, in step on every channel with a track, silence
    // everywhere else.
    const auto runs = runsIn(played(), tracks);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].first, 0u);
    EXPECT_EQ(runs[0].end, 2 * kHalf);
    EXPECT_EQ(svc->errors(), "");
}

// After a seek the half-fills are no longer aligned with the end of the files,
// which end in a partial half and a block cut short.
TEST_F(PlaybackE2E, ASeekIsHeardAtItsPlaceAndEveryFrameAfterItToTheEnd) {
    const std::set<int> tracks = {0, 3, 6};
    constexpr std::uint32_t kLength = kHalf + 20 * 2048 + 700;
    writeRecording(kA, tracks, kLength);
    ASSERT_NO_FATAL_FAILURE(startService());
    ASSERT_NO_FATAL_FAILURE(select(kA));
    const std::size_t at_play = seen.size();
    send("rec_play");
    // Half a second in.
    ASSERT_TRUE(waitFor(
        [](const Status& st) {
            return st.recmode == 1 && st.rectime > 24000 && st.rectime < kHalf;
        },
        5000));
    send("rec_seek_3");
    ASSERT_TRUE(svc->waitForLine("Server-Packet contains \"rec_seek_3\"", 2000));
    const std::size_t before = seen.size();
    ASSERT_TRUE(waitFor([](const Status& st) { return st.recmode == 0; }, 20000));
    bool from_target = false;
    for (std::size_t i = before; i < seen.size(); ++i)
        from_target =
            from_target || (seen[i].rectime >= 144000 - 16 * 2048 && seen[i].rectime < kLength);
    EXPECT_TRUE(from_target) << "the position follows the seek";
    // From the start to the end the position lies within the recording: never
    // below 0 (a wrap to nearly 2^32) before the first block sounds, nor past the end.
    for (std::size_t i = at_play; i < seen.size(); ++i)
        EXPECT_LE(seen[i].rectime, kLength) << "reply " << i - at_play << " after rec_play";

    const auto runs = runsIn(played(), tracks);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].first, 0u);
    EXPECT_LT(runs[0].end, 144000u);
    EXPECT_EQ(runs[1].first, 3u * 48000) << "the target frame itself";
    EXPECT_EQ(runs[1].end, kLength) << "to the last frame";
    EXPECT_EQ(svc->errors(), "");
}

// Polls done every 20 ms until it holds or timeout_ms have passed.
bool eventually(const std::function<bool()>& done, int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Lines of the service's output from index from on that are exactly text.
int countExactLines(const ServiceProcess& svc, const std::string& text, std::size_t from = 0) {
    const auto lines = svc.lines();
    return static_cast<int>(std::count(lines.begin() + static_cast<long>(from), lines.end(), text));
}

// A device fault during a playback. An xrun, or a storm of them, is recovered in
// place; a device that is gone is closed and opened again every 3 s. Either way
// the playback goes on from the frame it had reached: the interface gets the
// whole recording once, from its first frame to its last, nothing twice.
struct PlaybackFault {
    const char* label;
    const char* file;
    const char* contents;
    const char* underrun;  // the failed write's line
    int hold_ms;           // how long the fault stays before its file is removed
    int underruns;         // failed writes at least
    int pauses;            // "Play stream exit!" lines: 0 in place, else at least this many
};

class PlaybackFaults : public PlaybackE2E, public ::testing::WithParamInterface<PlaybackFault> {};

TEST_P(PlaybackFaults, ThePlaybackGoesOnFromWhereItWas) {
    const PlaybackFault& fault = GetParam();
    const std::set<int> tracks = {0, 7};
    // As long as the samples can count (2^18 frames).
    constexpr std::uint32_t kLength = 2 * kHalf;
    writeRecording(kA, tracks, kLength);
    ASSERT_NO_FATAL_FAILURE(startService());
    ASSERT_NO_FATAL_FAILURE(playUntilUnderway(kA));
    const std::size_t from = svc->lines().size();
    vif.set(fault.file, fault.contents);
    ASSERT_TRUE(svc->waitForLine(fault.underrun, 5000, from));
    ::usleep(static_cast<useconds_t>(fault.hold_ms) * 1000);
    vif.remove(fault.file);
    // Playing on meanwhile, and ending by itself.
    ASSERT_TRUE(waitFor([](const Status& st) { return st.recmode == 0; }, 40000));
    EXPECT_GE(countExactLines(*svc, fault.underrun, from), fault.underruns);
    const int pauses = countExactLines(*svc, "Play stream exit!", from);
    if (fault.pauses == 0)
        EXPECT_EQ(pauses, 0) << "recovered in place";
    else
        EXPECT_GE(pauses, fault.pauses);
    EXPECT_EQ(svc->findLine("playrun: ", from), -1) << "the player went on";
    std::uint32_t highest = 0;
    for (const auto& st : seen)
        if (st.recmode == 1 && st.rectime < kLength + kHalf)
            highest = std::max(highest, st.rectime);
    EXPECT_GT(highest, kHalf + kHalf / 2) << "the position went on, not from 0";

    const auto runs = runsIn(played(), tracks);
    ASSERT_EQ(runs.size(), 1u) << "no frame twice, none missing, no restart";
    EXPECT_EQ(runs[0].first, 0u);
    EXPECT_EQ(runs[0].end, kLength);
    EXPECT_EQ(openFilesBelow(svc->pid(), kTrackDir), 0);
    EXPECT_EQ(svc->errors(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Faults, PlaybackFaults,
    ::testing::Values(PlaybackFault{"xrun", "playback.xrun", "", "Play buffer underrun!!! -32", 0,
                                    1, 0},
                      // One every 100 ms for 3 s: 29 are due, a loaded machine may miss some.
                      PlaybackFault{"xrun_storm", "playback.xrun_storm", "100 3000",
                                    "Play buffer underrun!!! -32", 3000, 10, 0},
                      PlaybackFault{"unplugged_1s", "playback.unplug", "1000",
                                    "Play buffer underrun!!! -19", 1000, 1, 1},
                      // The re-open 3 s later fails too.
                      PlaybackFault{"unplugged_5s", "playback.unplug", "5000",
                                    "Play buffer underrun!!! -19", 5000, 1, 2},
                      // Every write fails for a second, though the device opens.
                      PlaybackFault{"failing_1s", "playback.fail", "EIO",
                                    "Play buffer underrun!!! -5", 1000, 1, 1}),
    test::vif::CaseLabel{});

// Gone for longer than 10 s: the playback is stopped while the interface is
// still away, the status says so, the player closes its files, and nothing of
// the recording follows once the interface is back.
TEST_F(PlaybackE2E, AnInterfaceGoneLongerThanTenSecondsStopsThePlayback) {
    const std::set<int> tracks = {0};
    writeRecording(kA, tracks, 2 * kHalf);
    ASSERT_NO_FATAL_FAILURE(startService());
    ASSERT_NO_FATAL_FAILURE(playUntilUnderway(kA));
    const std::size_t from = svc->lines().size();
    const auto unplugged = std::chrono::steady_clock::now();
    vif.set("playback.unplug", "14000");
    ASSERT_TRUE(svc->waitForLine("Play buffer underrun!!! -19", 5000, from));
    EXPECT_TRUE(waitFor([](const Status& st) { return st.recmode == 1; }, 1000))
        << "playing on while it may come back";
    ASSERT_TRUE(
        svc->waitForLine("Play stopped: the device has been gone for more than 10 s", 20000, from));
    const double after =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - unplugged).count();
    EXPECT_GE(after, 10.0);
    EXPECT_LT(after, 14.0) << "while it is still away";
    ASSERT_TRUE(waitFor([](const Status& st) { return st.recmode == 0; }, 3000));
    EXPECT_TRUE(eventually([&] { return openFilesBelow(svc->pid(), kTrackDir) == 0; }, 5000));

    ASSERT_TRUE(svc->waitForLine("Play initialized", 15000, from));
    const std::size_t frames_back = played().size();
    // Some blocks of silence later, still nothing of it.
    ASSERT_TRUE(
        eventually([&] { return played().size() > frames_back + 20 * 2048 * kChannels; }, 10000));
    const auto runs = runsIn(played(), tracks);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].first, 0u);
    EXPECT_LT(runs[0].end, 2 * kHalf);
    EXPECT_EQ(seen.back().recmode, 0);
    EXPECT_EQ(svc->errors(), "");
}

// A recording made on the interface and played back: each output carries its
// input's capture pattern as the track kept it (the top 24 bits), in step.
TEST_F(PlaybackE2E, ARecordingMadeHereIsPlayedBackAsItWasCaptured) {
    ASSERT_NO_FATAL_FAILURE(startService());
    ASSERT_TRUE(svc->waitForLine("Start Record loop!!!", 10000));
    send("rec_select");  // arms every input
    ASSERT_TRUE(waitFor([](const Status& st) { return st.recmode == 0; }, 2000));
    std::size_t from = svc->lines().size();
    send("rec_record");
    ASSERT_TRUE(svc->waitForLine("open record files ", 5000, from));
    ASSERT_TRUE(waitFor([](const Status& st) { return st.recmode == 2 && st.rectime >= 3 * kHalf; },
                        30000));
    from = svc->lines().size();
    send("rec_stop");
    ASSERT_TRUE(svc->waitForLine("Close Rec File write", 5000, from));

    // The recording: whole blocks, every channel's file alike.
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(kTrackDir)) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    ASSERT_EQ(files.size(), static_cast<std::size_t>(kChannels));
    const std::string track = test::readFile(files[1]);
    ASSERT_GT(track.size(), 44u + 3 * kHalf);
    const std::uint32_t frames = static_cast<std::uint32_t>((track.size() - 44) / 3);
    ASSERT_EQ(frames % 2048, 0u);
    auto recorded = [&track](std::uint32_t k) {
        const auto* b = reinterpret_cast<const std::uint8_t*>(track.data()) + 44 + 3 * k;
        return vif::patternFrame(static_cast<std::int32_t>(b[0] << 8 | b[1] << 16 |
                                                           static_cast<std::uint32_t>(b[2]) << 24));
    };
    const std::string prefix = files[0].substr(std::strlen(kTrackDir) + 1, 24);

    ASSERT_NO_FATAL_FAILURE(select(prefix));
    send("rec_play");
    ASSERT_TRUE(waitFor([](const Status& st) { return st.recmode == 1; }, 5000));
    ASSERT_TRUE(waitFor([](const Status& st) { return st.recmode == 0; }, 60000));
    EXPECT_EQ(seen.back().length, frames);

    // The sink: one run in which output c carries input c's pattern less its
    // low byte, frame after frame, from a block boundary of the recording to
    // within two blocks of its end.
    const auto sink = played();
    const std::size_t total = sink.size() / kChannels;
    std::size_t f = 0;
    while (f < total && sink[f * kChannels + 1] == 0) ++f;
    ASSERT_LT(f, total);
    const std::uint32_t first = vif::patternFrame(sink[f * kChannels + 1]);
    std::uint32_t k = 0;
    while (k < frames && recorded(k) != first) ++k;
    ASSERT_LT(k, frames) << "the first frame played is in the recording";
    const std::uint32_t start = k;
    for (; f < total && k < frames && sink[f * kChannels + 1] != 0; ++f, ++k) {
        for (int c = 0; c < kChannels; ++c) {
            const auto expected = static_cast<std::int32_t>(
                static_cast<std::uint32_t>(vif::patternSample(c, recorded(k))) & 0xFFFFFF00u);
            ASSERT_EQ(sink[f * kChannels + c], expected) << "frame " << k << " channel " << c;
        }
    }
    EXPECT_EQ(start, 0u) << "played from its first frame";
    EXPECT_EQ(k, frames) << "played to its last";
    EXPECT_EQ(svc->errors(), "");
}

// The files of three recordings written interleaved, the newest one's first
// (tmpfs, like ext4, then returns them in no useful order): one entry each, in
// the order of their times.
TEST_F(PlaybackE2E, RecordingsWrittenInterleavedAreListedOnceEachInTimeOrder) {
    const std::vector<std::string> recordings = {
        "track_2024-01-31_090000_", "track_2024-01-31_100000_", "track_2024-02-01_080000_"};
    for (int c = 0; c < 4; ++c)
        for (int r = 2; r >= 0; --r) writeRecording(recordings[r], {c}, 2048);
    ASSERT_NO_FATAL_FAILURE(startService());
    send("hello");
    ASSERT_TRUE(waitFor([](const Status& st) { return !st.name.empty(); }, 10000));
    // From the first entry, one step at a time, until a step changes nothing.
    std::vector<std::string> listed = {seen.back().name};
    for (int i = 0; i < 6; ++i) {
        send("rec_skipnext");
        const std::string before = listed.back();
        if (!waitFor([&before](const Status& st) { return st.name != before; }, 1500)) break;
        listed.push_back(seen.back().name);
    }
    EXPECT_EQ(listed, recordings);
    EXPECT_EQ(svc->errors(), "");
}

}  // namespace
}  // namespace quorvel::e2e
