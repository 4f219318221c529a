// The service on interfaces that refuse one of its device settings, or that offer
// only what common multichannel interfaces offer (one fixed rate, periods of a
// power of two, a buffer of exactly N periods): it runs and says what it was
// granted, or it says which call refused which value and tries again every 3 s,
// answering the app meanwhile.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_support.h"

namespace quorvel::e2e {
namespace {

class DeviceSettings : public ServiceOnInterface {
  protected:
    void startOn(const std::vector<std::pair<std::string, std::string>>& controls) {
        vif.set("speed", std::to_string(std::max(1, 4 / kSanitizerSlowdown)));
        for (const auto& [name, contents] : controls) vif.set(name, contents);
        svc = std::make_unique<ServiceProcess>();
        ASSERT_TRUE(svc->waitForLine("Server-Waiting and listening...", 20000));
    }
    // Both directions report the refusal, each followed by its pause before the
    // next open.
    void expectRefusedByBoth(const std::string& refusal, std::size_t from) {
        for (const auto& [stream, pause] :
             {std::pair<std::string, std::string>{"capture", "Audio-Stream-Exit "},
              {"playback", "Play stream exit!"}}) {
            const std::string line = "hw:1,0 " + stream + ": " + refusal;
            ASSERT_TRUE(svc->waitForLine(line, 10000, from)) << line;
            EXPECT_TRUE(svc->waitForLine(pause, 5000, svc->findLine(line, from)));
        }
    }
};

// Each setting refused in turn, on one service: each refusal is named with its
// value, the open counts as failed (no "Start Record loop!!!", no "Play
// initialized") and is tried again 3 s later; once the device takes the
// settings, both directions run and say once what they were granted.
TEST_F(DeviceSettings, ARefusedSettingIsNamedAndTriedAgainUntilTheDeviceTakesIt) {
    const std::pair<const char*, const char*> refusals[] = {
        {"access", "snd_pcm_hw_params_set_access RW_INTERLEAVED refused: Invalid argument"},
        {"format", "snd_pcm_hw_params_set_format S32_LE refused: Invalid argument"},
        {"buffer", "snd_pcm_hw_params_set_buffer_size 8192 refused: Invalid argument"},
        {"periods", "snd_pcm_hw_params_set_periods 4 refused: Invalid argument"},
        {"hw_params",
         "snd_pcm_hw_params 32 channels, 44100 Hz, buffer 8192, 4 periods refused: Invalid "
         "argument"},
    };
    ASSERT_NO_FATAL_FAILURE(startOn({{"refuse", refusals[0].first}}));
    for (const auto& [setting, refusal] : refusals) {
        SCOPED_TRACE(setting);
        const std::size_t from = svc->lines().size();
        vif.set("refuse", setting);
        ASSERT_NO_FATAL_FAILURE(expectRefusedByBoth(refusal, from));
    }
    auto reply = command("rec_toggle_0");
    EXPECT_EQ(le32(&reply[16]), 4800u) << "nothing granted yet";
    EXPECT_LT(svc->findLine("Start Record loop!!!"), 0);
    EXPECT_LT(svc->findLine("Play initialized"), 0);

    const std::size_t from = svc->lines().size();
    vif.remove("refuse");
    ASSERT_TRUE(svc->waitForLine("Start Record loop!!!", 10000, from));
    ASSERT_TRUE(svc->waitForLine("Play initialized", 10000, from));
    for (const char* stream : {"capture", "playback"})
        EXPECT_EQ(svc->countLines(std::string("hw:1,0 ") + stream +
                                      ": 32 channels, 44100 Hz, period 2048, buffer 8192 frames",
                                  from),
                  1)
            << stream;
    const std::string prefix = record();
    ASSERT_TRUE(recordedAtLeast(kHalfFrames, 30000));
    stop();
    const auto tracks = recording(prefix);
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_TRUE(tracks[0].header_ok);
    EXPECT_TRUE(tracks[0].jumps().empty());
}

struct Profile {
    const char* label;
    std::vector<std::pair<std::string, std::string>> controls;
    // The grant line of each direction when the service runs, else the refusal.
    const char* says;
    bool runs;
};

class DeviceProfiles : public DeviceSettings, public ::testing::WithParamInterface<Profile> {};

TEST_P(DeviceProfiles, TheServiceRunsOrSaysWhyNot) {
    const Profile& p = GetParam();
    ASSERT_NO_FATAL_FAILURE(startOn(p.controls));
    if (!p.runs) {
        ASSERT_NO_FATAL_FAILURE(expectRefusedByBoth(p.says, 0));
        // Tried again, and the app is answered meanwhile.
        EXPECT_TRUE(waitUntil([&] { return svc->countLines("Play stream exit!") >= 2; }, 10000));
        EXPECT_EQ(le32(&command("hello")[16]), 4800u);
        EXPECT_LT(svc->findLine("Start Record loop!!!"), 0);
        EXPECT_LT(svc->findLine("Play initialized"), 0);
        return;
    }
    ASSERT_TRUE(svc->waitForLine("Start Record loop!!!", 10000));
    ASSERT_TRUE(svc->waitForLine("Play initialized", 10000));
    for (const char* stream : {"capture", "playback"})
        EXPECT_GE(svc->findLine(std::string("hw:1,0 ") + stream + ": " + p.says), 0) << stream;
    command("rec_toggle_5");
    const std::string prefix = record();
    ASSERT_TRUE(recordedAtLeast(kHalfFrames, 30000));
    stop();
    const auto tracks = recording(prefix);
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_EQ(tracks[0].rate, 96000u);
    EXPECT_TRUE(tracks[0].jumps().empty());
    EXPECT_EQ(svc->findLine("Audio-Stream-Exit "), -1);
    EXPECT_EQ(svc->findLine("Play stream exit!"), -1);
}

INSTANTIATE_TEST_SUITE_P(
    Interfaces, DeviceProfiles,
    ::testing::Values(Profile{"one_rate_periods_of_a_power_of_two_four_of_them",
                              {{"rates", "96000"}, {"period", "pow2"}, {"periods", "4"}},
                              "32 channels, 96000 Hz, period 2048, buffer 8192 frames",
                              true},
                      Profile{"a_buffer_of_exactly_two_periods",
                              {{"rates", "96000"}, {"periods", "2"}},
                              "snd_pcm_hw_params_set_periods 4 refused: Invalid argument",
                              false},
                      Profile{"one_period_size_of_256_frames",
                              {{"rates", "48000"}, {"period", "256"}},
                              "snd_pcm_hw_params_set_periods 4 refused: Invalid argument",
                              false}),
    test::vif::CaseLabel{});

// An interface of more channels than the rings hold: the playback side says so
// and tries again; the app is answered.
TEST_F(DeviceSettings, AnInterfaceOfMoreThan32ChannelsIsNotUsed) {
    ASSERT_NO_FATAL_FAILURE(startOn({{"channels", "64"}}));
    ASSERT_TRUE(
        svc->waitForLine("Play device grants 64 channels: at most 32 can be played", 10000));
    EXPECT_TRUE(waitUntil([&] { return svc->countLines("Play stream exit!") >= 2; }, 10000));
    EXPECT_EQ(le32(&command("hello")[16]), 4800u);
    EXPECT_LT(svc->findLine("Play initialized"), 0);
}

}  // namespace
}  // namespace quorvel::e2e
