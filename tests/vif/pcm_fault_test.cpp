// Faults of the virtual interface as the service meets them: an interface that is not
// there at open, one xrun, a device whose every transfer fails, one unplugged while open.
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/pcm_device.h"
#include "support/output_capture.h"
#include "support/vif_harness.h"

namespace quorvel::test::vif {
namespace {

constexpr const char* kDevice = "hw:1,0";
// Signed, because a transfer returns either a frame count or a negative error code, and both are
// compared with this value.
constexpr long kBlock = long(kServiceBlockFrames);

// Gives the spelling that the log's "error" field uses for a code. A code without a case here
// gives "?", so a row in kFaultCases with a new error needs a case added, or its comparison with
// the log fails.
const char* errorName(int err) {
    switch (err) {
        case -EPIPE:
            return "EPIPE";
        case -EIO:
            return "EIO";
        case -ENODEV:
            return "ENODEV";
        default:
            return "?";
    }
}

struct AbsentCase {
    const char* label;
    snd_pcm_stream_t stream;
    const char* file;
    // False when the file applies to this stream, true when it belongs to the other direction.
    bool opens;
};

// A bare file name applies to both directions, and a "capture." prefix limits it to one. The last
// row checks that limit: playback opens although the capture side is absent.
const AbsentCase kAbsentCases[] = {
    {"capture_absent", SND_PCM_STREAM_CAPTURE, "absent", false},
    {"playback_absent", SND_PCM_STREAM_PLAYBACK, "absent", false},
    {"capture_only", SND_PCM_STREAM_CAPTURE, "capture.absent", false},
    {"playback_spared_by_capture_absent", SND_PCM_STREAM_PLAYBACK, "capture.absent", true},
};

class AbsentAtOpen : public ::testing::TestWithParam<AbsentCase> {};

TEST_P(AbsentAtOpen, OpenFailsWithNoDeviceUntilPluggedIn) {
    const AbsentCase& c = GetParam();
    ControlDir control;
    control.set(c.file);
    Pcm pcm;
    if (c.opens) {
        EXPECT_EQ(pcm.open(kDevice, c.stream), 0);
        // An absence of the other direction must leave no trace in this stream's log either.
        EXPECT_TRUE(control.events(streamName(c.stream), "fault").empty());
        return;
    }
    EXPECT_EQ(pcm.open(kDevice, c.stream), -ENODEV);
    // The second attempt shows that a refused open does not use up the file. It also logs a second
    // event, hence the two faults expected below.
    EXPECT_EQ(pcm.open(kDevice, c.stream), -ENODEV) << "absent stays absent";
    const auto faults = control.events(streamName(c.stream), "fault");
    ASSERT_EQ(faults.size(), 2u);
    EXPECT_EQ(faults[0].field("kind"), "absent");
    // A refused open logs a fault but no "open", so the log does not count it as a stream.
    EXPECT_TRUE(control.events(streamName(c.stream), "open").empty());

    // Removing the file is enough to plug the device in. The same Pcm object is used again after
    // its two failed opens, and configuring it shows that the stream works.
    control.remove(c.file);
    ASSERT_EQ(pcm.open(kDevice, c.stream), 0);
    EXPECT_EQ(configureLikeService(pcm.get(), 32, 48000).hw_params, 0);
}

// GoogleTest requires the name CaseLabel() gives a row to be unique in the suite and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, AbsentAtOpen, ::testing::ValuesIn(kAbsentCases), CaseLabel());

struct FaultCase {
    const char* label;
    snd_pcm_stream_t stream;
    const char* file;
    // For a "fail" file this names the error to deliver: empty gives EIO, and "ENODEV\n" gives
    // ENODEV with the newline ignored.
    const char* contents;
    int error;          // of the transfer; 0: the fault is not this stream's
    bool one_shot;      // consumed by its delivery
    int prepare_error;  // of the service's prepare while the fault lasts
    // Null in the rows where error is 0. The test returns there before it reads this field.
    const char* kind;
};

// Three behaviours are covered. An xrun is used up by one transfer, a "fail" file spoils transfers
// but lets prepare succeed, and an "absent" file makes prepare fail as well.
const FaultCase kFaultCases[] = {
    {"capture_xrun", SND_PCM_STREAM_CAPTURE, "capture.xrun", "", -EPIPE, true, 0, "xrun"},
    {"playback_xrun", SND_PCM_STREAM_PLAYBACK, "playback.xrun", "", -EPIPE, true, 0, "xrun"},
    {"either_xrun", SND_PCM_STREAM_CAPTURE, "xrun", "", -EPIPE, true, 0, "xrun"},
    {"capture_fail", SND_PCM_STREAM_CAPTURE, "capture.fail", "", -EIO, false, 0, "fail"},
    {"playback_fail_nodev", SND_PCM_STREAM_PLAYBACK, "playback.fail", "ENODEV\n", -ENODEV, false, 0,
     "fail"},
    {"either_fail", SND_PCM_STREAM_PLAYBACK, "fail", "EIO", -EIO, false, 0, "fail"},
    {"capture_unplugged", SND_PCM_STREAM_CAPTURE, "capture.absent", "", -ENODEV, false, -ENODEV,
     "absent"},
    {"playback_unplugged", SND_PCM_STREAM_PLAYBACK, "absent", "", -ENODEV, false, -ENODEV,
     "absent"},
    {"capture_spared_by_playback_fail", SND_PCM_STREAM_CAPTURE, "playback.fail", "", 0, false, 0,
     nullptr},
    {"playback_spared_by_capture_xrun", SND_PCM_STREAM_PLAYBACK, "capture.xrun", "", 0, false, 0,
     nullptr},
};

class Fault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(Fault, DeliveredAtTheNextTransferAndRecoveredLikeTheService) {
    const FaultCase& c = GetParam();
    const std::string stream = streamName(c.stream);
    ControlDir control;
    control.set("speed", "8");
    Pcm pcm;
    ASSERT_EQ(pcm.open(kDevice, c.stream), 0);
    ASSERT_EQ(configureLikeService(pcm.get(), 32, 48000).hw_params, 0);
    std::vector<std::int32_t> block;
    // One good block first, so that the fault meets a stream already in use and not one fresh from
    // its configuration.
    ASSERT_EQ(transferBlock(pcm, block, 32), kBlock);

