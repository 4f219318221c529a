#include "fileplayer/stereo_player.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstring>
#include <new>

#include "common/media_file.h"
#include "common/play_ring.h"
#include "common/widen_kernel.h"
#include "protocol/journal.h"
#include "protocol/little_endian.h"
#include "protocol/wav.h"
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include "common/simd.h"
#if defined(QUORVEL_HAVE_VECTORS)
// The 16-bit conversion four frames at a time (SSE2 on x86-64, the compiler's
// vectors elsewhere).
#define QUORVEL_STEREO_VECTORS 1
#endif

namespace quorvel {

int read24(int myplayfile, std::uint8_t* myaudio, int mybytes, std::uint8_t* scratch) {
    const int packed = mybytes * 3 / 4;
    const ssize_t r = ::read(myplayfile, scratch, static_cast<std::size_t>(packed));
    if (r < 0) return static_cast<int>(r);
    // Only whole samples that were read become words: a short last read leaves
    // nothing of an earlier piece behind as if it were audio. Each packed
    // sample goes to the top 24 bits of its word, as the multitrack player
    // widens track samples into the ring.
    const std::uint8_t* const packed_samples[1] = {scratch};
    widen24To32Channels(packed_samples, 1, static_cast<std::size_t>(r) / 3, myaudio, 4);
    return static_cast<int>(r) * 4 / 3;
}

#if defined(__SSE2__)
namespace {

constexpr int kGroupChannels = 4;  // one 16-byte store
constexpr int kLineGroups = 4;     // in a 64-byte cache line
constexpr int kMaxGroups = kMaxChannels / kGroupChannels;

// What routeStreaming() writes in every frame: the groups of four channels
// that carry an output (at most two), with the lanes each takes from the left
// and from the right sample, and the groups of silence.
struct FrameLayout {
    int outputs = 0;
    int output_groups[2] = {};
    __m128i left_lanes[2] = {}, right_lanes[2] = {};
    int zeros = 0;
    int zero_groups[kMaxGroups] = {};
};

template <int Outputs>
void streamFrames(const std::int32_t* stereo, std::uint8_t* block, std::size_t frame_bytes,
                  const FrameLayout& layout) {
    const __m128i zero = _mm_setzero_si128();
    for (int k = 0; k < kBlockFrames; ++k) {
        auto* frame = reinterpret_cast<__m128i*>(block + frame_bytes * static_cast<std::size_t>(k));
        for (int i = 0; i < layout.zeros; ++i)
            _mm_stream_si128(frame + layout.zero_groups[i], zero);
        if constexpr (Outputs > 0) {
            // The frame's left and right sample, each in every lane.
            const __m128i pair = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(stereo + 2 * k));
            const __m128i l = _mm_shuffle_epi32(pair, 0x00);
            const __m128i r = _mm_shuffle_epi32(pair, 0x55);
            for (int o = 0; o < Outputs; ++o)
                _mm_stream_si128(frame + layout.output_groups[o],
                                 _mm_or_si128(_mm_and_si128(l, layout.left_lanes[o]),
                                              _mm_and_si128(r, layout.right_lanes[o])));
        }
    }
}

}  // namespace

