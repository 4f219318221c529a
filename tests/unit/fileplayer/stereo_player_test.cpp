#include "fileplayer/stereo_player.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fileplayer/player_rig.h"
#include "reference_kernels.h"
#include "support/audio_files.h"
#include "support/special_files.h"
#include "support/wav_cases.h"

namespace quorvel {
namespace {

using test::PlayerRig;
using test::stereo;
using test::TempDir;
using test::writeWav;

const auto* const kMpg123 = ::testing::AddGlobalTestEnvironment(new test::Mpg123Environment);

struct Frame {
    std::int32_t left, right;
    bool operator==(const Frame&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Frame& f) {
    return os << "(" << f.left << ", " << f.right << ")";
}

// n(x) * 4096: a sample truncated toward zero to a multiple of 4096.
std::int32_t truncated(std::int32_t x) {
    return x / 4096 * 4096;
}

// The rate conversion as one plain loop over the whole input, without pieces,
// refills or blocks; the player must produce exactly this.
std::vector<Frame> referenceConvert(const std::vector<Frame>& in, std::uint32_t file_rate,
                                    std::uint32_t rate, std::size_t frames) {
    const bool high = file_rate > rate;
    const float step = (high ? static_cast<float>(rate) / static_cast<float>(file_rate)
                             : static_cast<float>(file_rate) / static_cast<float>(rate)) -
                       1.0f;
    float phase = 0.0f;
    Frame older{0, 0};
    std::vector<Frame> out;
    std::size_t i = 0;
    while (out.size() < frames && i < in.size()) {
        const std::int32_t w = static_cast<std::int32_t>(phase * 4096.0f);
        const Frame newer = in[i++];
        const std::int32_t w_new = high ? 4096 - w : w;
        out.push_back({w_new * (newer.left / 4096) + (4096 - w_new) * (older.left / 4096),
                       w_new * (newer.right / 4096) + (4096 - w_new) * (older.right / 4096)});
        phase += step;
        if (phase < 0.0f) {
            phase += 1.0f;
            if (high)
                out.pop_back();  // overwritten by the next frame
            else
                --i;  // the same input frame again
        }
        older = newer;
    }
    return out;
}

// A StereoPlayer on a fresh engine state with an 8-channel ring, its outputs on
// channels 4 (left) and 5 (right).
// The first n ring blocks a fresh player writes for the file at path on an
// 8-channel ring, its outputs on channels left and right: through the tight
// loop, or (plain) through the per-frame steps and the plain routing. root: the
// stick's root, unless empty; endcounter: the countdown after the last block.
std::vector<std::uint8_t> playedBlocks(const std::string& path, bool plain, int left, int right,
                                       int n, const std::string& root = "", int cuemode = kCueOff,
                                       int* endcounter = nullptr) {
    PlayerRig rig;
    if (!root.empty()) rig.svc.settings.media_root = root;
    rig.s().play_channel[0] = left;
    rig.s().play_channel[1] = right;
    rig.s().cuemode = cuemode;
    std::vector<std::uint8_t> blocks;
    mpg123_handle* decoder = mpg123_new(nullptr, nullptr);
    {
        StereoPlayer player(rig.svc.ctx, decoder, PlayerBuffers::allocate());
        player.setPlain(plain ? routeBlockReference : nullptr);
        player.newPass();
        int bn = player.preRoll(0);
        player.open(path.c_str(), 0);
        for (int i = 0; i < n; ++i) {
            player.produceBlock(bn, bn * rig.blockBytes(), 0);
            const std::uint8_t* b = rig.s().playbuffer.get() + bn * rig.blockBytes();
            blocks.insert(blocks.end(), b, b + rig.blockBytes());
            bn = (bn + 1) % kRingBlocks;
        }
        if (endcounter != nullptr) *endcounter = player.endcounter();
    }
    mpg123_delete(decoder);
    return blocks;
}

class StereoPlayerTest : public ::testing::Test {
  protected:
    StereoPlayerTest() {
        rig.svc.settings.media_root = dir.path();
        rig.s().play_channel[0] = 4;
        rig.s().play_channel[1] = 5;
        mpg123_param(decoder, MPG123_ADD_FLAGS, MPG123_QUIET, 0.0);
        player = std::make_unique<StereoPlayer>(rig.svc.ctx, decoder, PlayerBuffers::allocate());
    }
    ~StereoPlayerTest() override {
        player.reset();
        mpg123_delete(decoder);
    }

