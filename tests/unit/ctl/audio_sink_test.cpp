#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio_sink.h"
#include "support/temp_dir.h"

namespace quorvel::ctl {
namespace {

std::uint32_t u32(const std::string& b, std::size_t off) {
    std::uint32_t v;
    std::memcpy(&v, b.data() + off, 4);
    return v;
}
std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7);
    return v;
}

TEST(AudioSink, WavFileKeepsItsHeaderUpToDate) {
    test::TempDir dir;
    const std::string path = dir.file("monitor.wav");
    AudioSink sink;
    std::string error;
    ASSERT_TRUE(sink.openWav(path, 8000, error)) << error;
    EXPECT_EQ(u32(test::readFile(path), 40), 0u);  // sizes known from the start: none yet
    const auto block = pattern(8192, 1);
    std::string expected;
    // 4 blocks = 32768 bytes, one second at 8000 Hz: the header catches up.
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(sink.write(block.data(), block.size(), error)) << error;
        expected.append(block.begin(), block.end());
    }
    EXPECT_EQ(u32(test::readFile(path), 40), 32768u);  // before the end, in case of a crash
    ASSERT_TRUE(sink.write(block.data(), 100, error));
    expected.append(block.begin(), block.begin() + 100);
    ASSERT_TRUE(sink.finish(error)) << error;
    const std::string b = test::readFile(path);
    ASSERT_EQ(b.size(), 44u + expected.size());
    EXPECT_EQ(u32(b, 4), 36u + expected.size());
    EXPECT_EQ(u32(b, 40), expected.size());
    EXPECT_EQ(u32(b, 24), 8000u);
    EXPECT_EQ(b.substr(44), expected);
}

TEST(AudioSink, PipesGetRawPcmOrAStreamingWav) {
    std::signal(SIGPIPE, SIG_IGN);  // as quorvel-ctl runs: a closed pipe is an error, not a kill
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    AudioSink raw;
    raw.openRaw(fds[1]);
    const auto block = pattern(8192, 9);
    std::string error;
    ASSERT_TRUE(raw.write(block.data(), block.size(), error));
    std::vector<std::uint8_t> got(8192);
    ASSERT_EQ(::read(fds[0], got.data(), got.size()), 8192);
    EXPECT_EQ(got, block);  // no header, the samples as sent
    ::close(fds[0]);
    EXPECT_FALSE(raw.write(block.data(), block.size(), error));  // the reader has gone
    EXPECT_EQ(error, "the output was closed");
    ::close(fds[1]);

    // A WAV file on a FIFO cannot be patched: it states streaming sizes.
    test::TempDir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string header;
    std::thread reader([&] { header = test::readFile(fifo); });
    {
        AudioSink wav;
        ASSERT_TRUE(wav.openWav(fifo, 48000, error)) << error;
        ASSERT_TRUE(wav.write(block.data(), block.size(), error));
        ASSERT_TRUE(wav.finish(error)) << error;
    }
    reader.join();
    ASSERT_EQ(header.size(), 44u + 8192u);
    EXPECT_EQ(u32(header, 4), 0xFFFFFFFFu);
    EXPECT_EQ(u32(header, 40), 0xFFFFFFFFu);
}

}  // namespace
}  // namespace quorvel::ctl