// Whole frames with streaming stores: the engine sends the block long after it
// is written, so its lines need not be fetched into the cache first (half the
// memory traffic of plain stores). Frames of whole groups of four channels on a
// 16-byte boundary only; false leaves the block to the portable form. A block
// silent elsewhere whose frames are whole cache lines gets only the lines that
// carry an output, each written whole, so no line is fetched either: for 32
// channels on channels 0 to 15 (or 16 to 31), half the frame.
static bool routeStreaming(const std::int32_t* stereo, std::uint8_t* block, int channels, int left,
                           int right, bool silent_elsewhere) {
    if (stereo == nullptr || channels % kGroupChannels != 0 ||
        reinterpret_cast<std::uintptr_t>(block) % 16 != 0)
        return false;
    const int groups = channels / kGroupChannels;
    const bool to_left = left >= 0 && left < channels;
    const bool to_right = right >= 0 && right < channels && right != left;
    const int left_group = to_left ? left / kGroupChannels : -1;
    const int right_group = to_right ? right / kGroupChannels : -1;
    const bool lines_only = silent_elsewhere && groups % kLineGroups == 0 &&
                            reinterpret_cast<std::uintptr_t>(block) % 64 == 0;
    const int left_line = to_left ? left_group / kLineGroups : -1;
    const int right_line = to_right ? right_group / kLineGroups : -1;
    auto lane = [](bool used, int channel) {
        alignas(16) std::int32_t mask[kGroupChannels] = {};
        if (used) mask[channel % kGroupChannels] = -1;
        return _mm_load_si128(reinterpret_cast<const __m128i*>(mask));
    };
    // Locals throughout: the stores into the block may alias anything, and
    // the layout would otherwise be read again every frame.
    FrameLayout layout;
    for (int g = 0; g < groups; ++g) {
        const int line = g / kLineGroups;
        if (lines_only && line != left_line && line != right_line) continue;
        if (g == left_group || g == right_group) {
            const int o = layout.outputs++;
            layout.output_groups[o] = g;
            layout.left_lanes[o] = lane(g == left_group, left);
            layout.right_lanes[o] = lane(g == right_group, right);
        } else {
            layout.zero_groups[layout.zeros++] = g;
        }
    }
    const std::size_t frame_bytes = 4 * static_cast<std::size_t>(channels);
    if (layout.outputs == 2)
        streamFrames<2>(stereo, block, frame_bytes, layout);
    else if (layout.outputs == 1)
        streamFrames<1>(stereo, block, frame_bytes, layout);
    else
        streamFrames<0>(stereo, block, frame_bytes, layout);
    // Streaming stores are not ordered with later ones: the block is whole
    // before its flag is raised.
    _mm_sfence();
    return true;
}
#endif

void routeBlock(const std::int32_t* stereo, std::uint8_t* block, int channels, int left, int right,
                bool silent_elsewhere) {
    if (channels <= 0) return;
    // Without a stereo buffer the outputs become silence too.
    if (stereo == nullptr) silent_elsewhere = false;
#if defined(__SSE2__)
    if (routeStreaming(stereo, block, channels, left, right, silent_elsewhere)) return;
#endif
    const auto frame_bytes = static_cast<std::size_t>(channels) * 4;
    // Silence everywhere in one sweep (unless it is there already), then the
    // two outputs: the same block as the plain loop, with two stores a frame
    // in place of one per channel.
    if (!silent_elsewhere) std::memset(block, 0, frame_bytes * kBlockFrames);
    if (stereo == nullptr) return;
    const bool to_left = left >= 0 && left < channels;
    const bool to_right = right >= 0 && right < channels && right != left;
    for (int k = 0; k < kBlockFrames; ++k) {
        std::uint8_t* frame = block + frame_bytes * static_cast<std::size_t>(k);
        if (to_left) std::memcpy(frame + 4 * left, stereo + 2 * k, 4);
        if (to_right) std::memcpy(frame + 4 * right, stereo + 2 * k + 1, 4);
    }
}

PlayerBuffers PlayerBuffers::allocate() {
    PlayerBuffers b;
    b.stereo.reset(new (std::nothrow) std::int32_t[kStereoWords]());
    b.audio.reset(new (std::nothrow) std::uint8_t[kWavBufferBytes]());
    b.scratch.reset(new (std::nothrow) std::uint8_t[kWavPackedBytes]());
    return b;
}

StereoPlayer::StereoPlayer(const Context& ctx, mpg123_handle* mpghandle, PlayerBuffers buffers)
    : s_(ctx.state),
      media_root_(ctx.settings.media_root),
      mpghandle_(mpghandle),
      buffers_(std::move(buffers)) {}

StereoPlayer::~StereoPlayer() = default;

void StereoPlayer::newPass() {
    filetype_ = kNone;
    file_length_ = 0;
    audio_end_ = -1;
    oldleftsample_ = 0;
    oldrightsample_ = 0;
}

int StereoPlayer::preRoll(int bn) {
    Semaphore& request = s_.mp3playrequest;
    const int s = request.value();
    bn = (bn + s % kRingBlocks) % kRingBlocks;
    for (int i = s; i < kRingBlocks; ++i) request.post();
    // The blocks passed before the file's first one may still be flagged with
    // what the multitrack player left ahead of the engine when it stopped:
    // they go out as silence, not as a few stale blocks in front of the file.
    for (int i = 0; i < kPreRollPassed; ++i) {
        s_.playbufferOK[bn].store(0);
        bn = (bn + 1) % kRingBlocks;
        request.wait();
    }
    return bn;
}

