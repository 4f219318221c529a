#pragma once

#include <cstdint>

#include "common/context.h"
#include "common/decoder.h"

namespace quorvel {

// Encodes one stored peak into its status byte: the top 8 bits of a peak above
// 255, 0 for 5..255, 255 for 4 or less.
std::uint8_t encodeMeter(std::int16_t peak);

// Builds the 512-byte status reply. Besides encoding the state it reads the
// update FIFO (state.fd_fifo) and measures the length of at most one media list
// entry per reply, with a decoder handle of its own.
class StatusReply {
  public:
    // mpg123_init must have run.
    explicit StatusReply(const Context& ctx);

    // Writes the reply's bytes into buf (kStatusBytes); the bytes it does not
    // own are left as they are.
    void build(std::uint8_t* buf);

    int updatestate() const { return updatestate_; }

  private:
    void readUpdateFifo();
    void probeLength(int entry);

    Context ctx_;
    DecoderHandle mpghandle_;
    int updatestate_ = 0;
};

}  // namespace quorvel
