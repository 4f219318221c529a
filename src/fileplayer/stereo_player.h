#pragma once

#include <mpg123.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/context.h"
#include "common/decoder.h"
#include "common/handles.h"

namespace quorvel {

// The stereo buffer: one play-ring block of 2048 stereo frames, left sample in
// word 2k and right sample in word 2k + 1.
constexpr int kStereoBSize = 16384;
constexpr int kStereoWords = kStereoBSize / 4;
// A WAV file is read in pieces of this many bytes of 32-bit (24-bit files) or
// 16-bit samples; 24-bit files take 3/4 of it from the file.
constexpr int kWavBufferBytes = 12288;
constexpr int kWavPackedBytes = kWavBufferBytes * 3 / 4;
// The pre-roll brings the requests up to a full ring and takes this many, the
// blocks it passes over; the player may then fill the rest ahead of the engine,
// as many requests as the engine lets wait before it stalls the ring.
constexpr int kPreRollPassed = 2;
constexpr int kPreRollBlocks = kRingBlocks - kPreRollPassed;  // 126
static_assert(kPreRollBlocks <= kRingStallLimit);
// The end countdown set when the input runs out, in blocks the engine takes:
// the pre-roll's 126 and the two blocks it passes over, so that the countdown
// fires once the engine has played the last block of the file, not two before.
constexpr int kEndCountdown = kPreRollBlocks + kPreRollPassed;
// The cue search: the sum of four quarter samples beyond this magnitude is the
// first sound; at most this many input frames are searched.
constexpr std::int32_t kCueThreshold = 5120000;
constexpr int kCueSearchFrames = 144000;
// Decoder calls in a row that deliver no audio (damaged frames skipped, a
// format notice) before an MP3 file is taken to have ended.
constexpr int kMaxDecodeFailures = 64;

// Reads mybytes * 3 / 4 bytes of packed little-endian 24-bit samples from fd into
// scratch and widens each whole sample read to a 32-bit word in myaudio (audio in
// the top 24 bits). Words for bytes not read are not written. Returns the read's
// result when negative, else the widened byte count it corresponds to.
int read24(int myplayfile, std::uint8_t* myaudio, int mybytes, std::uint8_t* scratch);

// One output sample of the linear interpolation between the previous input
// sample `older` and the current one `newer`, in 12-bit fixed point: factor is
// the weight 0..4096 of the phase, and samples are divided by 4096 first.
inline std::int32_t interpolate(int highrate, std::int32_t factor, std::int32_t newer,
                                std::int32_t older) {
    const std::int32_t n_new = newer / 4096;
    const std::int32_t n_old = older / 4096;
    if (highrate != 0) return (4096 - factor) * n_new + factor * n_old;
    return factor * n_new + (4096 - factor) * n_old;
}

// Writes one block of `channels` interleaved channels from the stereo buffer:
// left samples to channel `left`, right samples to channel `right` (a channel
// named twice gets the left ones), silence elsewhere. stereo may be null: then
// the whole block is silence. silent_elsewhere: the block holds silence on
// every channel but left and right already (it was last routed the same way),
// so less of it needs writing; the block comes out the same.
void routeBlock(const std::int32_t* stereo, std::uint8_t* block, int channels, int left, int right,
                bool silent_elsewhere = false);

// The buffers of the playing side, allocated once per thread.
struct PlayerBuffers {
    std::unique_ptr<std::int32_t[]> stereo;   // play_stereo_buffer, kStereoBSize bytes
    std::unique_ptr<std::uint8_t[]> audio;    // WAV input, kWavBufferBytes
    std::unique_ptr<std::uint8_t[]> scratch;  // packed 24-bit input for read24

    // Allocates all three; a buffer that cannot be had stays null.
    static PlayerBuffers allocate();
    bool complete() const { return stereo && audio && scratch; }
};

// The playing side of the file player thread: opens one WAV or MP3 file at a
// time, produces one play-ring block per engine request converting the file's
// rate to actualRate, routes it to the two play_channel outputs, finds the cue
// point, and reports the end of the input through the end countdown.
class StereoPlayer {
  public:
    // filetype
    static constexpr int kNone = 0;
    static constexpr int kWav = 1;
    static constexpr int kMp3 = 2;

    // mpghandle may be null (no decoder: every MP3 open fails). Without a
    // complete set of buffers every open fails the same way.
    StereoPlayer(const Context& ctx, mpg123_handle* mpghandle, PlayerBuffers buffers);
    ~StereoPlayer();
    StereoPlayer(const StereoPlayer&) = delete;
    StereoPlayer& operator=(const StereoPlayer&) = delete;

    // The outer pass of the thread: nothing open, nothing accounted, and the
    // previous input frame is silence.
    void newPass();

