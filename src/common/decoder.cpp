#include "common/decoder.h"

#include <mpg123.h>

#include <cstddef>

namespace quorvel {

void DecoderDeleter::operator()(mpg123_handle_struct* decoder) const {
    mpg123_delete(decoder);
}

DecoderHandle newQuietDecoder() {
    DecoderHandle decoder(mpg123_new(nullptr, nullptr));
    // ID3v2 tags are skipped unread: the decoder would otherwise take a whole
    // tag into memory, and a tag may claim up to 256 MiB.
    if (decoder)
        mpg123_param(decoder.get(), MPG123_ADD_FLAGS, MPG123_QUIET | MPG123_SKIP_ID3V2, 0.0);
    return decoder;
}

namespace {

// The only output format the decoder may choose: 16-bit stereo, at `rate` or,
// when it is 0, at any rate it knows.
void allowStereoAt(mpg123_handle_struct* decoder, long rate) {
    mpg123_format_none(decoder);
    if (rate != 0) {
        mpg123_format(decoder, rate, MPG123_STEREO, MPG123_ENC_SIGNED_16);
        return;
    }
    const long* rates = nullptr;
    std::size_t count = 0;
    mpg123_rates(&rates, &count);
    for (std::size_t i = 0; i < count; ++i)
        mpg123_format(decoder, rates[i], MPG123_STEREO, MPG123_ENC_SIGNED_16);
}

}  // namespace

bool DecoderFile::open(mpg123_handle_struct* decoder, UniqueFd fd) {
    close();
    // As mpg123_open would: the decoder's stream ends first, and a file that
    // cannot be opened is its "file access" error.
    mpg123_close(decoder);
    if (!fd) {
        error_ = mpg123_plain_strerror(MPG123_BAD_FILE);
        return false;
    }
    allowStereoAt(decoder, 0);
    if (mpg123_open_fd(decoder, fd.get()) != MPG123_OK) {
        error_ = mpg123_strerror(decoder);
        return false;
    }
    // The first frame sets the rate (its new-format notice is kept for the
    // first decode); from then on that rate only.
    long rate = 0;
    if (mpg123_getformat2(decoder, &rate, nullptr, nullptr, 0) == MPG123_OK && rate > 0)
        allowStereoAt(decoder, rate);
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