    // The file appears while the PCM is open, so the interface has to notice it without a reopen.
    control.set(c.file, c.contents);
    if (c.error == 0) {
        EXPECT_EQ(transferBlock(pcm, block, 32), kBlock);
        EXPECT_TRUE(control.exists(c.file)) << "left for the other stream";
        EXPECT_TRUE(control.events(stream, "fault").empty());
        return;
    }

    // Counts the fault events the log should hold at the end: 1 for an xrun, 2 for a "fail" file
    // (two transfers), 3 for an unplugged device (two transfers and the prepare between them).
    int delivered = 0;
    EXPECT_EQ(transferBlock(pcm, block, 32), c.error);
    ++delivered;
    if (c.one_shot) {
        EXPECT_FALSE(control.exists(c.file)) << "an xrun is delivered once";
        EXPECT_EQ(snd_pcm_state(pcm.get()), SND_PCM_STATE_XRUN);
    } else {
        EXPECT_TRUE(control.exists(c.file));
        // The service prepares after an error; the device is no better for it.
        EXPECT_EQ(snd_pcm_prepare(pcm.get()), c.prepare_error);
        // A prepare that fails logs a fault of its own, while one that succeeds logs none.
        if (c.prepare_error != 0) ++delivered;
        EXPECT_EQ(transferBlock(pcm, block, 32), c.error);
        ++delivered;
        // A lasting fault ends with its file. If the file stayed, the prepare or the transfer
        // below would fail again.
        control.remove(c.file);
    }
    EXPECT_EQ(snd_pcm_prepare(pcm.get()), 0);
    EXPECT_EQ(transferBlock(pcm, block, 32), kBlock);
    // The second block shows that the recovery lasts beyond the first transfer.
    EXPECT_EQ(transferBlock(pcm, block, 32), kBlock);