void StereoPlayer::open(const char* filename, int entry) {
    // A countdown left from the previous file must not end this one.
    endcounter_ = -1;
    audio_end_ = -1;
    // Since the last file the other producer may have filled the ring.
    routed_.fill(Routing{});
    routing_ = Routing{};
    resolution_ = 16;
    mp3rate_ = 0;
    const std::size_t length = std::strlen(filename);
    const char kind = length >= 3 ? filename[length - 3] : '\0';
    // Without its buffers the player cannot produce anything: the open fails.
    if (buffers_.complete()) {
        if (kind == 'w') openWav(filename, entry);
        if (kind == 'm') openMp3(filename);
    }
    if (filetype_ == kNone) s_.playmode.store(kPlayAdvance);
    setUpRate();
}

void StereoPlayer::openWav(const char* filename, int entry) {
    say(Priority::kInfo, "Open wav: %s\n", filename);
    wav_file_ = openMediaFile(media_root_, filename);
    WavReading wav;
    if (wav_file_) wav = readWavStream(wav_file_.get());
    // A file that is not there, is no regular file on the stick, or holds no
    // format this player can play is not played.
    if (!wav.ok()) {
        wav_file_.reset();
        say(Priority::kWarning, "mp3playfile %d open error\n", entry);
        return;
    }
    const int fd = wav_file_.get();
    filetype_ = kWav;
    audio_ = buffers_.audio.get();
    bytes_ = kWavBufferBytes;
    mp3rate_ = wav.stream.format.rate;
    resolution_ = wav.stream.format.bits;
    wav_channels_ = wav.stream.format.channels;
    wav_left_ = wav.stream.data_bytes;
    ::lseek(fd, static_cast<off_t>(wav.stream.data_at), SEEK_SET);
    say(Priority::kDebug, "Sample rate wav: %u\n", mp3rate_);
    say(Priority::kDebug, "Resolution %d bit\n", resolution_);
    if (resolution_ == 24) say(Priority::kDebug, "read24\n");
    const int r = readWavPiece();
    if (r <= 0) {
        // Nothing to play: the input has already run out.
        s_.playmode.store(kPlayAdvance);
        bytes_ = 0;
        endcounter_ = kEndCountdown;
        return;
    }
    setValidBytes(static_cast<std::size_t>(r));
}

int StereoPlayer::readWavPiece() {
    // A piece is the frames that fill the input buffer as stereo words: 3072
    // of 16 bits, 1536 of 24; a mono file reads half the bytes for as many.
    const bool wide = resolution_ == 24;
    const int sample_bytes = wide ? 3 : 2;
    const int piece_frames = wide ? kWavBufferBytes / 8 : kWavBufferBytes / 4;
    const auto want = static_cast<int>(std::min<std::uint64_t>(
        static_cast<std::uint64_t>(piece_frames) * sample_bytes * wav_channels_, wav_left_));
    if (want == 0) return 0;
    const int fd = wav_file_.get();
    std::uint8_t* audio = buffers_.audio.get();
    int got = wide ? read24(fd, audio, want / 3 * 4, buffers_.scratch.get())
                   : static_cast<int>(::read(fd, audio, static_cast<std::size_t>(want)));
    if (got <= 0) return got;
    wav_left_ -= static_cast<std::uint64_t>(wide ? got / 4 * 3 : got);
    if (wav_channels_ == 1) {
        // Each sample becomes a frame of two, from the last one back, so that
        // none is overwritten before it is copied.
        const int word = wide ? 4 : 2;
        const int samples = got / word;
        for (int k = samples - 1; k >= 0; --k) {
            std::uint8_t sample[4];
            std::memcpy(sample, audio + k * word, static_cast<std::size_t>(word));
            std::memcpy(audio + 2 * k * word, sample, static_cast<std::size_t>(word));
            std::memcpy(audio + (2 * k + 1) * word, sample, static_cast<std::size_t>(word));
        }
        got = 2 * samples * word;
    }
    return got;
}