    // The start of a file: catches bn up with the blocks the engine took, posts
    // mp3playrequest up to 128 and takes two, leaving 126 blocks to fill ahead.
    // Returns the new bn.
    int preRoll(int bn);
    // Opens filename (a ".wav" or ".mp3" joined path; empty names nothing) and
    // sets up the rate conversion. On failure playmode becomes kPlayAdvance.
    void open(const char* filename, int entry);
    // Produces block bn of the play ring (at byte offset bs), flags it, and
    // sets playtime; svalue is mp3playrequest's count after this block's
    // wait: the blocks the engine is ahead.
    void produceBlock(int bn, int bs, int svalue);
    // Drops every flagged block and releases the file.
    void teardown();

    // The end countdown at the end of a block: true when it fires (the engine
    // has taken every block produced up to the end of the input).
    bool countdownFires(int svalue, bool playing);

    int filetype() const { return filetype_; }
    int endcounter() const { return endcounter_; }
    std::int64_t fileLength() const { return file_length_; }
    int highrate() const { return highrate_; }
    float convertFactor() const { return convert_factor_; }

    // For tests: every frame through the per-frame steps of fill(), and every
    // block through router (the tests' plain routing loop): the plain forms
    // that the tight loop of outputRun() and routeBlock() must match. Null:
    // the service's own forms again.
    using BlockRouter = void (*)(const std::int32_t* stereo, std::uint8_t* block, int channels,
                                 int left, int right);
    void setPlain(BlockRouter router) { plain_router_ = router; }

  private:
    void openWav(const char* filename, int entry);
    void openMp3(const char* filename);
    // Reads the next piece of the WAV file's data chunk into the input buffer
    // as stereo frames; returns their bytes, or the read's result when it
    // gave nothing (0 at the end of the data).
    int readWavPiece();
    void setUpRate();

    // Fills the stereo buffer from the input until it is full or the input
    // has run out; what is left after the end of the input is silence.
    void fill();
    // The output steps of the frames that need neither new input nor the cue
    // search, one after another: the arithmetic of takeFrame() and outputStep().
    void outputRun();
    template <bool Wide, bool High>
    void outputRunOf();
    // The same for 16-bit frames beyond the cue search: the phase steps frame
    // by frame, the arithmetic four frames at a time, with the same results.
    template <bool High>
    void outputRun16();
    // Fetches the next piece of input; false when there is none (end countdown set).
    bool refill();
    // The input frame at buf_counter into newleftsample/newrightsample.
    void takeFrame();
    // One frame of the cue search; no output.
    void cueStep();
    // One output frame and the phase step.
    void outputStep();
    // bytes := the whole input frames among n bytes.
    void setValidBytes(std::size_t n);

    EngineState& s_;
    const std::string& media_root_;
    mpg123_handle* mpghandle_;
    PlayerBuffers buffers_;

    // How the current file last routed each ring block (channels 0: not yet,
    // or unknown), so a block routed the same way again needs only its outputs.
    struct Routing {
        int channels = 0;
        int left = -1, right = -1;
        bool operator==(const Routing&) const = default;
    };
    std::array<Routing, kRingBlocks> routed_{};
    // The routing of the block produced last (channels 0: none yet).
    Routing routing_{};
    // Moves the samples of the blocks this file routed `from` that still wait
    // ahead of the engine to the outputs of `to`, all but the one the engine
    // may be sending; bn is the block about to be produced.
    void rerouteAhead(std::uint8_t* ring, int bn, const Routing& from, const Routing& to);

    int filetype_ = kNone;
    // The open input: a WAV file read here, or an MP3 file read by the decoder.
    UniqueFd wav_file_;
    DecoderFile mp3_file_;
    const std::uint8_t* audio_ = nullptr;
    std::size_t bytes_ = 0;
    int buf_counter_ = 0;
    int stereo_counter_ = 0;
    std::uint16_t resolution_ = 16;
    std::uint16_t wav_channels_ = 2;
    std::uint64_t wav_left_ = 0;  // bytes of the data chunk not yet read
    std::uint32_t mp3rate_ = 0;   // the file's rate; unsigned 32 bits as a WAV header holds it
    int highrate_ = 0;
    float convert_factor_ = 0.0f;
    float convert_counter_ = 0.0f;
    std::int32_t factor_ = 0;
    std::int32_t oldleftsample_ = 0;
    std::int32_t oldrightsample_ = 0;
    std::int32_t newleftsample_ = 0;
    std::int32_t newrightsample_ = 0;
    // Frames accounted for the current file; 64 bits so that a file playing for
    // more than half a day does not overflow (playtime keeps its 32-bit wrap).
    std::int64_t file_length_ = 0;
    // Where the file's sound ends, in the frames of file_length_, once the
    // input has run out (-1 before): playtime goes no further.
    std::int64_t audio_end_ = -1;
    int endcounter_ = -1;
    BlockRouter plain_router_ = nullptr;
};

}  // namespace quorvel
