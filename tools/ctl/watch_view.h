#pragma once

#include <string>

#include "protocol/media_list.h"
#include "protocol/protocol.h"

namespace quorvel::ctl {

struct WatchInfo {
    std::string service;  // "host:port"
    int width = 80;
    int height = 40;
    // Seconds since the last reply, when it is overdue; 0 while replies arrive.
    int silent_seconds = 0;
    // How long the free space has read 0 (-1: it does not), which tells a
    // disk not measured yet from a full one.
    int zero_space_seconds = -1;
    // The year the board's clock says (0: not known), and the year this
    // program was built: a clock before it has not been set.
    int board_year = 0;
    int build_year = 0;
};

// Rows of each meter bank; each row holds eight steps of 1 dB. A terminal
// too small for them (80x24) gets the compact view: three rows of 2 dB steps.
constexpr int kMeterRows = 6;
constexpr int kMeterSteps = kMeterRows * 8;
constexpr int kCompactMeterRows = 3;

// The peaks of the last kPeakHoldS seconds and the meters that reached full
// scale in the last kClipHoldS seconds, over the statuses seen.
class MeterHold {
  public:
    static constexpr double kPeakHoldS = 2.0;
    static constexpr double kClipHoldS = 3.0;

    // now_s: any steady clock in seconds.
    void update(const protocol::Status& s, double now_s);
    // bank 0: inputs, 1: outputs.
    int peakSteps(int bank, int channel) const { return held_[bank][channel].peak; }
    bool clipped(int bank, int channel) const {
        const Held& h = held_[bank][channel];
        return h.clip_seen && now_s_ - h.clip_at <= kClipHoldS;
    }

  private:
    struct Held {
        bool seen = false;
        int peak = 0;
        double peak_at = 0;
        bool clip_seen = false;
        double clip_at = 0;
    };
    Held held_[2][protocol::kMeterCount];
    double now_s_ = 0;
};

// How many of the kMeterSteps steps of a bar a meter byte fills.
int meterSteps(std::uint8_t meter);

// The live view of one status as text lines (UTF-8 block characters, no
// terminal control sequences), at most info.height lines of info.width columns.
std::string renderWatch(const protocol::Status& s, const protocol::MediaList& list,
                        const WatchInfo& info, const MeterHold& hold);

// What draws a rendered view over the last one on a terminal: from the top
// left, each line cleared to its end, the rest below cleared, and no line end
// after the last line (on the bottom row it would scroll the view).
std::string screenFrame(const std::string& frame);

// The same status as one plain line, for output that is not a terminal.
std::string renderPlainLine(const protocol::Status& s, const WatchInfo& info);

// The year in a recording's name ("track_2024-..."), or 0.
int yearOfRecording(const std::string& name);

}  // namespace quorvel::ctl