void StereoPlayer::openMp3(const char* filename) {
    say(Priority::kInfo, "Open mp3: %s\n", filename);
    if (mpghandle_ == nullptr ||
        !mp3_file_.open(mpghandle_, openMediaFile(media_root_, filename))) {
        say(Priority::kWarning, "Cannot open %s: %s\n", filename,
            mpghandle_ != nullptr ? mp3_file_.error() : "no decoder");
        s_.playmode.store(kPlayAdvance);
        return;
    }
    filetype_ = kMp3;
    long rate = 0;
    int channels = 0;
    int encoding = 0;
    // Reading the format must not swallow the new-format notice: the first
    // decode below is the one that takes it, and delivers no samples.
    mpg123_getformat2(mpghandle_, &rate, &channels, &encoding, 0);
    mp3rate_ = rate > 0 ? static_cast<std::uint32_t>(rate) : 0;
    unsigned char* out = nullptr;
    std::size_t n = 0;
    off_t frame = 0;
    if (mpg123_decode_frame(mpghandle_, &frame, &out, &n) != MPG123_NEW_FORMAT)
        say(Priority::kWarning, "unable to decode first frame\n");
    // Either way the first fill decodes afresh.
    audio_ = out;
    bytes_ = 0;
}

void StereoPlayer::setUpRate() {
    const std::uint32_t rate = s_.actualRate.load();
    if (mp3rate_ > rate) {
        convert_factor_ = static_cast<float>(rate) / static_cast<float>(mp3rate_);
        highrate_ = 1;
        say(Priority::kDebug, "highrate\n");
    } else {
        convert_factor_ = static_cast<float>(mp3rate_) / static_cast<float>(rate);
        highrate_ = 0;
        say(Priority::kDebug, "lowrate\n");
    }
    convert_factor_ -= 1.0f;
    buf_counter_ = 0;
    convert_counter_ = 0.0f;
    stereo_counter_ = 0;
}

void StereoPlayer::setValidBytes(std::size_t n) {
    const std::size_t frame = (filetype_ == kWav && resolution_ == 24) ? 8 : 4;
    bytes_ = n - n % frame;
}

bool StereoPlayer::refill() {
    buf_counter_ = 0;
    if (filetype_ == kMp3) {
        // A damaged frame is skipped: the decoder looks for the next one and
        // the file plays on. Only the end of the input ends it, or a run of
        // failures long enough to say that nothing decodable follows.
        for (int failures = 0; failures < kMaxDecodeFailures;) {
            unsigned char* out = nullptr;
            std::size_t n = 0;
            off_t frame = 0;
            const int result = mpg123_decode_frame(mpghandle_, &frame, &out, &n);
            if (result == MPG123_DONE) break;
            if (result != MPG123_OK) {
                ++failures;
            } else if (n > 0) {
                audio_ = out;
                setValidBytes(n);
                return true;
            }
        }
        say(Priority::kWarning, "mpg123_read error\n");
        endcounter_ = kEndCountdown;
        bytes_ = 0;
        return false;
    }
    const int r = readWavPiece();
    if (r <= 0) {
        say(Priority::kDebug, "EOF\n");
        endcounter_ = kEndCountdown;
        bytes_ = 0;
        return false;
    }
    setValidBytes(static_cast<std::size_t>(r));
    return true;
}

void StereoPlayer::takeFrame() {
    const std::uint8_t* p = audio_ + buf_counter_;
    if (filetype_ == kWav && resolution_ == 24) {
        std::memcpy(&newleftsample_, p, 4);
        std::memcpy(&newrightsample_, p + 4, 4);
        buf_counter_ += 8;
    } else {
        const std::uint32_t word = loadLe32(p);
        newleftsample_ = static_cast<std::int32_t>(word << 16);
        newrightsample_ = static_cast<std::int32_t>(word & 0xFFFF0000u);
        buf_counter_ += 4;
    }
}

void StereoPlayer::cueStep() {
    s_.cuemode.store(kCueSearching);
    file_length_ += 1;
    const std::int32_t level = (newleftsample_ >> 2) + (oldleftsample_ >> 2) +
                               (newrightsample_ >> 2) + (oldrightsample_ >> 2);
    if (level > kCueThreshold || level < -kCueThreshold) {
        s_.playmode.store(kPlayCueFound);
        s_.cuemode.store(kCueHeld);
    }
}

