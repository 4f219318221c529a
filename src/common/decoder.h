#pragma once

#include <memory>

#include "common/handles.h"

struct mpg123_handle_struct;

namespace quorvel {

// An MP3 decoder handle (mpg123), deleted with its owner: the file player's and
// the status reply's, one each.
struct DecoderDeleter {
    void operator()(mpg123_handle_struct* decoder) const;
};
using DecoderHandle = std::unique_ptr<mpg123_handle_struct, DecoderDeleter>;

// A new handle that prints nothing itself and skips ID3v2 tags without
// reading them, or null (mpg123_init must have run).
DecoderHandle newQuietDecoder();

// The file a decoder reads. The service opens it itself (close-on-exec, and
// only a regular file on the stick) and hands the descriptor over; the decoder
// would open it inheritable, and open anything.
//
// The decoder delivers 16-bit stereo at the file's rate: a mono file comes
// out on both sides, and a later change of rate or of channel count within the
// file is converted by the decoder, so its output keeps the format it began with.
class DecoderFile {
  public:
    DecoderFile() = default;
    ~DecoderFile() { close(); }
    DecoderFile(const DecoderFile&) = delete;
    DecoderFile& operator=(const DecoderFile&) = delete;

    // Opens the file fd for decoder (which must outlive the open file). False
    // when fd is invalid (the file could not be opened) or the decoder refuses
    // it; error() then says why in the decoder's words.
    bool open(mpg123_handle_struct* decoder, UniqueFd fd);
    // Ends the decoder's stream and closes the file; nothing when none is open.
    void close();

    const char* error() const { return error_; }

  private:
    mpg123_handle_struct* decoder_ = nullptr;
    UniqueFd fd_;
    const char* error_ = "";
};

}  // namespace quorvel
