#include "record/capture_engine.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "record_support.h"
#include "support/fake_pcm.h"
#include "support/fixture.h"

namespace quorvel {
namespace {

using test::FakePcmScript;
using test::printedLines;
using Lines = std::vector<std::string>;

const Lines kOpenLines = {"Rec buffer size: 2048",
                          "Rec buffer periodes: 4",
                          "EPIPE 32",
                          "ESTRPIPE 86",
                          "EBADFD 77",
                          "ENOTTY 25",
                          "ENODEV 19",
                          "Start Record loop!!!"};

class CaptureEngineTest : public ::testing::Test {
  protected:
    CaptureEngineTest() {
        // Every read delivers the pattern of its own read number.
        script->capture = [](std::int32_t* buf, unsigned long frames, int channels, long read) {
            test::fillPatternBlock(reinterpret_cast<std::uint8_t*>(buf), read, channels, frames);
        };
        svc.world.seams.make_pcm = test::fakePcmFactory(script);
        engine = std::make_unique<CaptureEngine>(svc.ctx);
        EXPECT_EQ(printedLines([&] { EXPECT_TRUE(engine->start()); }), Lines{"Audio initialized"});
    }

    Lines step() {
        return printedLines([&] { engine->step(); });
    }
    // The first sample of channel c in slot k.
    std::int32_t firstSample(int k, int c) {
        std::int32_t v;
        std::memcpy(&v, s.buffer.get() + captureSlotOffset(k) + 4 * c, 4);
        return v;
    }

    test::Service svc;
    EngineState& s = svc.state;
    std::shared_ptr<FakePcmScript> script = std::make_shared<FakePcmScript>();
    std::unique_ptr<CaptureEngine> engine;
};

TEST_F(CaptureEngineTest, StartsWithThe32ChannelGeometry) {
    EXPECT_EQ(static_cast<int>(s.rec_geometry.load().block_bytes), 262144);
    EXPECT_EQ(s.rec_geometry.load().stride, 128);
    EXPECT_EQ(s.buffer_n.load(), 0);
    EXPECT_EQ(s.streamready.value(), 0);
}

TEST_F(CaptureEngineTest, GrantsDecideTheGeometryAndMoreThan32ChannelsAreRefused) {
    struct Case {
        int grant;
        bool used;
        int bsize, step;
    } cases[] = {{33, false, 262144, 128},
                 {64, false, 262144, 128},
                 {32, true, 262144, 128},
                 {16, true, 131072, 64},
                 {1, true, 8192, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.grant);
        script->grant_channels = c.grant;
        script->grant_rate = 44100;
        script->takeCalls();
        s.actualRate.store(4800);
        engine = std::make_unique<CaptureEngine>(svc.ctx);
        svc.world.clear();
        const Lines lines = step();
        if (c.used) {
            EXPECT_EQ(lines, kOpenLines);
            EXPECT_TRUE(engine->deviceOpen());
            EXPECT_EQ(s.recchannels(), c.grant);
            EXPECT_EQ(s.actualRate.load(), 44100u);
            EXPECT_EQ(script->takeCalls(), Lines{"open capture 32 4800"});
            // Slot 1 starts one 32-channel slot further into the ring whatever
            // the count, and its block is stored with the granted layout.
            step();
            step();
            EXPECT_EQ(s.buffer_n.load(), 262144);
            EXPECT_EQ(s.slot_geometry[1].load(), DeviceGeometry::of(c.grant));
            EXPECT_EQ(firstSample(1, 0), test::patternSample(2048, 0));
            EXPECT_EQ(firstSample(1, c.grant - 1), test::patternSample(2048, c.grant - 1));
        } else {
            // Treated like a failed open: closed, and tried again after 3 s.
            EXPECT_EQ(lines, Lines{"Audio-Stream-Exit "});
            EXPECT_FALSE(engine->deviceOpen());
            EXPECT_EQ(s.recchannels(), 32);
            EXPECT_EQ(s.actualRate.load(), 4800u);
            EXPECT_EQ(script->takeCalls(), (Lines{"open capture 32 4800", "close"}));
            EXPECT_EQ(svc.world.sleeps(), std::vector<unsigned>{3000000});
        }
        EXPECT_EQ(static_cast<int>(s.rec_geometry.load().block_bytes), c.bsize);
        EXPECT_EQ(s.rec_geometry.load().stride, c.step);
    }
}

// Each block keeps the layout of the open that captured it, the silent block of
// a failed read too, when the next open grants another count.
TEST_F(CaptureEngineTest, EveryBlockIsStoredWithTheLayoutOfItsOpen) {
    script->grant_channels = 16;
    step();  // open
    step();  // slot 0
    script->transfer_results = {-32};
    step();  // slot 1, failed: closed
    script->grant_channels = 8;
    step();  // open
    step();  // slot 2
    EXPECT_EQ(s.slot_geometry[0].load(), DeviceGeometry::of(16));
    EXPECT_EQ(s.slot_geometry[1].load(), DeviceGeometry::of(16));
    EXPECT_EQ(s.slot_geometry[2].load(), DeviceGeometry::of(8));
    EXPECT_EQ(s.buffer_n.load(), 2 * 262144);
    // The failed block is silent over all its frames of 16 channels, and the
    // block before it is whole.
    const std::uint8_t* failed = s.buffer.get() + 262144;
    EXPECT_TRUE(std::all_of(failed, failed + 2048 * 64, [](std::uint8_t b) { return b == 0; }));
    EXPECT_EQ(firstSample(0, 15), test::patternSample(0, 15));
}

TEST_F(CaptureEngineTest, AbsentDeviceIsTriedEveryThreeSecondsAndPostsNothing) {
    script->open_results = {-19, -19, -19};
    for (int i = 0; i < 3; ++i) EXPECT_EQ(step(), Lines{"Audio-Stream-Exit "});
    EXPECT_EQ(svc.world.sleeps(), (std::vector<unsigned>{3000000, 3000000, 3000000}));
    EXPECT_EQ(s.recchannels(), 32);
    EXPECT_EQ(static_cast<int>(s.rec_geometry.load().block_bytes), 262144);
    EXPECT_EQ(s.rec_geometry.load().stride, 128);
    EXPECT_EQ(s.streamready.value(), 0);
    EXPECT_EQ(step(), kOpenLines);  // and the interface appears
}

TEST_F(CaptureEngineTest, ShortAndFailedReads) {
    struct Case {
        long result;
        bool reopens;
    } cases[] = {{1000, false}, {0, false}, {-32, true}, {-19, true}};
    step();  // open
    step();  // slot 0
    int slot = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result);
        // The slot holds an older block; the frames not read must not keep it.
        std::memset(s.buffer.get() + slot * 262144, 0x11, 262144);
        script->transfer_results = {c.result};
        script->takeCalls();
        svc.world.clear();
        const int lost = s.samples_lost.load();
        const int posted = s.streamready.value();