void StereoPlayer::outputStep() {
    std::int32_t* stereo = buffers_.stereo.get();
    stereo[stereo_counter_ / 4] = interpolate(highrate_, factor_, newleftsample_, oldleftsample_);
    stereo[stereo_counter_ / 4 + 1] =
        interpolate(highrate_, factor_, newrightsample_, oldrightsample_);
    convert_counter_ += convert_factor_;
    if (convert_counter_ < 0.0f) {
        convert_counter_ += 1.0f;
        if (highrate_ != 0)
            stereo_counter_ -= 8;  // the next frame overwrites this one: an input frame is dropped
        else
            buf_counter_ -= (filetype_ == kWav && resolution_ == 24) ? 8 : 4;  // taken again
    }
    stereo_counter_ += 8;
}

void StereoPlayer::outputRun() {
    const bool wide = filetype_ == kWav && resolution_ == 24;
#if defined(QUORVEL_STEREO_VECTORS)
    // 16-bit frames (MP3, 16-bit WAV) past the reach of the cue search, whose
    // previous frame is a 16-bit one too (or silence).
    if (!wide && file_length_ >= kCueSearchFrames && (oldleftsample_ & 0xFFFF) == 0 &&
        (oldrightsample_ & 0xFFFF) == 0) {
        highrate_ != 0 ? outputRun16<true>() : outputRun16<false>();
        return;
    }
#endif
    if (wide)
        highrate_ != 0 ? outputRunOf<true, true>() : outputRunOf<true, false>();
    else
        highrate_ != 0 ? outputRunOf<false, true>() : outputRunOf<false, false>();
}

#if defined(QUORVEL_STEREO_VECTORS)
namespace {

// Output frames of a run computed at once: the phase of each (as the float
// accumulator held it before the frame) and its input frame, the 16-bit
// left sample in the low half of the word and the right one in the high half.
constexpr int kRunChunk = 64;

// Four output frames from the input words of frames j..j+3 (now) and j-1..j+2
// (before) and their phases: the interpolation of outputStep() with
// n(x) = x / 4096, which for a 16-bit sample s in the top half is exactly s * 16,
// so (w_new * s_new + w_old * s_old) * 16 with the weights summing to 4096
// never leaves 32 bits. Left and right of each frame side by side.
template <bool High>
inline void interpolate16x4(const float* phases, simd::u32x4 now, simd::u32x4 before,
                            std::int32_t* out) {
#if defined(__SSE2__)
    const __m128 phase = _mm_loadu_ps(phases);
    const __m128i factor =
        _mm_cvttps_epi32(_mm_mul_ps(_mm_mul_ps(phase, _mm_set1_ps(256.0f)), _mm_set1_ps(16.0f)));
    const __m128i rest = _mm_sub_epi32(_mm_set1_epi32(4096), factor);
    // Per frame one word of two 16-bit weights: the current sample's, then the previous one's.
    const __m128i weights = High ? _mm_or_si128(rest, _mm_slli_epi32(factor, 16))
                                 : _mm_or_si128(factor, _mm_slli_epi32(rest, 16));
    const auto now_i = std::bit_cast<__m128i>(now);
    const auto before_i = std::bit_cast<__m128i>(before);
    // (left now, left before, right now, right before) per frame, two frames a vector.
    const __m128i pairs_lo = _mm_unpacklo_epi16(now_i, before_i);
    const __m128i pairs_hi = _mm_unpackhi_epi16(now_i, before_i);
    const __m128i lo = _mm_madd_epi16(pairs_lo, _mm_unpacklo_epi32(weights, weights));
    const __m128i hi = _mm_madd_epi16(pairs_hi, _mm_unpackhi_epi32(weights, weights));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_slli_epi32(lo, 4));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4), _mm_slli_epi32(hi, 4));