    // Opens a file as the thread does: pre-roll, then the open.
    void open(const std::string& path) {
        player->newPass();
        bn = player->preRoll(bn);
        player->open(path.c_str(), 0);
    }
    // Produces n blocks and returns the frames of the two play channels.
    std::vector<Frame> produce(int n) {
        std::vector<Frame> out;
        for (int i = 0; i < n; ++i) {
            player->produceBlock(bn, bn * rig.blockBytes(), 0);
            for (int k = 0; k < kBlockFrames; ++k)
                out.push_back({rig.sample(bn, k, 4), rig.sample(bn, k, 5)});
            EXPECT_TRUE(rig.silentElsewhere(bn, 4, 5));
            bn = (bn + 1) % kRingBlocks;
        }
        return out;
    }
    static std::vector<Frame> shifted(const std::vector<Frame>& in, int shift) {
        std::vector<Frame> out;
        out.reserve(in.size());
        for (const Frame& f : in)
            out.push_back(
                {static_cast<std::int32_t>(static_cast<std::uint32_t>(f.left) << shift),
                 static_cast<std::int32_t>(static_cast<std::uint32_t>(f.right) << shift)});
        return out;
    }
    static std::vector<std::int32_t> interleave(const std::vector<Frame>& in) {
        std::vector<std::int32_t> out;
        for (const Frame& f : in) {
            out.push_back(f.left);
            out.push_back(f.right);
        }
        return out;
    }
    // Produces blocks until the input has run out, and one block more.
    std::vector<Frame> playToEnd() {
        std::vector<Frame> out;
        for (int i = 0; i < 2000 && player->endcounter() < 0; ++i) {
            const std::vector<Frame> more = produce(1);
            out.insert(out.end(), more.begin(), more.end());
        }
        EXPECT_GE(player->endcounter(), 0) << "the input never ran out";
        const std::vector<Frame> more = produce(1);
        out.insert(out.end(), more.begin(), more.end());
        return out;
    }
    // The frames in which either side sounds, from the first to the last.
    static std::size_t soundingSpan(const std::vector<Frame>& out) {
        std::size_t first = out.size(), last = 0;
        for (std::size_t k = 0; k < out.size(); ++k)
            if (out[k] != Frame{0, 0}) {
                first = std::min(first, k);
                last = k;
            }
        return first < out.size() ? last - first + 1 : 0;
    }
    // An MP3 made by lame from `seconds` of a tone at `rate` on `channels`
    // channels (a quieter one on the right of a stereo file).
    bool makeMp3(const std::string& path, std::uint32_t rate, int channels, double seconds,
                 int kbps = 128) {
        std::vector<std::int32_t> samples;
        for (int i = 0; i < static_cast<int>(seconds * rate); ++i) {
            samples.push_back(
                static_cast<std::int32_t>(12000 * std::sin(2 * M_PI * 440 * i / rate)));
            if (channels == 2)
                samples.push_back(
                    static_cast<std::int32_t>(6000 * std::sin(2 * M_PI * 660 * i / rate)));
        }
        writeWav(path + ".wav", rate, 16, samples, channels);
        return test::encodeMp3(path + ".wav", path, kbps);
    }
    // A ramp of file samples with distinct left and right values.
    static std::vector<Frame> ramp(int frames, int step) {
        std::vector<Frame> out;
        out.reserve(static_cast<std::size_t>(frames));
        for (int i = 0; i < frames; ++i) out.push_back({i * step - 3000, -i * step + 1000});
        return out;
    }

