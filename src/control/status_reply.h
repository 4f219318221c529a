#pragma once

#include <cstdint>

#include "common/context.h"

namespace quorvel {

// Encodes one stored peak into its status byte: the top 8 bits of a peak above
// 255, 0 for 5..255, 255 for 4 or less.
std::uint8_t encodeMeter(std::int16_t peak);

// Builds the 512-byte status reply. Besides encoding the state it reads the
// update FIFO (state.fd_fifo), and asks the length probe (LengthProbe) for the
// length of the media list entry the next reply carries while that entry has
// none yet.
class StatusReply {
  public:
    explicit StatusReply(const Context& ctx);

    // Writes the reply's bytes into buf (kStatusBytes); the bytes it does not
    // own are left as they are.
    void build(std::uint8_t* buf);
    // Writes into a copy of a built reply the fields only the local status
    // port's clients get, where the app's reply carries unwritten bytes.
    void addLocalFields(std::uint8_t* buf) const;

    int updatestate() const { return updatestate_; }

  private:
    void readUpdateFifo();

    Context ctx_;
    int updatestate_ = 0;
};

}  // namespace quorvel