#else
    using i32x4 = std::int32_t __attribute__((vector_size(16)));
    using f32x4 = float __attribute__((vector_size(16)));
    f32x4 phase;
    std::memcpy(&phase, phases, sizeof phase);
    const i32x4 factor = __builtin_convertvector(phase * 256.0f * 16.0f, i32x4);
    const i32x4 w_new = High ? 4096 - factor : factor;
    const i32x4 w_old = 4096 - w_new;
    const auto n_now = std::bit_cast<i32x4>(now), n_before = std::bit_cast<i32x4>(before);
    const i32x4 left = w_new * ((n_now << 16) >> 12) + w_old * ((n_before << 16) >> 12);
    const i32x4 right = w_new * ((n_now & ~0xFFFF) >> 12) + w_old * ((n_before & ~0xFFFF) >> 12);
    const i32x4 a = __builtin_shufflevector(left, right, 0, 4, 1, 5);
    const i32x4 b = __builtin_shufflevector(left, right, 2, 6, 3, 7);
    std::memcpy(out, &a, sizeof a);
    std::memcpy(out + 4, &b, sizeof b);
#endif
}

}  // namespace

template <bool High>
void StereoPlayer::outputRun16() {
    const float step = convert_factor_;
    const int bytes = static_cast<int>(bytes_);
    const std::uint8_t* const audio = audio_;
    std::int32_t* const stereo = buffers_.stereo.get();
    int in = buf_counter_;
    int out = stereo_counter_;
    float phase = convert_counter_;
    // The previous frame as a word of its two 16-bit samples.
    std::uint32_t before = (static_cast<std::uint32_t>(oldleftsample_) >> 16) |
                           (static_cast<std::uint32_t>(oldrightsample_) & 0xFFFF0000u);
    bool taken = false;
    for (;;) {
        // The phase steps, one frame after another as in outputRunOf(): the
        // float accumulator is never reassociated, so every weight is the same.
        alignas(16) float phases[kRunChunk + 3];
        alignas(16) std::uint32_t words[kRunChunk + 4];
        int slots[kRunChunk];  // where each frame goes (a later one may overwrite it)
        words[0] = before;
        int n = 0;
        while (n < kRunChunk && out < kStereoBSize && in >= 0 && in < bytes) {
            phases[n] = phase;
            words[n + 1] = loadLe32(audio + in);
            in += 4;
            slots[n] = out;
            phase += step;
            if (phase < 0.0f) {
                phase += 1.0f;
                if constexpr (High)
                    out -= 8;  // overwritten by the next frame
                else
                    in -= 4;  // the same input frame again
            }
            out += 8;
            ++n;
        }
        if (n == 0) break;
        taken = true;
        for (int j = n; j < n + 3; ++j) {
            phases[j] = 0.0f;
            words[j + 1] = 0;
        }
        // The arithmetic four frames at a time, into place in order, so that
        // of frames sharing a slot the last one stays.
        for (int j = 0; j < n; j += 4) {
            alignas(16) std::int32_t frames[8];
            simd::u32x4 now, prev;
            std::memcpy(&now, words + j + 1, sizeof now);
            std::memcpy(&prev, words + j, sizeof prev);
            interpolate16x4<High>(phases + j, now, prev, frames);
            const int count = std::min(4, n - j);
            if (!High && count == 4) {
                std::memcpy(stereo + slots[j] / 4, frames, sizeof frames);
            } else {
                for (int f = 0; f < count; ++f)
                    std::memcpy(stereo + slots[j + f] / 4, frames + 2 * f, 8);
            }
        }
        before = words[n];
        if (n < kRunChunk) break;
    }
    if (!taken) return;
    buf_counter_ = in;
    stereo_counter_ = out;
    convert_counter_ = phase;
    // The current frame becomes the previous one, as at the end of every step.
    newleftsample_ = oldleftsample_ = static_cast<std::int32_t>(before << 16);
    newrightsample_ = oldrightsample_ = static_cast<std::int32_t>(before & 0xFFFF0000u);
}
#endif

