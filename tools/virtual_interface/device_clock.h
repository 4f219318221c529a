#pragma once

// The buffer of one stream of the virtual interface as time passes: where the device is
// (hardware position) against where the application is (application position).
//
// While running, the device moves `rate * speed` frames per second of CLOCK_MONOTONIC time
// from the moment it was started. It never runs past what the buffer allows: a capture
// device holds while its buffer is full, a playback device while its buffer is empty, and
// then resumes from the moment the application makes room again. So the interface has no
// xruns of its own; the ones the tests want are delivered on demand. A slow client, a
// sanitizer build or a loaded machine changes nothing but the timing.
//
// The hardware position moves in whole periods, as on a card that reports its position at
// each period interrupt. This is what makes a blocking read or write sleep: libasound's
// read and write loops for I/O plugins wait only while nothing at all is available, so a
// position that crept forward frame by frame would have them transfer a few frames at a
// time, spinning. Only the limit (buffer full, buffer drained) is met exactly, so a drain
// ends on the last frame.
//
// Positions are counted from the last prepare and never wrap. Times are nanoseconds.

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace quorvel::vif {

enum class Direction { Capture, Playback };

class DeviceClock {
  public:
    // A wake-up this much after the exact moment keeps rounding from waking a poller a
    // hair before the frame it waits for is there.
    static constexpr std::int64_t kDeadlineMarginNs = 1000;

    DeviceClock(Direction direction, std::uint64_t buffer_frames, std::uint64_t period_frames,
                double frames_per_second)
        : direction_(direction),
          buffer_(std::max<std::uint64_t>(buffer_frames, 1)),
          period_(std::clamp<std::uint64_t>(period_frames, 1, buffer_)),
          ns_per_frame_(1e9 / std::max(frames_per_second, 1.0)) {}

    void prepare() {
        hw_ = 0;
        appl_ = 0;
        running_ = false;
    }

    void start(std::int64_t now_ns) {
        origin_ns_ = now_ns - static_cast<std::int64_t>(
                                  std::llround(static_cast<double>(hw_) * ns_per_frame_));
        running_ = true;
    }

    void stop(std::int64_t now_ns) {
        advance(now_ns);
        running_ = false;
    }

    // Brings the hardware position up to `now_ns`.
    void advance(std::int64_t now_ns) {
        if (!running_) return;
        const std::uint64_t limit = this->limit();
        const double elapsed = static_cast<double>(now_ns - origin_ns_);
        const double at = elapsed > 0 ? std::floor(elapsed / ns_per_frame_) : 0.0;
        if (at >= static_cast<double>(limit)) {
            // Held at the limit: the device stands still from here on, so it restarts
            // counting from now once the application moves.
            hw_ = std::max(hw_, limit);
            origin_ns_ = now_ns - static_cast<std::int64_t>(
                                      std::llround(static_cast<double>(hw_) * ns_per_frame_));
        } else {
            const auto frames = static_cast<std::uint64_t>(at);
            hw_ = std::max(hw_, frames - frames % period_);
        }
    }

    // The application moved `frames` (read them from or wrote them into the buffer).
    void transferred(std::uint64_t frames) { appl_ += frames; }

    // Frames the application may transfer now, 0..buffer.
    std::uint64_t avail() const {
        if (direction_ == Direction::Capture)
            return hw_ > appl_ ? std::min(hw_ - appl_, buffer_) : 0;
        const std::uint64_t queued = appl_ > hw_ ? appl_ - hw_ : 0;
        return queued >= buffer_ ? 0 : buffer_ - queued;
    }

    // The moment `avail()` reaches `frames`, or -1 when the device, as it stands, never
    // gets there (stopped). A moment in the past means now.
    std::int64_t deadline(std::uint64_t frames) const {
        frames = std::min(frames, buffer_);
        if (avail() >= frames) return 0;
        if (!running_) return -1;
        // The hardware position at which avail() == frames, then the running position at
        // which the device shows it: the next period boundary, or the limit if nearer.
        const std::uint64_t target =
            direction_ == Direction::Capture ? appl_ + frames : appl_ + frames - buffer_;
        const std::uint64_t shown = std::min((target + period_ - 1) / period_ * period_, limit());
        return origin_ns_ +
               static_cast<std::int64_t>(std::ceil(static_cast<double>(shown) * ns_per_frame_)) +
               kDeadlineMarginNs;
    }

    std::uint64_t hw() const { return hw_; }
    std::uint64_t appl() const { return appl_; }
    std::uint64_t buffer() const { return buffer_; }
    std::uint64_t period() const { return period_; }
    bool running() const { return running_; }

  private:
    // How far the device may go: a full buffer (capture), an empty one (playback).
    std::uint64_t limit() const {
        return direction_ == Direction::Capture ? appl_ + buffer_ : appl_;
    }

    Direction direction_;
    std::uint64_t buffer_;
    std::uint64_t period_;
    double ns_per_frame_;
    std::uint64_t hw_ = 0;
    std::uint64_t appl_ = 0;
    std::int64_t origin_ns_ = 0;
    bool running_ = false;
};

}  // namespace quorvel::vif
