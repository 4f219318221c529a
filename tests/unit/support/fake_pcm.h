#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/pcm_device.h"

namespace quorvel::test {

// The scripted audio interface behind the device seam. The engines own the
// FakePcm; the test keeps the shared FakePcmScript to script what the next
// calls return and to read what happened. Nothing blocks: tests drive the
// engines' step functions one block at a time.
struct FakePcmScript {
    std::mutex mu;

    // Results of the next opens (0 or a negative error); an empty queue opens.
    std::deque<int> open_results;
    // Granted values; a granted channel count of 0 grants what was asked.
    int grant_channels = 0;
    unsigned grant_rate = 48000;
    unsigned grant_periods = 4;

    // Results of the next reads or writes (frames, or a negative error); an
    // empty queue transfers every frame asked for. A short read delivers that
    // many frames.
    std::deque<long> transfer_results;
    // Results of the next recoveries; an empty queue recovers an xrun or a
    // suspend and gives up on a device that is gone (-ENODEV, -EIO).
    std::deque<bool> recover_results;
    // Each read and write takes this long, as a device that paces its client
    // would (for tests that run the engines on their own threads).
    unsigned transfer_delay_us = 0;

    // Fills captured frames: (buffer, frames, channels, index of the read).
    std::function<void(std::int32_t*, unsigned long, int, long)> capture;
    // What every write handed the device, as the bytes it took (frames × channels ×
    // 4): nothing of a failed write, the first frames of a short one.
    std::vector<std::vector<std::uint8_t>> written;
    bool keep_written = true;

    // What the engine did, one entry per call: "open capture 32 4800" (channels
    // and rate asked for), "read 2048", "write 2048", "prepare", "recover -32",
    // "close".
    std::vector<std::string> calls;
    int channels = 0;  // granted at the last open

    std::vector<std::string> takeCalls();
};

class FakePcm final : public PcmDevice {
  public:
    explicit FakePcm(std::shared_ptr<FakePcmScript> script) : script_(std::move(script)) {}

    int open(const std::string& name, PcmStream stream, int& channels, unsigned& rate,
             unsigned long buffer_frames, unsigned period_count, unsigned* periods) override;
    long read(void* buf, unsigned long frames) override;
    long write(const void* buf, unsigned long frames) override;
    int prepare() override;
    bool recover(int err) override;
    void close() override;

  private:
    std::shared_ptr<FakePcmScript> script_;
    long reads_ = 0;
};

// A device factory for Seams::make_pcm that hands out FakePcms on script.
std::function<std::unique_ptr<PcmDevice>()> fakePcmFactory(
    const std::shared_ptr<FakePcmScript>& script);

}  // namespace quorvel::test