    PlayerRig rig;
    TempDir dir;
    mpg123_handle* decoder = mpg123_new(nullptr, nullptr);
    std::unique_ptr<StereoPlayer> player;
    int bn = 0;
};

TEST(Read24, WidensOnlyTheSamplesRead) {
    TempDir dir;
    const struct {
        std::string bytes;
        int result, words;
    } cases[] = {
        {std::string("\x01\x02\x03\xfd\xfe\xff", 6), 8, 2},
        {std::string(10, '\x11'), 13, 3},  // a short read ending inside a sample
        {"", 0, 0},
    };
    for (const auto& c : cases) {
        test::writeFile(dir.file("in"), c.bytes);
        const int fd = ::open(dir.file("in").c_str(), O_RDONLY);
        std::vector<std::uint8_t> out(kWavBufferBytes, 0xAA);
        std::vector<std::uint8_t> scratch(kWavPackedBytes);
        EXPECT_EQ(read24(fd, out.data(), kWavBufferBytes, scratch.data()), c.result);
        ::close(fd);
        for (int j = 0; j < c.words; ++j) {
            std::uint32_t w;
            std::memcpy(&w, out.data() + 4 * j, 4);
            const auto* b = reinterpret_cast<const std::uint8_t*>(c.bytes.data()) + 3 * j;
            EXPECT_EQ(w, static_cast<std::uint32_t>(b[0]) << 8 |
                             static_cast<std::uint32_t>(b[1]) << 16 |
                             static_cast<std::uint32_t>(b[2]) << 24);
        }
        for (std::size_t i = 4 * static_cast<std::size_t>(c.words); i < out.size(); ++i)
            ASSERT_EQ(out[i], 0xAA) << "byte " << i << " written for bytes not read";
    }
}

TEST(RouteBlock, LeftAndRightToTheirChannelsSilenceElsewhere) {
    std::vector<std::int32_t> st(kStereoWords);
    for (int k = 0; k < kBlockFrames; ++k) {
        st[2 * k] = k + 1;
        st[2 * k + 1] = -(k + 1);
    }
    const struct { int channels, left, right; } cases[] = {{8, 4, 5}, {32, 31, 0}, {8, 3, 3}};
    for (const auto& c : cases) {
        std::vector<std::int32_t> block(static_cast<std::size_t>(kBlockFrames) * c.channels, 77);
        routeBlock(st.data(), reinterpret_cast<std::uint8_t*>(block.data()), c.channels, c.left,
                   c.right);
        for (int k = 0; k < kBlockFrames; ++k)
            for (int ch = 0; ch < c.channels; ++ch) {
                const std::int32_t expected = ch == c.left ? k + 1 : ch == c.right ? -(k + 1) : 0;
                ASSERT_EQ(block[static_cast<std::size_t>(k) * c.channels + ch], expected)
                    << c.channels << " channels, frame " << k << " channel " << ch;
            }
    }
}

TEST(RouteBlock, MatchesThePlainLoopForEveryChannelChoice) {
    std::vector<std::int32_t> st(kStereoWords);
    std::uint32_t x = 12345;
    for (auto& v : st) v = static_cast<std::int32_t>(x = x * 1664525u + 1013904223u);
    st[0] = INT32_MIN;
    st[1] = INT32_MAX;
    st[2] = -1;
    // The next block of the same file, routed the same way into the same place.
    std::vector<std::int32_t> next(kStereoWords);
    for (auto& v : next) v = static_cast<std::int32_t>(x = x * 1664525u + 1013904223u);
    for (int channels : {1, 2, 3, 5, 8, 16, 17, 32}) {
        const int choices[][2] = {{0, 1},  {channels - 1, 0}, {1, 1},           {-1, 0},
                                  {0, -1}, {channels, 0},     {0, 40},          {-1, channels},
                                  {6, 7},  {15, 16},          {channels - 2, 3}};
        for (const auto& lr : choices) {
            const std::int32_t* const sources[] = {st.data(), nullptr};
            for (const std::int32_t* from : sources) {
                SCOPED_TRACE(std::to_string(channels) + " channels, left " + std::to_string(lr[0]) +
                             " right " + std::to_string(lr[1]) +
                             (from ? "" : ", no stereo buffer"));
                const std::size_t bytes = static_cast<std::size_t>(kBlockFrames) * channels * 4;
                // 64-byte aligned like the ring's blocks, with a guard after the block.
                std::vector<std::uint8_t> fast_bytes(bytes + 72), plain(bytes + 8, 0x5A);
                std::uint8_t* fast =
                    fast_bytes.data() +
                    (64 - reinterpret_cast<std::uintptr_t>(fast_bytes.data()) % 64);
                std::memset(fast, 0x5A, bytes + 8);
                routeBlock(from, fast, channels, lr[0], lr[1]);
                routeBlockReference(from, plain.data(), channels, lr[0], lr[1]);
                ASSERT_EQ(std::vector<std::uint8_t>(fast, fast + bytes + 8), plain);
                // Silent elsewhere already, only the outputs change.
                routeBlock(next.data(), fast, channels, lr[0], lr[1], true);
                routeBlockReference(next.data(), plain.data(), channels, lr[0], lr[1]);
                ASSERT_EQ(std::vector<std::uint8_t>(fast, fast + bytes + 8), plain)
                    << "routed again, silent elsewhere";
            }
        }
    }
}

// The blocks of two files on a 32-channel ring that the other producer left
// full of its own audio before each: the first lap of a file writes whole
// blocks, the later ones only what they must, and every block is the one the
// plain routing writes, also across a change of the play channels.
TEST(StereoPlayerRouting, LaterLapsOfTheRingGiveThePlainRoutingsBlocks) {
    test::Mpg123Environment().SetUp();
    TempDir dir;
    std::vector<std::int32_t> samples(2 * 44100 * 8);
    std::uint32_t x = 7;
    for (auto& v : samples) v = static_cast<std::int32_t>(x = x * 1103515245u + 12345u) >> 16;
    const std::string path = dir.file("f.wav");
    writeWav(path, 44100, 16, samples);
    std::vector<std::uint8_t> blocks[2];
    for (int plain = 0; plain < 2; ++plain) {
        PlayerRig rig(32);
        std::memset(rig.s().playbuffer.get(), 0x5A,
                    static_cast<std::size_t>(kRingBlocks) * rig.blockBytes());
        rig.s().play_channel[0] = 6;
        rig.s().play_channel[1] = 7;
        mpg123_handle* decoder = mpg123_new(nullptr, nullptr);
        {
            StereoPlayer player(rig.svc.ctx, decoder, PlayerBuffers::allocate());
            player.setPlain(plain == 1 ? routeBlockReference : nullptr);
            player.newPass();
            int bn = player.preRoll(0);
            player.open(path.c_str(), 0);
            auto produce = [&](int n) {
                for (int i = 0; i < n; ++i) {
                    if (i == 200) {
                        rig.s().play_channel[0] = 1;
                        rig.s().play_channel[1] = 2;
                    }
                    player.produceBlock(bn, bn * rig.blockBytes(), 0);
                    const std::uint8_t* b = rig.s().playbuffer.get() + bn * rig.blockBytes();
                    blocks[plain].insert(blocks[plain].end(), b, b + rig.blockBytes());
                    bn = (bn + 1) % kRingBlocks;
                }
            };
            produce(3 * kRingBlocks);
            // The multitrack player plays in between; then the next file.
            player.teardown();
            std::memset(rig.s().playbuffer.get(), 0x33,
                        static_cast<std::size_t>(kRingBlocks) * rig.blockBytes());
            player.newPass();
            bn = player.preRoll(bn);
            player.open(path.c_str(), 0);
            produce(kRingBlocks + 10);
        }
        mpg123_delete(decoder);
    }
    ASSERT_EQ(blocks[0].size(), blocks[1].size());
    ASSERT_TRUE(blocks[0] == blocks[1]);
}

// Two players on engines of their own, one taking every frame through the
// per-frame steps: the tight loop must give the same blocks.
TEST(StereoPlayerFill, TheTightLoopGivesThePlainStepsBlocksForEveryRateAndFormat) {
    test::Mpg123Environment().SetUp();
    TempDir dir;
    // Noise with full-scale frames and -1 at places, longer than a few reads.
    std::vector<std::int32_t> samples(2 * 9000);
    std::uint32_t x = 99;
    for (auto& v : samples) v = static_cast<std::int32_t>(x = x * 1103515245u + 12345u) >> 8;
    for (std::size_t i = 0; i < samples.size(); i += 97) samples[i] = 0x7FFFFF;
    for (std::size_t i = 5; i < samples.size(); i += 89) samples[i] = -0x800000;
    for (std::size_t i = 7; i < samples.size(); i += 83) samples[i] = -1;
    std::vector<std::int32_t> samples16 = samples;
    for (auto& v : samples16) v >>= 8;
    for (std::uint32_t rate : {8000u, 22050u, 44100u, 48000u, 88200u, 96000u, 192000u}) {
        for (int bits : {16, 24}) {
            for (bool cue : {false, true}) {
                SCOPED_TRACE(std::to_string(rate) + " Hz, " + std::to_string(bits) + " bit" +
                             (cue ? ", cued" : ""));
                std::string path = dir.file("f.wav");
                writeWav(path, rate, bits, bits == 24 ? samples : samples16);
                // The decoder's frames, too, for one rate.
                if (rate == 44100 && bits == 16) {
                    ASSERT_TRUE(test::encodeMp3(path, dir.file("f.mp3")));
                    path = dir.file("f.mp3");
                }
                // A search that finds the first frame loud enough, some way in.
                const int cuemode = cue ? kCuePending : kCueOff;
                std::vector<std::uint8_t> blocks[2];
                for (int plain = 0; plain < 2; ++plain)
                    blocks[plain] = playedBlocks(path, plain == 1, 2, 6, 12, dir.path(), cuemode);
                ASSERT_EQ(blocks[0], blocks[1]);
            }
        }
    }
}

// Past the reach of the cue search (144000 frames), 16-bit frames go four at
// a time through the arithmetic: the blocks are the plain steps' all the same,
// for rates below, at and above the device's, for MP3 and WAV.
TEST(StereoPlayerFill, SixteenBitFramesBeyondTheCueSearchGiveThePlainStepsBlocks) {
    test::Mpg123Environment().SetUp();
    TempDir dir;
    constexpr int kBlocks = 90;  // 184,320 output frames
    for (std::uint32_t rate : {8000u, 22050u, 44100u, 48000u, 96000u, 192000u}) {
        // Noise with the extremes of 16 bits mixed in, long enough for every block.
        std::vector<std::int32_t> samples(2 * (static_cast<std::size_t>(rate) * 4 + 1000));
        std::uint32_t x = rate;
        for (auto& v : samples) v = static_cast<std::int32_t>(x = x * 1103515245u + 12345u) >> 16;
        for (std::size_t i = 0; i < samples.size(); i += 61) samples[i] = -32768;
        for (std::size_t i = 3; i < samples.size(); i += 67) samples[i] = 32767;
        for (std::size_t i = 5; i < samples.size(); i += 71) samples[i] = -1;
        std::vector<std::string> paths = {dir.file(std::to_string(rate) + ".wav")};
        writeWav(paths[0], rate, 16, samples);
        if (rate == 44100) {
            paths.push_back(dir.file("f.mp3"));
            ASSERT_TRUE(test::encodeMp3(paths[0], paths[1]));
        }
        for (const std::string& path : paths) {
            SCOPED_TRACE(path);
            std::vector<std::uint8_t> blocks[2];
            for (int plain = 0; plain < 2; ++plain) {
                int endcounter = 0;
                blocks[plain] =
                    playedBlocks(path, plain == 1, 1, 6, kBlocks, "", kCueOff, &endcounter);
                EXPECT_LT(endcounter, 0) << "the input lasts every block";
            }
            ASSERT_EQ(blocks[0].size(), blocks[1].size());
            ASSERT_TRUE(blocks[0] == blocks[1]);
        }
    }
}

TEST_F(StereoPlayerTest, SameRateGivesThePreviousInputFrameTruncated) {
    // 24-bit samples show the truncation toward zero to a multiple of 4096.
    std::vector<Frame> in = ramp(5000, 1237);
    writeWav(dir.file("same.wav"), 48000, 24, interleave(in));
    open(dir.file("same.wav"));
    EXPECT_EQ(player->highrate(), 0);
    EXPECT_EQ(player->convertFactor(), 0.0f);
    const std::vector<Frame> out = produce(2);
    const std::vector<Frame> wide = shifted(in, 8);
    EXPECT_EQ(out[0], (Frame{0, 0}));
    for (std::size_t k = 1; k < out.size(); ++k)
        ASSERT_EQ(out[k], (Frame{truncated(wide[k - 1].left), truncated(wide[k - 1].right)}))
            << "frame " << k;
    EXPECT_NE(rig.output().find("Sample rate wav: 48000\nResolution 24 bit\nread24\nlowrate\n"),
              std::string::npos);
}

TEST_F(StereoPlayerTest, HalfRateAveragesPairsOfInputFrames) {
    std::vector<Frame> in = ramp(9000, 3);
    writeWav(dir.file("high.wav"), 96000, 16, interleave(in));
    open(dir.file("high.wav"));
    EXPECT_EQ(player->highrate(), 1);
    EXPECT_EQ(player->convertFactor(), -0.5f);
    const std::vector<Frame> out = produce(2);
    const std::vector<Frame> wide = shifted(in, 16);
    for (std::size_t k = 0; k < out.size(); ++k) {
        const Frame& a = wide[2 * k];
        const Frame& b = wide[2 * k + 1];
        ASSERT_EQ(out[k], (Frame{2048 * (b.left / 4096) + 2048 * (a.left / 4096),
                                 2048 * (b.right / 4096) + 2048 * (a.right / 4096)}))
            << "frame " << k;
    }
    EXPECT_NE(rig.output().find("highrate\n"), std::string::npos);
}

TEST_F(StereoPlayerTest, CdRateIsInterpolatedUpToTheDeviceRate) {
    std::vector<Frame> in = ramp(6000, 5);
    writeWav(dir.file("cd.wav"), 44100, 16, interleave(in));
    open(dir.file("cd.wav"));
    EXPECT_FLOAT_EQ(player->convertFactor(), 44100.0f / 48000.0f - 1.0f);
    const std::vector<Frame> out = produce(2);
    const std::vector<Frame> wide = shifted(in, 16);
    EXPECT_EQ(out, referenceConvert(wide, 44100, 48000, out.size()));
    // Linear interpolation at input position k * 44100 / 48000 - 1: the ramp's
    // value there, within the fixed-point rounding and the repeated frame
    // (one in about 12.3), which takes the later neighbour whole.
    const double slope = 5.0 * 65536.0;
    for (std::size_t k = 2; k < out.size(); ++k) {
        const double position = static_cast<double>(k) * 44100.0 / 48000.0 - 1.0;
        const double ideal = (position * 5.0 - 3000.0) * 65536.0;
        ASSERT_NEAR(out[k].left, ideal, 0.0813 * slope + 2 * 4096) << "frame " << k;
    }
}

TEST_F(StereoPlayerTest, EachFormatReachesThePlayChannels) {
    // Frame 0 of the file: left 0x1234 (16-bit) or 0x123456 (24-bit), right negative.
    const std::vector<Frame> in16 = {{0x1234, -0x0567}, {0x0100, 0x0200}};
    const std::vector<Frame> in24 = {{0x123456, -0x056789}, {0x010000, 0x020000}};
    const struct {
        const char* what;
        std::string bytes;
        Frame expected;
    } cases[] = {
        {"16-bit",
         test::wavHeader(48000, 16, 2, 8) + test::pcm16(interleave(in16)),
         {0x12340000, static_cast<std::int32_t>(0xFA990000u)}},
        {"24-bit",
         test::wavHeader(48000, 24, 2, 12) + test::pcm24(interleave(in24)),
         {truncated(0x12345600), truncated(static_cast<std::int32_t>(0xFA987700u))}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::writeFile(dir.file("f.wav"), c.bytes);
        open(dir.file("f.wav"));
        const std::vector<Frame> out = produce(1);
        EXPECT_EQ(out[1], c.expected);
        player->teardown();
    }
}

// Every WAV file of the table plays as its header says: each frame of its data
// chunk once, in order, mono on both sides, nothing of any other chunk; a file
// the player cannot play is refused as a file that cannot be opened is.
TEST_F(StereoPlayerTest, EveryKindOfWavFilePlaysAsItsHeaderSays) {
    for (const test::WavCase& c : test::wavCases(0.05)) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.file("f.wav");
        test::writeFile(path, c.bytes);
        rig.s().playmode = 1;
        rig.output();
        open(path);
        if (c.problem != WavProblem::kNone) {
            EXPECT_EQ(player->filetype(), StereoPlayer::kNone);
            EXPECT_EQ(rig.s().playmode.load(), 5);
            EXPECT_NE(rig.output().find("Open wav: " + path + "\nmp3playfile 0 open error\n"),
                      std::string::npos);
            EXPECT_EQ(produce(1), std::vector<Frame>(kBlockFrames, Frame{0, 0}));
            player->teardown();
            continue;
        }
        ASSERT_EQ(player->filetype(), StereoPlayer::kWav);
        EXPECT_EQ(rig.s().playmode.load(), 1);
        const std::vector<Frame> out = playToEnd();
        if (c.format.rate != 48000) {
            // Converted: as long as the file at the device rate.
            EXPECT_NEAR(static_cast<double>(soundingSpan(out)),
                        static_cast<double>(c.frames) * 48000.0 / c.format.rate, 8.0);
        } else {
            // At the device rate each frame follows one frame late, cut to 12 bits below the top.
            const int bits = c.format.bits;
            auto wide = [bits](std::int32_t v) {
                return truncated(
                    static_cast<std::int32_t>(static_cast<std::uint32_t>(v) << (32 - bits)));
            };
            for (std::size_t k = 0; k < out.size(); ++k) {
                Frame expected{0, 0};
                if (k >= 1 && k <= c.frames) {
                    const int right = c.format.channels == 2 ? 1 : 0;
                    expected = {wide(test::wavCaseSample(k - 1, 0, bits)),
                                wide(test::wavCaseSample(k - 1, right, bits))};
                }
                ASSERT_EQ(out[k], expected) << "frame " << k;
            }
        }
        player->teardown();
    }
}

// Stick entries that are no regular file within the stick fail to open as a
// missing file does, without waiting: FIFOs, sockets, device nodes, links to
// them and links that lead out of the stick. A link within it plays.
TEST_F(StereoPlayerTest, OnlyRegularFilesWithinTheStickAreOpened) {
    TempDir outside;
    const std::string stick = dir.path();
    writeWav(outside.file("real.wav"), 48000, 16, std::vector<std::int32_t>(2 * 5000, 1000));
    ASSERT_EQ(::mkdir(dir.file("sub").c_str(), 0755), 0);
    writeWav(dir.file("sub/real.wav"), 48000, 16, std::vector<std::int32_t>(2 * 5000, 1000));
    ASSERT_TRUE(makeMp3(dir.file("sub/real.mp3"), 44100, 2, 0.5));
    for (const char* fifo : {"fifo", "fifo.wav", "fifo.mp3"})
        ASSERT_TRUE(test::makeFifo(dir.file(fifo)));
    ASSERT_TRUE(test::makeFifo(outside.file("fifo")));
    const struct {
        std::string name;
        bool made;
        int filetype;
    } cases[] = {
        {"fifo.wav", true, StereoPlayer::kNone},
        {"fifo.mp3", true, StereoPlayer::kNone},
        {"to-fifo.wav", test::makeSymlink("fifo", dir.file("to-fifo.wav")), StereoPlayer::kNone},
        {"to-fifo.mp3", test::makeSymlink(dir.file("fifo"), dir.file("to-fifo.mp3")),
         StereoPlayer::kNone},
        {"to-outer-fifo.wav",
         test::makeSymlink(outside.file("fifo"), dir.file("to-outer-fifo.wav")),
         StereoPlayer::kNone},
        {"socket.mp3", test::makeSocket(dir.file("socket.mp3")), StereoPlayer::kNone},
        {"device.wav", test::makeDeviceNode(dir.file("device.wav")), StereoPlayer::kNone},
        {"outside.wav", test::makeSymlink(outside.file("real.wav"), dir.file("outside.wav")),
         StereoPlayer::kNone},
        {"dangling.mp3", test::makeSymlink("gone.mp3", dir.file("dangling.mp3")),
         StereoPlayer::kNone},
        {"inside.wav", test::makeSymlink("sub/real.wav", dir.file("inside.wav")),
         StereoPlayer::kWav},
        {"inside.mp3", test::makeSymlink(dir.file("sub/real.mp3"), dir.file("inside.mp3")),
         StereoPlayer::kMp3},
    };
    const test::FifoWatchdog watchdog(
        {dir.file("fifo"), dir.file("fifo.wav"), dir.file("fifo.mp3"), outside.file("fifo")});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.made) continue;  // a device node needs the right to make one
        rig.s().playmode = 1;
        rig.output();
        const std::string path = dir.file(c.name);
        open(path);
        EXPECT_EQ(player->filetype(), c.filetype);
        const bool wav = c.name.substr(c.name.size() - 3) == "wav";
        if (c.filetype == StereoPlayer::kNone) {
            EXPECT_EQ(rig.s().playmode.load(), 5);
            EXPECT_NE(rig.output().find(wav ? "mp3playfile 0 open error\n"
                                            : "Cannot open " + path + ": "),
                      std::string::npos);
        } else {
            EXPECT_EQ(rig.s().playmode.load(), 1);
            EXPECT_GT(soundingSpan(produce(2)), 0u);
        }
        player->teardown();
    }
    EXPECT_FALSE(watchdog.fired()) << "an open waited on a FIFO";
    (void)stick;
}

// MP3 files come out of the decoder as stereo at the file's first rate: a mono
// file plays on both sides as long as it lasts, a file whose rate and channel
// count change midway plays whole at the first rate, and damaged frames are
// skipped, the file playing on; a file with nothing decodable after its start
// still ends.
TEST_F(StereoPlayerTest, Mp3FilesPlayWholeWhateverTheirFramesHold) {
    ASSERT_TRUE(makeMp3(dir.file("mono.mp3"), 44100, 1, 1.0));
    ASSERT_TRUE(makeMp3(dir.file("a.mp3"), 44100, 2, 0.6));
    ASSERT_TRUE(makeMp3(dir.file("b.mp3"), 22050, 1, 0.6, 64));
    const std::string a = test::readFile(dir.file("a.mp3"));
    const std::string b = test::readFile(dir.file("b.mp3"));
    test::writeFile(dir.file("changing.mp3"), a + b);
    // Junk in the middle of the file, between frames and across them.
    std::string damaged = a;
    std::uint32_t x = 7;
    std::string junk;
    for (int i = 0; i < 5000; ++i)
        junk.push_back(static_cast<char>((x = x * 1103515245u + 12345u) >> 24));
    damaged.insert(damaged.size() / 2, junk);
    damaged.replace(damaged.size() / 4, 800, 800, '\0');
    test::writeFile(dir.file("damaged.mp3"), damaged);
    test::writeFile(dir.file("dead.mp3"), a.substr(0, 3000) + std::string(1 << 20, '\0'));
    // How long each plays: the encoder's delay and padding, and the frames
    // the damage took, make it differ from the audio encoded.
    const struct {
        const char* name;
        double shortest, longest;
        bool mono_then;  // from the middle on both sides carry the same
    } cases[] = {
        {"mono.mp3", 0.97, 1.03, true},
        {"changing.mp3", 1.15, 1.3, true},
        {"damaged.mp3", 0.45, 0.62, false},
        {"dead.mp3", 0.0, 0.2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open(dir.file(c.name));
        ASSERT_EQ(player->filetype(), StereoPlayer::kMp3);
        const std::vector<Frame> out = playToEnd();
        const double seconds = static_cast<double>(soundingSpan(out)) / 48000.0;
        EXPECT_GE(seconds, c.shortest);
        EXPECT_LE(seconds, c.longest);
        if (c.mono_then) {
            const std::size_t mid = out.size() / 2;
            int differ = 0;
            for (std::size_t k = mid; k < mid + 4800; ++k) differ += out[k].left != out[k].right;
            EXPECT_EQ(differ, 0);
            EXPECT_NE(out[mid + 100].left, 0);
        }
        player->teardown();
    }
}

TEST_F(StereoPlayerTest, Mp3DecodesFromItsFirstFrameIntoThePlayChannels) {
    // Left: a 1 kHz tone; right: silence. One second at 44.1 kHz.
    std::vector<std::int32_t> left, right;
    for (int i = 0; i < 44100; ++i) {
        left.push_back(static_cast<std::int32_t>(16000 * std::sin(2 * M_PI * 1000 * i / 44100.0)));
        right.push_back(0);
    }
    writeWav(dir.file("tone.wav"), 44100, 16, stereo(left, right));
    ASSERT_TRUE(test::encodeMp3(dir.file("tone.wav"), dir.file("tone.mp3")));
    open(dir.file("tone.mp3"));
    EXPECT_EQ(player->filetype(), StereoPlayer::kMp3);
    std::vector<Frame> out;
    while (player->endcounter() < 0 && out.size() < 100000) {
        const std::vector<Frame> more = produce(1);
        out.insert(out.end(), more.begin(), more.end());
    }
    const std::string lines = rig.output();
    EXPECT_EQ(lines.find("unable to decode first frame"), std::string::npos);
    EXPECT_NE(lines.find("Open mp3: " + dir.file("tone.mp3") + "\nlowrate\n"), std::string::npos);
    EXPECT_NE(lines.find("mpg123_read error\n"), std::string::npos);
    double left_energy = 0, right_energy = 0;
    std::size_t sounding = 0;
    for (const Frame& f : out) {
        left_energy += std::pow(f.left / 65536.0, 2);
        right_energy += std::pow(f.right / 65536.0, 2);
        if (f.left != 0) sounding = &f - out.data() + 1;
    }
    // The tone's RMS is 16000 / sqrt(2); the silent side stays far below it.
    EXPECT_NEAR(std::sqrt(left_energy / 48000.0), 11314.0, 600.0);
    EXPECT_LT(std::sqrt(right_energy / 48000.0), 100.0);
    // One second of audio at the device rate, give or take the encoder's padding.
    EXPECT_NEAR(static_cast<double>(sounding), 48000.0, 1200.0);
}

TEST_F(StereoPlayerTest, CueFindsTheFirstAudibleFrame) {
    // The level is the sum of the quarters of the current and previous samples
    // of both sides: a constant 79 on both sides crosses at frame 1, 78 never.
    const int quiet = 1000;
    const struct {
        const char* what;
        std::vector<Frame> frames;
        int found_at;  // -1: the search gives up after 144000 frames
    } cases[] = {
        {"silence, then sound",
         [&] {
             std::vector<Frame> f(quiet, Frame{0, 0});
             f.insert(f.end(), 3000, Frame{20000, 20000});
             return f;
         }(),
         quiet},
        {"79 on both sides", std::vector<Frame>(5000, Frame{79, 79}), 1},
        {"78 on both sides", std::vector<Frame>(150000, Frame{78, 78}), -1},
        {"loud but cancelling", std::vector<Frame>(150000, Frame{20000, -20000}), -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeWav(dir.file("cue.wav"), 48000, 16, interleave(c.frames));
        rig.s().cuemode = 2;  // as the thread sets it at the end of a block in mode 4
        rig.s().playmode = 4;
        open(dir.file("cue.wav"));
        const std::vector<Frame> out = produce(1);
        const std::vector<Frame> wide = shifted(c.frames, 16);
        if (c.found_at >= 0) {
            EXPECT_EQ(rig.s().playmode.load(), 3);
            EXPECT_EQ(rig.s().cuemode.load(), 4);
            EXPECT_EQ(player->fileLength(), c.found_at + 1 + kBlockFrames);
            EXPECT_EQ(out[0], wide[c.found_at]);
            EXPECT_EQ(out[1], wide[c.found_at + 1]);
        } else {
            EXPECT_EQ(rig.s().playmode.load(), 4);
            EXPECT_EQ(rig.s().cuemode.load(), 3);
            EXPECT_EQ(player->fileLength(), kCueSearchFrames + kBlockFrames);
            EXPECT_EQ(out[0], (Frame{truncated(wide[kCueSearchFrames - 1].left),
                                     truncated(wide[kCueSearchFrames - 1].right)}));
        }
        player->teardown();
    }
}

TEST_F(StereoPlayerTest, NothingButTheFileIsPlayed) {
    // First a loud file fills the stereo buffer; then each case's file of a
    // constant value: exactly its frames sound (after the one-frame delay of
    // the conversion), whatever the last read returned; the rest is silence.
    writeWav(dir.file("loud.wav"), 48000, 16, std::vector<std::int32_t>(2 * 5000, 30000));
    const struct {
        const char* what;
        int bits, frames, extra_bytes;
    } cases[] = {
        {"shorter than one read", 16, 1000, 0},
        {"a short second read", 16, 3072 + 100, 0},
        {"24-bit, a short read ending in a partial frame", 24, 1536 + 77, 4},
        {"no sample at all", 16, 0, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        open(dir.file("loud.wav"));
        produce(1);
        player->teardown();
        const std::int32_t value = c.bits == 24 ? 0x123456 : 0x1234;
        std::string data = c.bits == 24
                               ? test::pcm24(std::vector<std::int32_t>(2 * c.frames, value))
                               : test::pcm16(std::vector<std::int32_t>(2 * c.frames, value));
        data += std::string(static_cast<std::size_t>(c.extra_bytes), '\x7f');
        test::writeFile(
            dir.file("short.wav"),
            test::wavHeader(48000, c.bits, 2, static_cast<std::uint32_t>(data.size())) + data);
        open(dir.file("short.wav"));
        const std::vector<Frame> out = produce(3);
        const std::int32_t expected = c.bits == 24 ? truncated(value << 8) : value << 16;
        for (std::size_t k = 0; k < out.size(); ++k) {
            const bool sounds = k >= 1 && k <= static_cast<std::size_t>(c.frames);
            ASSERT_EQ(out[k], (sounds ? Frame{expected, expected} : Frame{0, 0})) << "frame " << k;
        }
        EXPECT_EQ(player->endcounter(), kEndCountdown);
        player->teardown();
    }
}

TEST_F(StereoPlayerTest, BlocksLeftFlaggedByAnEarlierPlaybackDoNotSoundBeforeTheFile) {
    // A stopped multitrack playback leaves blocks it filled ahead flagged;
    // the two the pre-roll passes over go out as silence, the file's own from
    // its first block on.
    writeWav(dir.file("a.wav"), 48000, 16, std::vector<std::int32_t>(2 * 100, 1000));
    for (auto& flag : rig.s().playbufferOK) flag.store(1);
    const int first = bn;
    open(dir.file("a.wav"));
    EXPECT_EQ(bn, (first + kPreRollPassed) % kRingBlocks);
    for (int i = 0; i < kPreRollPassed; ++i)
        EXPECT_EQ(rig.s().playbufferOK[(first + i) % kRingBlocks].load(), 0) << "block " << i;
    const int own = bn;
    produce(1);
    EXPECT_EQ(rig.s().playbufferOK[own].load(), 1);
}

TEST_F(StereoPlayerTest, OpeningCancelsARunningCountdown) {
    writeWav(dir.file("a.wav"), 48000, 16, std::vector<std::int32_t>(2 * 100, 1000));
    open(dir.file("a.wav"));
    produce(1);
    ASSERT_EQ(player->endcounter(), kEndCountdown);
    player->teardown();
    open(dir.file("a.wav"));
    EXPECT_EQ(player->endcounter(), -1);
    EXPECT_EQ(produce(1)[1], (Frame{1000 << 16, 1000 << 16}));
}

TEST_F(StereoPlayerTest, FailedOpensPlaySilenceAndKeepNothing) {
    writeWav(dir.file("ok.wav"), 48000, 16, std::vector<std::int32_t>(2 * 5000, 1000));
    test::writeFile(dir.file("empty.wav"), test::wavHeader(48000, 16, 2, 0));
    test::writeFile(dir.file("bad.mp3"), "not an mp3 at all");
    const struct {
        const char* what;
        std::string filename;
        bool buffers;
        std::string line;
        int filetype;
    } cases[] = {
        {"a WAV file that cannot be opened", dir.file("missing.wav"), true,
         "mp3playfile 0 open error\n", StereoPlayer::kNone},
        {"a WAV file without samples", dir.file("empty.wav"), true, "Resolution 16 bit\nlowrate\n",
         StereoPlayer::kWav},
        {"an MP3 file that cannot be opened", dir.file("missing.mp3"), true,
         "Cannot open " + dir.file("missing.mp3") + ": ", StereoPlayer::kNone},
        {"a name that marks neither", dir.file("x.txt"), true, "lowrate\n", StereoPlayer::kNone},
        {"an entry naming nothing", "", true, "lowrate\n", StereoPlayer::kNone},
        {"no buffers to play with", dir.file("ok.wav"), false, "lowrate\n", StereoPlayer::kNone},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PlayerBuffers buffers = PlayerBuffers::allocate();
        if (!c.buffers) buffers.scratch.reset();
        player = std::make_unique<StereoPlayer>(rig.svc.ctx, decoder, std::move(buffers));
        rig.s().playmode = 1;
        rig.output();
        open(c.filename);
        EXPECT_EQ(rig.s().playmode.load(), 5);
        EXPECT_EQ(player->filetype(), c.filetype);
        const std::vector<Frame> out = produce(1);
        EXPECT_EQ(out, std::vector<Frame>(kBlockFrames, Frame{0, 0}));
        EXPECT_NE(rig.output().find(c.line), std::string::npos);
        player->teardown();
    }
}

TEST_F(StereoPlayerTest, TeardownDropsEveryBlockAndReleasesTheFile) {
    writeWav(dir.file("a.wav"), 48000, 16, std::vector<std::int32_t>(2 * 5000, 1000));
    open(dir.file("a.wav"));
    produce(3);
    rig.output();
    player->teardown();
    for (int i = 0; i < kRingBlocks; ++i) EXPECT_EQ(rig.s().playbufferOK[i].load(), 0);
    std::string expected;
    for (int i = 0; i < kRingBlocks; ++i) expected += "emptybuffer " + std::to_string(i) + "\n";
    EXPECT_EQ(rig.output(), expected + "Free wav\n");
    EXPECT_EQ(player->filetype(), StereoPlayer::kNone);
}

}  // namespace
}  // namespace quorvel