        const Lines lines = step();
        const std::string lost_line = "Samples Lost!!! " + std::to_string(c.result) + " ";
        Lines expected_calls = {"read 2048", "prepare"};
        if (c.reopens) {
            EXPECT_EQ(lines, (Lines{lost_line, "Audio-Stream-Exit "}));
            expected_calls.push_back("close");
            EXPECT_EQ(svc.world.sleeps(), std::vector<unsigned>{3000000});
        } else {
            EXPECT_EQ(lines, Lines{lost_line});
        }
        EXPECT_EQ(script->takeCalls(), expected_calls);
        EXPECT_EQ(engine->deviceOpen(), !c.reopens);
        EXPECT_EQ(s.samples_lost.load(), lost + 1);
        // Published all the same, with the frames it delivered and silence
        // after them.
        EXPECT_EQ(s.buffer_n.load(), slot * 262144);
        EXPECT_EQ(s.streamready.value(), posted + 1);
        const long delivered = c.result > 0 ? c.result : 0;
        const std::uint8_t* block = s.buffer.get() + slot * 262144;
        EXPECT_TRUE(std::all_of(block + delivered * 128, block + 262144,
                                [](std::uint8_t b) { return b == 0; }));
        std::int32_t last_read;
        if (delivered > 0) {
            std::memcpy(&last_read, s.buffer.get() + slot * 262144 + (delivered - 1) * 128, 4);
            EXPECT_NE(last_read, 0x11111111);
        }
        ++slot;
        if (c.reopens) {
            // The same configuration again, asking for the rate in force; the
            // next block goes into the next slot.
            script->takeCalls();
            EXPECT_EQ(step(), kOpenLines);
            EXPECT_EQ(script->takeCalls(), Lines{"open capture 32 48000"});
        }
        EXPECT_EQ(step(), Lines{});
        EXPECT_EQ(s.buffer_n.load(), slot * 262144);
        ++slot;
    }
}

TEST_F(CaptureEngineTest, EveryBlockReadRaisesTheRecordMetersToItsPositivePeaks) {
    // Channel 0 constantly negative, 1 full scale once, 2 a small peak; 16
    // channels granted, so 16..31 read 0 whatever they held. The second read
    // is louder on channel 3: the meters take every block, also one that the
    // monitor stream would pass over for a newer one.
    script->grant_channels = 16;
    script->capture = [](std::int32_t* frames, unsigned long, int channels, long read) {
        for (int f = 0; f < 2048; ++f)
            for (int c = 0; c < channels; ++c)
                frames[f * channels + c] = c == 0 ? -0x40000000 : 0x00100000;
        if (read == 0) {
            frames[1000 * channels + 1] = 0x7FFFFFFF;
            frames[3 * channels + 2] = 0x12340000;
        } else {
            frames[7 * channels + 3] = 0x20000000;
        }
    };
    for (int c = 0; c < 32; ++c) s.meter_rec[c].store(500);
    s.meter_rec[0].store(0);
    step();  // open
    step();
    EXPECT_EQ(s.meter_rec[0].load(), 0);
    EXPECT_EQ(s.meter_rec[1].load(), 32767);
    EXPECT_EQ(s.meter_rec[2].load(), 0x1234);
    EXPECT_EQ(s.meter_rec[3].load(), 500);  // a higher stored peak stays
    for (int c = 16; c < 32; ++c) EXPECT_EQ(s.meter_rec[c].load(), 0) << c;
    step();
    EXPECT_EQ(s.meter_rec[3].load(), 0x2000);
    EXPECT_EQ(s.streamready.value(), 2);
}

}  // namespace
}  // namespace quorvel
