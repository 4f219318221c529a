// The takes as the page lists and downloads them, from a track folder with
// takes, a link, special files and names that are no track's.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/special_files.h"
#include "support/temp_dir.h"
#include "support/track_files.h"
#include "takes.h"
#include "web_support.h"

namespace quorvel::web {
namespace {

using quorvel::test::TempDir;

// Builds a folder that holds two takes beside entries that must not count as tracks, then runs the
// listing, the request parser and the download against it. A take is the group of track files
// sharing one prefix, which ends in an underscore. That prefix ties the parts together: the
// listing reports it, the parser yields it for an archive path, and the download opens a whole
// take by it. The folder is built anew for each test that uses the fixture, and readAll drains a
// download so its bytes can be compared with the files on disk.
constexpr char kOld[] = "track_2024-01-31_120000_";
constexpr char kNew[] = "track_2024-02-01_090500_";

// File names count inputs from 1 while trackSample is given them from 0, so 03.wav holds the
// samples of index 2 and 12.wav those of index 11.
class TakesTest : public ::testing::Test {
  protected:
    TakesTest() {
        quorvel::test::writeTrackFile(
            dir.file(std::string(kOld) + "01.wav"), 48000,
            [](std::uint32_t k) { return quorvel::test::trackSample(0, k); });
        quorvel::test::writeTrackFile(
            dir.file(std::string(kNew) + "03.wav"), 96000,
            [](std::uint32_t k) { return quorvel::test::trackSample(2, k); }, 44100);
        // A header cut short by a power cut: the size on the disk counts.
        quorvel::test::writeTrackFile(
            dir.file(std::string(kNew) + "12.wav"), 44100,
            [](std::uint32_t k) { return quorvel::test::trackSample(11, k); }, 44100);
        // The tail is 13230 bytes, or 4410 frames of 3 bytes, so the file holds 48510 frames while
        // its header was written for 44100.
        quorvel::test::writeFile(dir.file(std::string(kNew) + "12.wav"),
                                 quorvel::test::readFile(dir.file(std::string(kNew) + "12.wav")) +
                                     std::string(3 * 4410, '\1'));
        // None of these is a take's track.
        quorvel::test::makeSymlink(outside.file("x.wav"), dir.file(std::string(kNew) + "04.wav"));
        // A symlink may be made before its target exists. The target lies outside the takes
        // folder, so following the link would bring in a file from elsewhere.
        quorvel::test::writeFile(outside.file("x.wav"), "secret");
        // A plain open of a FIFO for reading waits for a writer, and none ever comes here.
        quorvel::test::makeFifo(dir.file(std::string(kNew) + "05.wav"));
        std::filesystem::create_directory(dir.file(std::string(kNew) + "06.wav"));
        // The name has the right shape but its input number is out of range; the parser's table
        // refuses 33 as well.
        quorvel::test::writeFile(dir.file(std::string(kNew) + "33.wav"), "no input 33");
        quorvel::test::writeFile(dir.file("track_2024-02-01_0905_01.wav"), "short time");
        quorvel::test::writeFile(dir.file("notes.txt"), "notes");
    }