    const auto faults = control.events(stream, "fault");
    EXPECT_EQ(faults.size(), std::size_t(delivered));
    for (const auto& f : faults) {
        EXPECT_EQ(f.field("kind"), c.kind);
        // The event of a failed prepare is held to c.error too. That works because both errors are
        // -ENODEV in the rows where prepare fails.
        EXPECT_EQ(f.field("error"), errorName(c.error));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Fault, ::testing::ValuesIn(kFaultCases), CaseLabel());

// Both streams of the interface, opened and set up as the service sets them.
void openBothLikeService(Pcm& capture, Pcm& playback) {
    ASSERT_EQ(capture.open(kDevice, SND_PCM_STREAM_CAPTURE), 0);
    ASSERT_EQ(playback.open(kDevice, SND_PCM_STREAM_PLAYBACK), 0);
    configureLikeService(capture.get(), 32, 48000);
    configureLikeService(playback.get(), 32, 48000);
}

// A bare "xrun" file applies to either stream, but it is one xrun: whichever stream
// transfers first takes it.
TEST(Fault, BareXrunGoesToOneStreamOnly) {
    ControlDir control;
    control.set("speed", "8");
    Pcm capture, playback;
    ASSERT_NO_FATAL_FAILURE(openBothLikeService(capture, playback));
    std::vector<std::int32_t> block;
    ASSERT_EQ(transferBlock(capture, block, 32), kBlock);
    ASSERT_EQ(transferBlock(playback, block, 32), kBlock);

    control.set("xrun");
    EXPECT_EQ(transferBlock(playback, block, 32), -EPIPE);
    EXPECT_EQ(transferBlock(capture, block, 32), kBlock);
    EXPECT_EQ(control.events("playback", "fault").size(), 1u);
    EXPECT_TRUE(control.events("capture", "fault").empty());
}

// The capture pattern loses nothing to a fault: the frames after recovery follow the
// last frames before it.
TEST(Fault, CapturePatternGoesOnAfterRecovery) {
    ControlDir control;
    control.set("speed", "8");
    Pcm pcm;
    ASSERT_EQ(pcm.open(kDevice, SND_PCM_STREAM_CAPTURE), 0);
    configureLikeService(pcm.get(), 32, 48000);
    std::vector<std::int32_t> samples, block;
    // The ASSERT leaves just this lambda, not the test. A failed read then adds nothing to samples
    // and the test goes on.
    const auto readInto = [&] {
        ASSERT_EQ(transferBlock(pcm, block, 32), kBlock);
        samples.insert(samples.end(), block.begin(), block.end());
    };
    readInto();
    control.set("capture.xrun");
    // What a failed transfer leaves in block is not appended, so samples holds delivered frames
    // alone.
    EXPECT_EQ(transferBlock(pcm, block, 32), -EPIPE);
    snd_pcm_prepare(pcm.get());
    readInto();
    control.set("capture.fail");
    EXPECT_EQ(transferBlock(pcm, block, 32), -EIO);
    // Removed before the prepare, because the file would make the next read fail as well.
    control.remove("capture.fail");
    snd_pcm_prepare(pcm.get());
    readInto();
    // Three blocks with two faults between them must read as one unbroken pattern. A frame dropped
    // or repeated at either recovery would show here.
    EXPECT_TRUE(isPattern(samples, 32));
}

// An xrun storm: one xrun every 100 ms for 1 s from the moment the file is written, for
// each stream; recovered each time, the stream goes on, and after the storm it is quiet.
TEST(Fault, AnXrunStormHitsEachStreamOnceAnIntervalForItsTime) {
    ControlDir control;
    control.set("speed", "8");
    Pcm capture, playback;
    ASSERT_NO_FATAL_FAILURE(openBothLikeService(capture, playback));
    std::vector<std::int32_t> block;
    control.set("xrun_storm", "100 1000");
    const double start = monotonicSeconds();
    int xruns[2] = {0, 0};
    while (monotonicSeconds() < start + 1.5) {
        Pcm* both[] = {&capture, &playback};
        for (int i = 0; i < 2; ++i) {
            const long r = transferBlock(*both[i], block, 32);
            if (r == -EPIPE) {
                ++xruns[i];
                ASSERT_EQ(snd_pcm_prepare(both[i]->get()), 0);
            } else {
                ASSERT_EQ(r, kBlock);
            }
        }
    }
    for (int i = 0; i < 2; ++i) {
        // Nine are due; a loaded machine may let the streams miss some.
        EXPECT_LE(xruns[i], 9) << i;
        EXPECT_GE(xruns[i], 3) << i;
    }
    EXPECT_EQ(control.events("capture", "fault").size(), std::size_t(xruns[0]));
    for (const auto& f : control.events("playback", "fault")) {
        EXPECT_EQ(f.field("kind"), "xrun_storm");
        EXPECT_EQ(f.field("error"), "EPIPE");
    }
    EXPECT_TRUE(control.exists("xrun_storm")) << "left for the test to remove";
}

// An unplug of a given time: from the moment the file is written the device is gone
// (transfers, prepares and opens fail with -ENODEV), and then it is back by itself.
TEST(Fault, AnUnplugLastsItsTimeAndTheDeviceIsBack) {
    ControlDir control;
    control.set("speed", "8");
    Pcm pcm;
    ASSERT_EQ(pcm.open(kDevice, SND_PCM_STREAM_PLAYBACK), 0);
    configureLikeService(pcm.get(), 32, 48000);
    std::vector<std::int32_t> block;
    ASSERT_EQ(transferBlock(pcm, block, 32), kBlock);
    const double start = monotonicSeconds();
    control.set("playback.unplug", "400");
    EXPECT_EQ(transferBlock(pcm, block, 32), -ENODEV);
    Pcm other;
    EXPECT_EQ(other.open(kDevice, SND_PCM_STREAM_PLAYBACK), -ENODEV);
    while (snd_pcm_prepare(pcm.get()) != 0) {
        ASSERT_LT(monotonicSeconds(), start + 10) << "back by itself";
        ::usleep(10000);
    }
    EXPECT_GE(monotonicSeconds() - start, 0.39);
    EXPECT_EQ(transferBlock(pcm, block, 32), kBlock);
    const auto faults = control.events("playback", "fault");
    ASSERT_GE(faults.size(), 3u);
    for (const auto& f : faults) {
        EXPECT_EQ(f.field("kind"), "unplug");
        EXPECT_EQ(f.field("error"), "ENODEV");
    }
}

// The service's device seam recovers an xrun in place, and takes an unplugged device
// for gone.
TEST(Fault, TheServiceSeamRecoversAnXrunAndGivesUpOnAGoneDevice) {
    ControlDir control;
    control.set("speed", "8");
    for (const PcmStream stream : {PcmStream::Capture, PcmStream::Playback}) {
        const auto device = makeAlsaPcm();
        int channels = 32;
        unsigned rate = 48000;
        OutputCapture output;
        ASSERT_EQ(device->open(kDevice, stream, channels, rate, kServiceBufferFrames,
                               kServicePeriods, nullptr),
                  0);
        std::vector<std::int32_t> block(kServiceBlockFrames * 32);
        const auto transfer = [&] {
            return stream == PcmStream::Capture ? device->read(block.data(), kServiceBlockFrames)
                                                : device->write(block.data(), kServiceBlockFrames);
        };
        EXPECT_EQ(transfer(), kBlock);
        control.set("xrun");
        EXPECT_EQ(transfer(), -EPIPE);
        EXPECT_TRUE(device->recover(-EPIPE));
        EXPECT_EQ(transfer(), kBlock);
        EXPECT_EQ(transfer(), kBlock);
        control.set("absent");
        EXPECT_EQ(transfer(), -ENODEV);
        EXPECT_FALSE(device->recover(-ENODEV));
        control.remove("absent");
        control.set("fail", "EIO");
        EXPECT_EQ(transfer(), -EIO);
        EXPECT_FALSE(device->recover(-EIO));
        control.remove("fail");
        device->close();
    }
    EXPECT_EQ(control.events("capture", "start").size(), 2u)
        << "the first read starts the stream, the recovery starts it again";
}

}  // namespace
}  // namespace quorvel::test::vif
