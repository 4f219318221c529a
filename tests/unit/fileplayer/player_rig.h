#pragma once

#include <mpg123.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fileplayer/file_player.h"
#include "support/fixture.h"
#include "support/temp_dir.h"

namespace quorvel::test {

// mpg123_init once per test binary, as start-up does for the service.
class Mpg123Environment : public ::testing::Environment {
  public:
    void SetUp() override { mpg123_init(); }
};

// What the playback engine provides a file player: a fresh engine state at
// 48 kHz with a play ring of `channels` channels allocated here, mp3run at 1,
// and a media root of its own. Standard output is captured throughout.
class PlayerRig {
  public:
    explicit PlayerRig(int channels = 8) {
        ::testing::internal::CaptureStdout();
        EngineState& s = svc.state;
        svc.settings.media_root = media.path();
        s.actualRate = 48000;
        s.play_geometry = DeviceGeometry::of(channels);
        s.playbuffer.allocate(static_cast<std::size_t>(kRingBlocks) * blockBytes());
        s.mp3run = 1;
    }
    virtual ~PlayerRig() { keep(::testing::internal::GetCapturedStdout()); }

    EngineState& s() { return svc.state; }
    int blockBytes() const { return static_cast<int>(svc.state.play_geometry.load().block_bytes); }
    std::string file(const std::string& name) const { return media.file(name); }

    // The sample of one channel in frame k of ring block b.
    std::int32_t sample(int b, int k, int channel) {
        std::int32_t v;
        const std::size_t off = static_cast<std::size_t>(b) * blockBytes() +
                                4 * static_cast<std::size_t>(s().playchannels() * k + channel);
        std::memcpy(&v, s().playbuffer.get() + off, 4);
        return v;
    }
    std::vector<std::int32_t> channelOf(int b, int channel) {
        std::vector<std::int32_t> out(kBlockFrames);
        for (int k = 0; k < kBlockFrames; ++k) out[k] = sample(b, k, channel);
        return out;
    }
    // True when every channel but the two given carries silence in block b.
    bool silentElsewhere(int b, int left, int right) {
        for (int c = 0; c < s().playchannels(); ++c) {
            if (c == left || c == right) continue;
            for (int k = 0; k < kBlockFrames; ++k)
                if (sample(b, k, c) != 0) return false;
        }
        return true;
    }

    // Standard output since the last call.
    std::string output() {
        std::string out = ::testing::internal::GetCapturedStdout();
        ::testing::internal::CaptureStdout();
        return keep(out);
    }
    // Failure messages go to standard output too: shown on standard error once failed.
    static const std::string& keep(const std::string& out) {
        if (::testing::Test::HasFailure()) std::fputs(out.c_str(), stderr);
        return out;
    }

    Service svc;
    TempDir media;
};

// A file player thread driven block by block, the test standing in for the
// engine: it posts one request whenever the player has none left, as the
// engine does with a full ring.
class ThreadRig : public PlayerRig {
  public:
    using PlayerRig::PlayerRig;

    void start() { fp = std::make_unique<FilePlayer>(svc.ctx); }
    // Starts the thread and runs the two blocks after which the root is listed.
    void startListed() {
        start();
        blocks(2);
    }

    // One block iteration, beginning a new outer pass first when the last
    // block changed the mode code.
    void block() {
        beginPassIfDue();
        if (s().mp3playrequest.value() == 0) s().mp3playrequest.post();
        fp->blockStep();
    }
    // The block iterations the engine's requests allow without waiting.
    void blocksRequested() {
        for (;;) {
            beginPassIfDue();
            if (s().mp3playrequest.value() == 0) return;
            fp->blockStep();
        }
    }
    void blocks(int n) {
        for (int i = 0; i < n; ++i) block();
    }
    // The ring block the last block iteration produced.
    int lastBlock() const { return (fp->bn() + kRingBlocks - 1) % kRingBlocks; }

    std::unique_ptr<FilePlayer> fp;

  private:
    void beginPassIfDue() {
        if (!in_pass_) {
            fp->beginPass();
            in_pass_ = true;
        } else if (!fp->inBlockLoop()) {
            fp->endPass();
            fp->beginPass();
        }
    }

    bool in_pass_ = false;
};

// The playback engine's part of the ring, one block at a time: it says it is
// at block E, plays it if flagged (keeping what the channels watched carried),
// clears the flag and, unless the ring stalls, advances and posts a request;
// then the player takes what it was given. It must drive the thread from its start, so that the two
// agree on the position as the real engine and player do.
class EngineSim {
  public:
    EngineSim(ThreadRig& rig, int channel) : EngineSim(rig, std::vector<int>{channel}) {}
    // Keeps what each of channels carried, in heard (played: the first).
    EngineSim(ThreadRig& rig, std::vector<int> channels)
        : rig_(rig), channel_(channels.front()), channels_(std::move(channels)) {
        heard.resize(channels_.size());
    }

    void block() {
        EngineState& s = rig_.s();
        s.play_block.store(e_);
        const bool flagged = s.playbufferOK[e_].load() == 1;
        for (int k = 0; k < kBlockFrames; ++k)
            played.push_back(flagged ? rig_.sample(e_, k, channel_) : 0);
        for (std::size_t i = 0; i < channels_.size(); ++i)
            for (int k = 0; k < kBlockFrames; ++k)
                heard[i].push_back(flagged ? rig_.sample(e_, k, channels_[i]) : 0);
        s.playbufferOK[e_].store(0);
        if (s.mp3playrequest.value() <= 126 && s.cuemode.load() <= 2) {
            s.mp3playrequest.post();
            e_ = (e_ + 1) % kRingBlocks;
        }
        rig_.blocksRequested();
    }
    void blocks(int n) {
        for (int i = 0; i < n; ++i) block();
    }

    // Every frame written to the device, on the (first) channel watched.
    std::vector<std::int32_t> played;
    std::vector<std::vector<std::int32_t>> heard;

  private:
    ThreadRig& rig_;
    int channel_;
    std::vector<int> channels_;
    int e_ = 0;
};

}  // namespace quorvel::test
