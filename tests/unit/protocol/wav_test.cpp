/*
 * Checks WAV headers in both directions: fields written by wavHeader and streamingWavHeader are
 * read back at fixed byte offsets, and a written header is parsed again by parseWavFields at
 * several cut lengths. The last test goes through real files instead, writing each prepared case
 * to disk and comparing what readWavStream finds with the case's own expectations.
 */
#include "protocol/wav.h"

#include <fcntl.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "common/handles.h"
#include "support/temp_dir.h"
#include "support/wav_cases.h"

namespace quorvel {
namespace {

// Copies with memcpy because off need not be aligned for the type. The bytes are taken in host
// order, so the expected values hold on a little-endian machine; off + 4 must lie within b.
std::uint32_t u32(const std::string& b, std::size_t off) {
    std::uint32_t v;
    std::memcpy(&v, b.data() + off, 4);
    return v;
}
std::uint16_t u16(const std::string& b, std::size_t off) {
    std::uint16_t v;
    std::memcpy(&v, b.data() + off, 2);
    return v;
}

TEST(WavHeader, CanonicalFieldsAndStreamingSizes) {
    const auto h = wavHeader({.channels = 2, .rate = 48000, .bits = 16}, 8192);
    const std::string b(h.begin(), h.end());
    EXPECT_EQ(b.substr(0, 4), "RIFF");
    // The RIFF size leaves out the first 8 bytes: 44 header bytes less 8 is 36, plus the data.
    EXPECT_EQ(u32(b, 4), 36u + 8192u);
    EXPECT_EQ(b.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(u32(b, 16), 16u);
    EXPECT_EQ(u16(b, 20), 1);  // PCM
    EXPECT_EQ(u16(b, 22), 2);
    EXPECT_EQ(u32(b, 24), 48000u);
    // 48000 frames of 2 channels at 2 bytes each: 48000 * 4 = 192000.
    EXPECT_EQ(u32(b, 28), 192000u);  // byte rate
    EXPECT_EQ(u16(b, 32), 4);        // block align
    EXPECT_EQ(u16(b, 34), 16);
    EXPECT_EQ(b.substr(36, 4), "data");
    EXPECT_EQ(u32(b, 40), 8192u);

    const auto s = streamingWavHeader({.channels = 2, .rate = 44100, .bits = 16});
    const std::string sb(s.begin(), s.end());
    // The streaming header takes no data length, and both size fields hold the largest 32-bit
    // value; the byte rate is still the real one, 44100 * 4 = 176400.
    EXPECT_EQ(u32(sb, 4), 0xFFFFFFFFu);
    EXPECT_EQ(u32(sb, 40), 0xFFFFFFFFu);
    EXPECT_EQ(u32(sb, 28), 176400u);
}

// A header cut short has the fields that lie whole within what was read.
TEST(WavFields, AFieldCutShortIsAbsent) {
    const auto h = wavHeader({.channels = 1, .rate = 44100, .bits = 24}, 3000);
    // The sizes sit on either side of each field's end: the rate fills bytes 24 to 27, so 27 bytes
    // lack it and 28 have it. The byte rate ends at 32, the bits at 36 and the data size at 44.
    struct Case {
        std::size_t size;
        bool rate, byte_rate, bits, data;
    } cases[] = {
        {0, false, false, false, false}, {27, false, false, false, false},
        {28, true, false, false, false}, {31, true, false, false, false},
        {32, true, true, false, false},  {35, true, true, false, false},
        {36, true, true, true, false},   {43, true, true, true, false},
        {44, true, true, true, true},
    };
    for (const auto& c : cases) {
        const WavFields f = parseWavFields(h.data(), c.size);
        EXPECT_EQ(f.sample_rate.has_value(), c.rate) << c.size;
        EXPECT_EQ(f.byte_rate.has_value(), c.byte_rate) << c.size;
        EXPECT_EQ(f.bits.has_value(), c.bits) << c.size;
        EXPECT_EQ(f.data_bytes.has_value(), c.data) << c.size;
    }
    const WavFields whole = parseWavFields(h.data(), h.size());
    EXPECT_EQ(whole.sample_rate, 44100u);
    // One channel of 3-byte samples: 44100 * 3 = 132300.
    EXPECT_EQ(whole.byte_rate, 132300u);
    EXPECT_EQ(whole.bits, 24);
    EXPECT_EQ(whole.data_bytes, 3000u);
}

TEST(WavStream, TheChunksSayWhatPlaysAndWhereItLies) {
    test::TempDir dir;
    for (const test::WavCase& c : test::wavCases(0.01)) {
        SCOPED_TRACE(c.what);
        test::writeFile(dir.file("f.wav"), c.bytes);
        const UniqueFd fd(::open(dir.file("f.wav").c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd);
        const WavReading r = readWavStream(fd.get());
        EXPECT_EQ(r.problem, c.problem);
        // A case that expects a problem ends here; its stream fields are not compared.
        if (c.problem != WavProblem::kNone) continue;
        EXPECT_EQ(r.stream.format.channels, c.format.channels);
        EXPECT_EQ(r.stream.format.rate, c.format.rate);
        EXPECT_EQ(r.stream.format.bits, c.format.bits);
        EXPECT_EQ(r.stream.block_align, c.format.channels * c.format.bits / 8);
        EXPECT_EQ(r.stream.data_at, c.data_at);
        // The data size is a count of whole frames times the block align.
        EXPECT_EQ(r.stream.data_bytes, c.frames * r.stream.block_align);
    }
}

}  // namespace
}  // namespace quorvel
