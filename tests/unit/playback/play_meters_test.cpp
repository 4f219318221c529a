/*
 * Measures made-up 32-bit sample blocks and checks the per-channel meters left in the shared
 * state. A test that measures stores a geometry first, since that decides how many channels a
 * frame has. It then either calls measure directly, or puts a block's address in pbuffer_n and
 * posts playmeter once per write for step to take. Only the address is handed over, so the block
 * must outlive the measurement.
 */
#include "playback/play_meters.h"

#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/fixture.h"

namespace quorvel {
namespace {

class PlayMetersTest : public ::testing::Test {
  protected:
    void setChannels(int channels) { svc.state.play_geometry.store(DeviceGeometry::of(channels)); }
    // A block whose channel c peaks at peaks[c] in its upper half; the other
    // samples are negative.
    std::vector<std::uint8_t> block(int channels, const std::vector<std::int16_t>& peaks) {
        std::vector<std::uint8_t> b(kBlockFrames * channels * 4);
        for (int f = 0; f < kBlockFrames; ++f)
            for (int c = 0; c < channels; ++c) {
                // The low half is all ones, so a peak of 300 becomes 300 * 65536 + 65535, whose
                // upper 16 bits are still exactly 300.
                const std::int32_t v = f == 700 ? peaks[c] * 65536 + 0xFFFF : -65536 * (c + 1);
                std::memcpy(b.data() + (f * channels + c) * 4, &v, 4);
            }
        return b;
    }
    std::int16_t meter(int c) { return svc.state.meter_play[c].load(); }

    test::Service svc;
    PlayMeters meters{svc.ctx};
};

// Meters only rise here, so measuring the older block would leave 9000 behind and the final 300
// could not appear.
TEST_F(PlayMetersTest, OnlyTheMostRecentWriteIsMeasured) {
    setChannels(32);
    const auto older = block(32, std::vector<std::int16_t>(32, 9000));
    const auto newest = block(32, std::vector<std::int16_t>(32, 300));
    svc.state.pbuffer_n.store(older.data());
    svc.state.playmeter.post();
    svc.state.pbuffer_n.store(newest.data());
    svc.state.playmeter.post();
    EXPECT_TRUE(meters.step());  // a further write waits: skipped
    EXPECT_EQ(meter(0), 0);
    EXPECT_TRUE(meters.step());
    for (int c = 0; c < 32; ++c) EXPECT_EQ(meter(c), 300) << c;
}

TEST_F(PlayMetersTest, PositivePeaksRaiseAndNothingLowersExceptChannelsBeyondTheDevice) {
    setChannels(16);
    std::vector<std::int16_t> peaks(16, -40);  // only negative half-waves
    peaks[0] = 1200;
    peaks[1] = 500;
    for (int c = 0; c < 32; ++c) svc.state.meter_play[c].store(800);
    const auto b = block(16, peaks);
    meters.measure(b.data());
    EXPECT_EQ(meter(0), 1200);
    EXPECT_EQ(meter(1), 800) << "a lower peak leaves the meter";
    EXPECT_EQ(meter(2), 800) << "negative values never raise nor lower it";
    for (int c = 16; c < 32; ++c) EXPECT_EQ(meter(c), 0) << c;
}

TEST_F(PlayMetersTest, TheThreadClearsTheChannelsBeyondTheDeviceAtItsStart) {
    setChannels(16);
    for (int c = 0; c < 32; ++c) svc.state.meter_play[c].store(800);
    std::atomic<bool> stop{false};
    std::thread thread([&] { meters.run(&stop); });
    // The flag is set before the post, so the thread wakes from its wait to find the stop already
    // there.
    stop.store(true);
    svc.state.playmeter.post();
    thread.join();
    for (int c = 0; c < 16; ++c) EXPECT_EQ(meter(c), 800) << c;
    for (int c = 16; c < 32; ++c) EXPECT_EQ(meter(c), 0) << c;
}

TEST_F(PlayMetersTest, AStopAndAPostEndTheThread) {
    std::atomic<bool> stop{true};
    svc.state.playmeter.post();
    EXPECT_FALSE(meters.step(&stop));
}

}  // namespace
}  // namespace quorvel
