/*
 * Builds WAV file images in memory and pairs each with the result a reader must reach: its
 * problem, or the format, audio offset and frame count. A playable case synthesizes its samples,
 * then hands them to a builder that lays out the chunks and reports where the audio begins. The
 * expected format comes from the arguments to `playable`, not from the header bytes, so the two
 * have to be kept in step by hand. Refused cases share one short piece of stereo audio and differ
 * in what stands around it.
 */
#include "support/wav_cases.h"

#include <cstring>

#include "support/audio_files.h"

namespace quorvel::test {

namespace {

// Shifting makes the byte order independent of the host: 1000000 is 0x000F4240 and gives 40 42 0F
// 00.
std::string le32(std::uint32_t v) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(v >> (8 * i));
    return out;
}

// The audio of a file: frames of the table's samples.
std::string audio(std::uint64_t frames, int channels, int bits) {
    std::vector<std::int32_t> samples;
    // Frame outside, channel inside: WAV interleaves the channels, so the order of these loops is
    // the file layout.
    for (std::uint64_t i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c) samples.push_back(wavCaseSample(i, c, bits));
    return bits == 24 ? pcm24(samples) : pcm16(samples);
}

}  // namespace

// v runs from 1000 to 20999 and repeats after 20000 frames. Channel 0 is positive, the other side
// lies between -1500 and -21499, so both fit 16 bits. At 24 bits the low byte is 17, which shows
// up a reader that drops it. Frame 3, channel 1: v = 1021, s = -1521, and -389359 at 24 bits.
std::int32_t wavCaseSample(std::uint64_t i, int c, int bits) {
    const auto v = static_cast<std::int32_t>(1000 + (i * 7) % 20000);
    const std::int32_t s = c == 0 ? v : -v - 500;
    return bits == 24 ? s * 256 + 17 : s;
}

