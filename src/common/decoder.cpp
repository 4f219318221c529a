#include "common/decoder.h"

#include <fcntl.h>
#include <mpg123.h>

namespace quorvel {

void DecoderDeleter::operator()(mpg123_handle_struct* decoder) const {
    mpg123_delete(decoder);
}

DecoderHandle newQuietDecoder() {
    DecoderHandle decoder(mpg123_new(nullptr, nullptr));
    if (decoder) mpg123_param(decoder.get(), MPG123_ADD_FLAGS, MPG123_QUIET, 0.0);
    return decoder;
}

bool DecoderFile::open(mpg123_handle_struct* decoder, const char* path) {
    close();
    // As mpg123_open would: the decoder's stream ends first, and a file that
    // cannot be opened is its "file access" error.
    mpg123_close(decoder);
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        error_ = mpg123_plain_strerror(MPG123_BAD_FILE);
        return false;
    }
    if (mpg123_open_fd(decoder, fd.get()) != MPG123_OK) {
        error_ = mpg123_strerror(decoder);
        return false;
    }
    decoder_ = decoder;
    fd_ = std::move(fd);
    return true;
}

void DecoderFile::close() {
    // The decoder does not close a descriptor it was handed.
    if (decoder_ != nullptr) mpg123_close(decoder_);
    decoder_ = nullptr;
    fd_.reset();
}

}  // namespace quorvel