    TempDir dir, outside;
};

TEST_F(TakesTest, ListedNewestFirstWithTheirTracksLengthAndSize) {
    const std::vector<Take> takes = listTakes(dir.path());
    ASSERT_EQ(takes.size(), 2u);
    EXPECT_EQ(takes[0].prefix, kNew);
    EXPECT_EQ(takes[0].start, "2024-02-01 09:05:00");
    EXPECT_EQ(takes[0].rate, 44100u);
    ASSERT_EQ(takes[0].tracks.size(), 2u);
    EXPECT_EQ(takes[0].tracks[0].input, 3);
    EXPECT_EQ(takes[0].tracks[1].input, 12);
    // A take is as long as its longest track: 96000 frames against 48510, not their sum.
    EXPECT_EQ(takes[0].frames, 96000u);
    // This is 44 + 288000 + 44 + 145530 = 433618 bytes. Taking the second track's size from its
    // header would come out 13230 short.
    EXPECT_EQ(takes[0].bytes, 44u + 3 * 96000 + 44 + 3 * (44100 + 4410));
    EXPECT_EQ(takes[1].prefix, kOld);
    EXPECT_EQ(takes[1].frames, 48000u);

    const std::string json = takesJson(takes);
    EXPECT_EQ(test::field(json, "t"), "\"takes\"");
    // 96000 frames at 44100 Hz last 2.1769 s, which is written with three decimals.
    EXPECT_NE(json.find("{\"name\":\"track_2024-02-01_090500_\",\"start\":\"2024-02-01 09:05:00\","
                        "\"seconds\":2.177,\"rate\":44100,"),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("\"archive\":\"track_2024-02-01_090500.tar\""), std::string::npos);
    EXPECT_NE(json.find("{\"input\":12,\"file\":\"track_2024-02-01_090500_12.wav\","),
              std::string::npos);
    // A folder that does not exist gives an empty list, the same as one without takes.
    EXPECT_TRUE(listTakes(dir.file("none")).empty());
}

TEST(TakeNames, OnlyATrackFileOrATakesArchiveIsADownload) {
    // For an archive the expected name is the take's prefix with its underscore, although the path
    // has none before ".tar"; a path that does have one is refused.
    const struct {
        const char* path;
        bool ok, archive;
        const char* name;
    } cases[] = {
        {"/takes/track_2024-02-01_090500_03.wav", true, false, "track_2024-02-01_090500_03.wav"},
        {"/takes/track_2024-02-01_090500.tar", true, true, "track_2024-02-01_090500_"},
        {"/takes/track_2024-02-01_090500_33.wav", false, false, ""},
        {"/takes/track_2024-02-01_090500_00.wav", false, false, ""},
        {"/takes/../etc/passwd", false, false, ""},
        {"/takes/track_2024-02-01_090500_03.wav/..", false, false, ""},
        {"/takes/%2e%2e/track_2024-02-01_090500_03.wav", false, false, ""},
        {"/takes/track_2024-02-01_09050x.tar", false, false, ""},
        {"/takes/track_2024-02-01_090500_.tar", false, false, ""},
        {"/tracks/track_2024-02-01_090500_03.wav", false, false, ""},
        {"/takes/", false, false, ""},
    };
    for (const auto& c : cases) {
        DownloadRequest d;
        ASSERT_EQ(parseDownload(c.path, d), c.ok) << c.path;
        // After a refusal the contents of d are not looked at, so the empty names in the table are
        // mere fillers.
        if (!c.ok) continue;
        EXPECT_EQ(d.archive, c.archive) << c.path;
        EXPECT_EQ(d.name, c.name) << c.path;
    }
}

// A read of 0 bytes before done() ends the loop, so a download that stalls shows up as a short
// result in the caller's comparison and not as a test that never ends.
std::string readAll(TakeDownload& d, std::size_t piece) {
    std::string out;
    std::vector<std::uint8_t> buf(piece);
    while (!d.done()) {
        const std::size_t n = d.read(buf.data(), buf.size());
        if (n == 0) break;
        out.append(reinterpret_cast<const char*>(buf.data()), n);
    }
    return out;
}

TEST_F(TakesTest, AWholeTakeIsATarArchiveOfItsTracksAsTarReadsIt) {
    std::string error;
    auto d = TakeDownload::open(dir.path(), {true, kNew}, error);
    ASSERT_TRUE(d) << error;
    EXPECT_EQ(d->fileName(), "track_2024-02-01_090500.tar");
    const std::string tar = readAll(*d, 1000);  // pieces that cut headers and files
    EXPECT_EQ(tar.size(), d->size());
    // Tar works in blocks of 512 bytes and pads each file's contents to that: the 288044 bytes of
    // the first track take up 288256.
    EXPECT_EQ(tar.size() % 512, 0u);
    quorvel::test::writeFile(outside.file("take.tar"), tar);
    // tar itself lists and unpacks it: the two tracks, byte for byte.
    const std::string unpack = outside.file("unpacked");
    std::filesystem::create_directory(unpack);
    ASSERT_EQ(std::system(("tar -xf " + outside.file("take.tar") + " -C " + unpack).c_str()), 0);
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(unpack))
        names.push_back(e.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{std::string(kNew) + "03.wav",
                                               std::string(kNew) + "12.wav"}));
    // For 12.wav this also proves that the bytes past the length in its header are in the archive.
    for (const std::string& n : names)
        EXPECT_EQ(quorvel::test::readFile(unpack + "/" + n), quorvel::test::readFile(dir.file(n)))
            << n;
}

TEST_F(TakesTest, OneTrackIsItsFileAndNothingElseIsServed) {
    std::string error;
    auto d = TakeDownload::open(dir.path(), {false, std::string(kOld) + "01.wav"}, error);
    ASSERT_TRUE(d) << error;
    EXPECT_STREQ(d->contentType(), "audio/wav");
    // The file has 144044 bytes, so even full pieces of 65536 need three reads.
    EXPECT_EQ(readAll(*d, 65536), quorvel::test::readFile(dir.file(std::string(kOld) + "01.wav")));
    // A link (even to a file), a FIFO (which must not block), a folder, a
    // take that is not there.
    for (const char* n : {"04.wav", "05.wav", "06.wav", "07.wav"})
        EXPECT_FALSE(TakeDownload::open(dir.path(), {false, std::string(kNew) + n}, error)) << n;
    EXPECT_FALSE(TakeDownload::open(dir.path(), {true, "track_2023-01-01_000000_"}, error));
}

}  // namespace
}  // namespace quorvel::web