template <bool Wide, bool High>
void StereoPlayer::outputRunOf() {
    // Locals throughout: a store into the stereo buffer could otherwise alias
    // the members and force them to be read again every frame.
    constexpr int kFrameBytes = Wide ? 8 : 4;
    const float step = convert_factor_;
    const int bytes = static_cast<int>(bytes_);
    const std::uint8_t* const audio = audio_;
    std::int32_t* const stereo = buffers_.stereo.get();
    const std::atomic<int>& cuemode = s_.cuemode;
    const bool cue_possible = file_length_ < kCueSearchFrames;
    const int first_out = stereo_counter_;
    const int first_in = buf_counter_;
    int in = first_in;
    int out = first_out;
    float phase = convert_counter_;
    std::int32_t left = oldleftsample_, right = oldrightsample_;
    // The previous frame's samples divided by 4096, as interpolate() takes them.
    std::int32_t old_left = left / 4096, old_right = right / 4096;
    while (out < kStereoBSize && in >= 0 && in < bytes) {
        // The cue search takes its frames in fill(); the mode is read afresh
        // every frame, as there.
        if (cue_possible) {
            const int cue = cuemode.load(std::memory_order_relaxed);
            if (cue == kCuePending || cue == kCueSearching) break;
        }
        const auto factor = static_cast<std::int32_t>(phase * 256.0f * 16.0f);
        if constexpr (Wide) {
            std::memcpy(&left, audio + in, 4);
            std::memcpy(&right, audio + in + 4, 4);
        } else {
            const std::uint32_t word = loadLe32(audio + in);
            left = static_cast<std::int32_t>(word << 16);
            right = static_cast<std::int32_t>(word & 0xFFFF0000u);
        }
        in += kFrameBytes;
        // interpolate(): the weight of the current sample, and of the previous one.
        const std::int32_t w_new = High ? 4096 - factor : factor;
        const std::int32_t w_old = 4096 - w_new;
        const std::int32_t new_left = left / 4096, new_right = right / 4096;
        stereo[out / 4] = w_new * new_left + w_old * old_left;
        stereo[out / 4 + 1] = w_new * new_right + w_old * old_right;
        phase += step;
        if (phase < 0.0f) {
            phase += 1.0f;
            if constexpr (High)
                out -= 8;
            else
                in -= kFrameBytes;
        }
        out += 8;
        old_left = new_left;
        old_right = new_right;
    }
    if (in == first_in && out == first_out) return;  // no frame taken
    buf_counter_ = in;
    stereo_counter_ = out;
    convert_counter_ = phase;
    // The current frame becomes the previous one, as at the end of every step.
    newleftsample_ = oldleftsample_ = left;
    newrightsample_ = oldrightsample_ = right;
}

void StereoPlayer::fill() {
    while (stereo_counter_ < kStereoBSize && endcounter_ < 0) {
        // The frames that need no refill and no cue search in one tight loop;
        // the frame that stopped it goes through the steps below.
        if (plain_router_ == nullptr) {
            outputRun();
            if (stereo_counter_ >= kStereoBSize) break;
        }
        // A negative position, compared unsigned, also asks for new input.
        // When there is none, silence follows the last frame: this iteration
        // still plays out the last frame, and the loop ends with it.
        if (static_cast<std::size_t>(static_cast<unsigned>(buf_counter_)) >= bytes_ && !refill()) {
            newleftsample_ = 0;
            newrightsample_ = 0;
        }
        factor_ = static_cast<std::int32_t>(convert_counter_ * 256.0f * 16.0f);
        if (bytes_ != 0) takeFrame();
        const int cue = s_.cuemode.load();
        if ((cue == kCuePending || cue == kCueSearching) && file_length_ < kCueSearchFrames)
            cueStep();
        else
            outputStep();
        oldleftsample_ = newleftsample_;
        oldrightsample_ = newrightsample_;
    }
}

void StereoPlayer::produceBlock(int bn, int bs, int svalue) {
    std::int32_t* stereo = buffers_.stereo.get();
    if (filetype_ != kNone) fill();
    // Whatever the input did not fill is silence, never an earlier block's audio.
    if (stereo != nullptr) std::fill(stereo + stereo_counter_ / 4, stereo + kStereoWords, 0);
    const int stereo_frames = stereo_counter_ / 8;
    stereo_counter_ = 0;
    if (std::uint8_t* ring = s_.playbuffer.get(); ring != nullptr) {
        const Routing routing{s_.playchannels(), s_.play_channel[0].load(),
                              s_.play_channel[1].load()};
        // New outputs are heard at once: what this file has queued ahead of
        // the engine moves to them, not only the blocks produced from now on.
        if (stereo != nullptr && routing != routing_ && routing_.channels == routing.channels)
            rerouteAhead(ring, bn, routing_, routing);
        routing_ = routing;
        // A block this file already routed the same way holds silence on
        // every other channel.
        const bool silent_elsewhere = stereo != nullptr && routed_[bn] == routing;
        if (plain_router_ != nullptr)
            plain_router_(stereo, ring + bs, routing.channels, routing.left, routing.right);
        else
            routeBlock(stereo, ring + bs, routing.channels, routing.left, routing.right,
                       silent_elsewhere);
        routed_[bn] = stereo != nullptr ? routing : Routing{};
    }
    s_.playbufferOK[bn].store(1);
    // The input ran out in this block: its sound ends here.
    if (endcounter_ >= 0 && audio_end_ < 0) audio_end_ = file_length_ + stereo_frames;
    file_length_ += kBlockFrames;
    s_.playtime.store(reportedPosition(
        file_length_ + (static_cast<std::int64_t>(svalue) - (kRingBlocks - 1)) * kBlockFrames,
        audio_end_));
}