std::vector<WavCase> wavCases(double seconds) {
    std::vector<WavCase> out;
    // A playable file: its chunks built around its audio chunk; data_at is
    // where the chunks before the audio end.
    auto playable = [&](const char* what, int channels, std::uint32_t rate, int bits,
                        auto&& build) {
        // The cast drops a part frame; 0.5 s at 8000 Hz gives 4000 frames.
        const auto frames = static_cast<std::uint64_t>(seconds * rate);
        const std::string data = audio(frames, channels, bits);
        // An out parameter of the builder, which has to set it; left at 0 it would point at the
        // RIFF header.
        std::uint64_t data_at = 0;
        const std::string file = build(data, data_at);
        out.push_back(
            {what,
             file,
             WavProblem::kNone,
             {static_cast<std::uint16_t>(channels), rate, static_cast<std::uint16_t>(bits)},
             data_at,
             frames});
    };
    auto before = [](const std::string& chunks, const std::string& data, std::uint64_t& at,
                     const std::string& after = "") {
        // 12 bytes of RIFF header, the chunks in front, then 8 bytes of id and size of the data
        // chunk itself. With a 24-byte fmt chunk alone in front that is 44.
        at = 12 + chunks.size() + 8;
        return riffWave(chunks + riffChunk("data", data) + after);
    };
    auto plain = [&](int channels, std::uint32_t rate, int bits) {
        // Captured by value, since the builder is called after the parameters of `plain` are gone.
        return [=](const std::string& data, std::uint64_t& at) {
            return before(fmtChunk(1, channels, rate, bits), data, at);
        };
    };
    // The length is given because the text holds NUL bytes and would otherwise end at the first. 4
    // + 4 + 4 + 13 = 25 bytes, the 13 being the count stored after ISFT; the odd total is what the
    // case needs.
    const std::string info = riffChunk("LIST", std::string("INFOISFT\x0d\0\0\0Lavf60.3.100\0", 25));

    playable("16-bit stereo", 2, 48000, 16, plain(2, 48000, 16));
    playable("24-bit stereo", 2, 48000, 24, plain(2, 48000, 24));
    playable("16-bit mono", 1, 48000, 16, plain(1, 48000, 16));
    playable("24-bit mono", 1, 48000, 24, plain(1, 48000, 24));
    playable("an odd-sized LIST chunk before data, as ffmpeg writes", 2, 48000, 16,
             [&](const std::string& data, std::uint64_t& at) {
                 return before(fmtChunk(1, 2, 48000, 16) + info, data, at);
             });
    playable("EXTENSIBLE 24-bit with a fact chunk, as sox writes", 2, 48000, 24,
             [&](const std::string& data, std::uint64_t& at) {
                 // The fact chunk says 7 whatever the real frame count, so a reader taking the
                 // length from it fails.
                 return before(extensibleFmtChunk(1, 2, 48000, 24) + riffChunk("fact", le32(7)),
                               data, at);
             });
    playable("EXTENSIBLE 16-bit mono", 1, 48000, 16,
             [&](const std::string& data, std::uint64_t& at) {
                 return before(extensibleFmtChunk(1, 1, 48000, 16), data, at);
             });
    playable("an odd-sized unknown chunk first", 2, 48000, 16,
             [&](const std::string& data, std::uint64_t& at) {
                 // Three bytes of content: the next chunk begins after 8 + 3 + 1 bytes, as RIFF
                 // pads odd chunks to an even length.
                 return before(riffChunk("junk", "abc") + fmtChunk(1, 2, 48000, 16), data, at);
             });
    playable("data before fmt", 2, 48000, 16, [&](const std::string& data, std::uint64_t& at) {
        at = 12 + 8;
        return riffWave(riffChunk("data", data) + fmtChunk(1, 2, 48000, 16));
    });
    playable("a loud chunk after data", 2, 48000, 16,
             [&](const std::string& data, std::uint64_t& at) {
                 // Played by mistake, these bytes would be 1000 frames of samples near full scale
                 // (0x7f7f = 32639).
                 return before(fmtChunk(1, 2, 48000, 16), data, at,
                               riffChunk("LIST", std::string(4000, '\x7f')));
             });
    playable("data cut short by the end of the file", 2, 48000, 16,
             [&](const std::string& data, std::uint64_t& at) {
                 // The header counts 1000 frames more than the file holds.
                 std::string file =
                     before(fmtChunk(1, 2, 48000, 16), data + std::string(4000, 'x'), at);
                 // Cuts off just the 4000 filler bytes, 1000 frames of 4 bytes, so the real audio
                 // stays whole and the expected frame count holds.
                 return file.substr(0, file.size() - 4000);
             });
    playable("data of unknown size, as written to a pipe", 2, 48000, 16,
             [&](const std::string& data, std::uint64_t& at) {
                 std::string file = before(fmtChunk(1, 2, 48000, 16), data, at);
                 // The size field is the four bytes right before the audio, so `before` must have
                 // set `at` by now.
                 std::memcpy(&file[at - 4], "\xff\xff\xff\xff", 4);
                 return file;
             });
    playable("a data size of no whole number of frames", 2, 48000, 16,
             [&](const std::string& data, std::uint64_t& at) {
                 // The size is three bytes over a multiple of 4; the part frame must not be
                 // counted or played.
                 return before(fmtChunk(1, 2, 48000, 16), data + "\x7f\x7f\x7f", at);
             });
    playable("a wrong byte rate", 2, 48000, 16, [&](const std::string& data, std::uint64_t& at) {
        std::string fmt = fmtChunk(1, 2, 48000, 16);
        // Byte rate stands at offset 8 of the fmt content, 16 with the chunk header. It says 1
        // where 192000 would be right, so a length derived from it comes out wrong.
        std::memcpy(&fmt[16], "\x01\0\0\0", 4);
        return before(fmt, data, at);
    });
    playable("the lowest rate, 8 kHz", 2, 8000, 16, plain(2, 8000, 16));
    playable("the highest rate, 384 kHz", 2, 384000, 24, plain(2, 384000, 24));

    // Refused: a few frames of 16-bit stereo audio behind each header.
    const std::string some = audio(100, 2, 16);
    // Format, offset and frames stay empty: a refused file has only its problem to compare.
    auto refused = [&](const char* what, WavProblem problem, const std::string& file) {
        out.push_back({what, file, problem, {}, 0, 0});
    };
    // Sound audio follows the fmt chunk, which leaves the format as the one ground for refusal.
    auto format = [&](const char* what, const std::string& fmt) {
        refused(what, WavProblem::kUnplayable, riffWave(fmt + riffChunk("data", some)));
    };
    refused("no fmt chunk", WavProblem::kNoFormat, riffWave(info + riffChunk("data", some)));
    refused("no data chunk", WavProblem::kNoData, riffWave(fmtChunk(1, 2, 48000, 16) + info));
    // Offset 4 is the size field. It claims 1000000 bytes where 400 follow, so stepping over the
    // chunk leaves the file and the fmt behind it is out of reach, unlike in "data before fmt".
    refused(
        "fmt behind a data chunk larger than the file", WavProblem::kNoFormat,
        riffWave(riffChunk("data", some).replace(4, 4, le32(1000000)) + fmtChunk(1, 2, 48000, 16)));
    refused("raw samples, no RIFF header", WavProblem::kNotRiff, some);
    refused("a RIFF file that is no WAVE", WavProblem::kNotRiff,
            "RIFF" + le32(4) + "AVI " + riffChunk("data", some));
    format("32-bit float", fmtChunk(3, 2, 48000, 32));
    format("EXTENSIBLE float", extensibleFmtChunk(3, 2, 48000, 32));
    format("EXTENSIBLE 24-bit of another subformat", [] {
        std::string fmt = extensibleFmtChunk(1, 2, 48000, 24);
        // The subformat GUID starts at offset 24 of the content: two bytes of format code, then a
        // tail common to such codes. The code still says PCM, so comparing it alone would let this
        // through.
        fmt[8 + 24 + 4] = 0x11;  // the shared tail differs
        return fmt;
    }());
    format("8 bits", fmtChunk(1, 2, 48000, 8));
    format("32 bits", fmtChunk(1, 2, 48000, 32));
    format("3 channels", fmtChunk(1, 3, 48000, 16));
    format("no channels", fmtChunk(1, 0, 48000, 16));
    format("24 bits in 4-byte frames", [] {
        std::string fmt = fmtChunk(1, 2, 48000, 24);
        // 24-bit stereo packs into 6 bytes a frame; 8 means each sample sits in four.
        fmt[8 + 12] = 8;  // block alignment
        return fmt;
    }());
    // Takes the content without its chunk header and drops the last two bytes, the bits per
    // sample; the new header counts 14.
    format("a fmt chunk of 14 bytes", riffChunk("fmt ", fmtChunk(1, 2, 48000, 16).substr(8, 14)));
    format("rate 0", fmtChunk(1, 2, 0, 16));
    format("rate 1", fmtChunk(1, 2, 1, 16));
    // This and 384001 lie one step outside the playable limits of 8000 and 384000.
    format("rate 7999", fmtChunk(1, 2, 7999, 16));
    format("rate 384001", fmtChunk(1, 2, 384001, 16));
    format("rate 10 MHz", fmtChunk(1, 2, 10000000, 16));
    return out;
}

}  // namespace quorvel::test