void StereoPlayer::rerouteAhead(std::uint8_t* ring, int bn, const Routing& from,
                                const Routing& to) {
    // The blocks of this file still flagged ahead of the engine, newest first.
    int ahead[kRingBlocks];
    int n = 0;
    for (int b = (bn + kRingBlocks - 1) % kRingBlocks;
         n < kRingBlocks - 1 && routed_[b] == from && s_.playbufferOK[b].load() == 1;
         b = (b + kRingBlocks - 1) % kRingBlocks)
        ahead[n++] = b;
    const auto frame_bytes = static_cast<std::size_t>(to.channels) * 4;
    const std::size_t block_bytes = frame_bytes * kBlockFrames;
    const bool one_side = from.left == from.right;
    // The engine's next blocks first. A block is marked as being moved, so that
    // the engine, which looks at a block's flag before it sends it, sends
    // silence should it come to the block meanwhile; then, the mark set, the
    // block the engine is at tells whether it may have looked before: that
    // block is left as it is. (The engine stores where it is before it looks,
    // and clears a block's flag before it moves on.)
    for (int i = n - 1; i >= 0; --i) {
        const int b = ahead[i];
        int expected = 1;
        if (!s_.playbufferOK[b].compare_exchange_strong(expected, kBlockMoving)) continue;
        if (b != s_.play_block.load()) {
            std::uint8_t* block = ring + static_cast<std::size_t>(b) * block_bytes;
            for (int k = 0; k < kBlockFrames; ++k) {
                std::uint8_t* frame = block + frame_bytes * static_cast<std::size_t>(k);
                std::int32_t left = 0, right = 0;
                const std::int32_t zero = 0;
                if (from.left >= 0 && from.left < from.channels) {
                    std::memcpy(&left, frame + 4 * from.left, 4);
                    std::memcpy(frame + 4 * from.left, &zero, 4);
                }
                // A channel named twice carried the left samples: they go to both sides.
                right = left;
                if (!one_side && from.right >= 0 && from.right < from.channels) {
                    std::memcpy(&right, frame + 4 * from.right, 4);
                    std::memcpy(frame + 4 * from.right, &zero, 4);
                }
                if (to.right >= 0 && to.right < to.channels)
                    std::memcpy(frame + 4 * to.right, &right, 4);
                if (to.left >= 0 && to.left < to.channels)
                    std::memcpy(frame + 4 * to.left, &left, 4);
            }
            routed_[b] = to;
        }
        // Ready again, unless the engine passed it meanwhile (silent) and cleared it.
        expected = kBlockMoving;
        s_.playbufferOK[b].compare_exchange_strong(expected, 1);
    }
}

void StereoPlayer::teardown() {
    for (int i = 0; i < kRingBlocks; ++i) {
        s_.playbufferOK[i].store(0);
        say(Priority::kDebug, "emptybuffer %d\n", i);
    }
    if (filetype_ == kMp3) {
        say(Priority::kDebug, "Free mp3\n");
        mp3_file_.close();
    }
    if (filetype_ == kWav) {
        say(Priority::kDebug, "Free wav\n");
        wav_file_.reset();
    }
    filetype_ = kNone;
    audio_ = nullptr;
    bytes_ = 0;
}

bool StereoPlayer::countdownFires(int svalue, bool playing) {
    if (endcounter_ >= 0 && endcounter_ - svalue <= 0 && playing) {
        endcounter_ = -1;
        return true;
    }
    if (endcounter_ >= 0) --endcounter_;
    return false;
}

}  // namespace quorvel
