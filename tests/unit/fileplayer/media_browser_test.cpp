/*
 * Exercises a media browser against real directory trees and checks the results in the shared
 * engine state: the current path, the packed playlist, its length and the mode codes. A typical
 * test builds a tree under a temporary root, calls scan, then decodes the playlist bytes and
 * compares them with the expected entries. Other tests write the path straight into the state
 * before scan or listUp, which lets them start from places the browser never walked to. What the
 * browser prints is part of the expectations, so standard output is captured from before its
 * construction until teardown.
 */
#include "fileplayer/media_browser.h"

#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fixture.h"
#include "support/special_files.h"
#include "support/temp_dir.h"

namespace quorvel {
namespace {

using test::Service;
using test::TempDir;
using test::writeFile;

// One decoded playlist entry; the expected lists use kind 0 for a directory and 1 for a file.
struct Entry {
    std::string name;
    int kind;
    bool operator==(const Entry&) const = default;
};

// GoogleTest picks this up to print entries readably when a list comparison fails.
std::ostream& operator<<(std::ostream& os, const Entry& e) {
    return os << "{" << e.name << ", " << e.kind << "}";
}

class MediaBrowserTest : public ::testing::Test {
  protected:
    MediaBrowserTest() {
        // Has to come before reset, which puts the current path at the media root.
        svc.settings.media_root = root.path();
        ::testing::internal::CaptureStdout();
        browser_ = std::make_unique<MediaBrowser>(svc.ctx);
        browser().reset();
    }
    ~MediaBrowserTest() override { keep(::testing::internal::GetCapturedStdout()); }

    std::string output() {
        // Fetching the text ends the capture, so a new one starts at once. A call therefore
        // returns just what was printed since the previous call.
        std::string out = ::testing::internal::GetCapturedStdout();
        ::testing::internal::CaptureStdout();
        return keep(out);
    }
    // Failure messages go to standard output too: shown on standard error once failed.
    static const std::string& keep(const std::string& out) {
        if (HasFailure()) std::fputs(out.c_str(), stderr);
        return out;
    }
    void mkdir(const std::string& rel) {
        // A failed ASSERT returns from this helper alone; the calling test carries on with the
        // failure recorded.
        ASSERT_EQ(::mkdir(root.file(rel).c_str(), 0755), 0) << rel;
    }
    void touch(const std::string& rel) { writeFile(root.file(rel), "x"); }
    // A stick of its own at dir, its root the current directory.
    void stickAt(const TempDir& dir) {
        svc.settings.media_root = dir.path();
        // The browser shares svc.state with the one it replaces, so path() and list() work
        // unchanged. The directory must outlive the scans made on it.
        browser_ = std::make_unique<MediaBrowser>(svc.ctx);
        browser().reset();
    }

    std::string path() {
        char p[kPathBytes];
        svc.state.path.readString(0, kPathBytes, p, sizeof p);
        return p;
    }
    std::vector<Entry> list() {
        std::vector<Entry> out;
        for (int i = 0; i < svc.state.playlistlength.load(); ++i) {
            // Entry i starts at i * kPlayEntryBytes: the name comes first, bytes 250 to 254 are
            // zero, and byte 255 holds the kind.
            const std::size_t base = static_cast<std::size_t>(i) * kPlayEntryBytes;
            char name[kPlayEntryBytes];
            svc.state.playfilelist.readString(base, protocol::kPlayEntryNameSize, name,
                                              sizeof name);
            out.push_back({name, svc.state.playfilelist.get(base + 255)});
            // These bytes would show leftovers of an older list if a scan wrote just the name and
            // the kind.
            for (int b = 250; b < 255; ++b)
                EXPECT_EQ(svc.state.playfilelist.get(base + b), 0)
                    << "entry " << i << " byte " << b;
        }
        return out;
    }

    // Declaration order matters: members are destroyed in reverse, so the browser goes before the
    // service whose context it was given, and the directory goes last.
    TempDir root;
    Service svc;
    MediaBrowser& browser() { return *browser_; }
    std::unique_ptr<MediaBrowser> browser_;
};

struct TreeCase {
    const char* what;
    std::vector<std::string> dirs;
    std::vector<std::string> files;
    std::vector<Entry> expected;
};

TEST_F(MediaBrowserTest, ListsVisibleDirectoriesThenAudioFilesInByteOrder) {
    // 248 letters plus the 4 of ".wav". The extension lies partly beyond the 250 stored
    // characters, yet the file must still count as audio.
    const std::string long_name = std::string(248, 'n') + ".wav";  // 252 characters
    // Byte order puts "A" (0x41) before "b" (0x62), and "." (0x2E) before "x". A leading dot hides
    // a directory but not an audio file, and the extension match is case-sensitive, so "a.WAV" is
    // left out.
    const TreeCase cases[] = {
        {"the stick of the example",
         {"b", "A", ".hidden"},
         {"x.mp3", "a.WAV", "._y.wav", "notes.txt"},
         {{"A", 0}, {"b", 0}, {"._y.wav", 1}, {"x.mp3", 1}}},
        {"a directory with an audio name",
         {"song.wav"},
         {"z.wav"},
         {{"song.wav", 0}, {"z.wav", 1}}},
        {"an empty directory", {}, {}, {}},
        {"a 252-character name keeps its first 250",
         {},
         {long_name},
         {{long_name.substr(0, 250), 1}}},
    };
    for (const TreeCase& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        stickAt(dir);
        for (const auto& d : c.dirs) ::mkdir(dir.file(d).c_str(), 0755);
        for (const auto& f : c.files) writeFile(dir.file(f), "x");
        svc.state.playfilelist.fill(0, 0xFF, 8 * kPlayEntryBytes);  // an older list's bytes
        browser().scan();
        EXPECT_EQ(list(), c.expected);
        // The newline is part of the search, so a length of 2 cannot match a printed 25.
        EXPECT_NE(output().find("playlistlength " + std::to_string(c.expected.size()) + "\n"),
                  std::string::npos);
    }
}

TEST_F(MediaBrowserTest, StoresTheFirst256EntriesAndPrintsEveryName) {
    // Directories fill the list first: 300 of them take all 256 places and leave none for files,
    // while 200 leave 56.
    const struct {
        int dirs, files, stored_dirs, stored_files;
    } cases[] = {{300, 10, 256, 0}, {200, 100, 200, 56}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.dirs) + " directories, " + std::to_string(c.files) +
                     " files");
        TempDir dir;
        stickAt(dir);
        // Numbering from 1000 gives every name four digits, so byte order equals numeric order and
        // the last stored name can be computed.
        for (int i = 0; i < c.dirs; ++i)
            ::mkdir(dir.file("d" + std::to_string(1000 + i)).c_str(), 0755);
        for (int i = 0; i < c.files; ++i)
            writeFile(dir.file("f" + std::to_string(1000 + i) + ".wav"), "");
        browser().scan();
        const std::vector<Entry> got = list();
        ASSERT_EQ(got.size(), 256u);
        // For 300 directories this is entry 255, "d1255"; for 200 it is entry 199, "d1199".
        EXPECT_EQ(got[c.stored_dirs - 1],
                  (Entry{"d" + std::to_string(1000 + c.stored_dirs - 1), 0}));
        if (c.stored_files > 0) {
            // With 200 directories stored, entry 255 is the 56th file, "f1055.wav".
            EXPECT_EQ(got[255],
                      (Entry{"f" + std::to_string(1000 + c.stored_files - 1) + ".wav", 1}));
        }
        const std::string out = output();
        // Printing goes past the stored entries: "d1299" appears although the list ended at
        // "d1255".
        EXPECT_NE(out.find("d" + std::to_string(1000 + c.dirs - 1) + "\n"), std::string::npos);
        EXPECT_NE(out.find("f" + std::to_string(1000 + c.files - 1) + ".wav\n"), std::string::npos);
    }
}

// Links are followed as far as they stay on the stick: a folder or file link
// that leads out of it (or nowhere) is not listed, nor entered; one within it
// is listed as what it leads to. Special files with an audio name are listed
// as files (they fail to open); none is ever taken for a folder.
TEST_F(MediaBrowserTest, LinksStayOnTheStickAndSpecialFilesAreNoFolders) {
    TempDir outside;
    ASSERT_EQ(::mkdir(outside.file("sub").c_str(), 0755), 0);
    writeFile(outside.file("x.wav"), "x");
    mkdir("real");
    touch("real/song.wav");
    // The last component of the outside path. "../" plus this name reaches it because the two
    // temporary directories share a parent, which gives relative links that leave the stick.
    const std::string outer = outside.path().substr(outside.path().rfind('/') + 1);
    for (const auto& [target, link] :
         {std::pair<std::string, std::string>{outside.path(), "etc-link"},
          {"../" + outer, "up-link"},
          {"real", "inner-link"},
          {".", "self-link"},
          {outside.file("x.wav"), "out.wav"},
          {"../" + outer + "/x.wav", "up.mp3"},
          {"real/song.wav", "in.wav"},
          {"gone.wav", "dangling.wav"}})
        ASSERT_TRUE(test::makeSymlink(target, root.file(link))) << link;
    ASSERT_TRUE(test::makeFifo(root.file("fifo.wav")));
    ASSERT_TRUE(test::makeSocket(root.file("socket.mp3")));
    ASSERT_TRUE(test::makeSocket(root.file("sock")));
    // The result is not checked: the name has no audio extension, so the expected list is the same
    // with or without the node.
    test::makeDeviceNode(root.file("device"));

    browser().scan();
    EXPECT_EQ(list(), (std::vector<Entry>{{"inner-link", 0},
                                          {"real", 0},
                                          {"self-link", 0},
                                          {"fifo.wav", 1},
                                          {"in.wav", 1},
                                          {"socket.mp3", 1}}));
    for (const auto& [name, directory] : {std::pair<std::string, bool>{"real", true},
                                          {"inner-link", true},
                                          {"self-link", true},
                                          {"etc-link", false},
                                          {"up-link", false},
                                          {"sock", false},
                                          {"device", false},
                                          {"fifo.wav", false}})
        EXPECT_EQ(browser().isDirectory(root.file(name).c_str()), directory) << name;
    EXPECT_FALSE(browser().isDirectory(""));

    // The stick's path is kept as the app walked it, through the link.
    svc.state.path.writeString(0, kPathBytes, root.file("inner-link").c_str());
    browser().scan();
    EXPECT_EQ(list(), (std::vector<Entry>{{"song.wav", 1}}));
    browser().listUp();
    EXPECT_EQ(path(), root.path());
}

TEST_F(MediaBrowserTest, FailedDirectoryScanListsTheRootFilesOnly) {
    mkdir("sub");
    touch("song.wav");
    // The path names a missing directory. The directory pass fails and puts the path back to the
    // root, and the file pass then reads the root, so "song.wav" is listed but "sub" is not.
    svc.state.path.writeString(0, kPathBytes, root.file("gone").c_str());
    browser().scan();
    EXPECT_EQ(path(), root.path());
    EXPECT_EQ(list(), (std::vector<Entry>{{"song.wav", 1}}));
    EXPECT_NE(output().find("Playfile DIR read error\n"), std::string::npos);

    // No stick mounted: both scans fail and the list is empty.
    svc.settings.media_root = root.file("no-stick");
    MediaBrowser unmounted(svc.ctx);
    unmounted.reset();
    unmounted.scan();
    EXPECT_TRUE(list().empty());
    // An exact match, possible because the output() call above drained the earlier text;
    // construction and reset must print nothing.
    EXPECT_EQ(output(), "Playfile DIR read error\nPlayfile FILE read error\nplaylistlength 0\n");
}

TEST_F(MediaBrowserTest, EntriesWhosePathWouldNotFitAreLeftOut) {
    // A directory deep enough that a long name joined to it exceeds 511 characters.
    std::string deep = root.path();
    // Components stay at 200 characters or fewer, within the usual 255-byte name limit. The loop
    // ends with a path of 430 or 431 characters.
    while (deep.size() < 430) {
        deep += "/" + std::string(std::min<std::size_t>(200, 430 - deep.size()), 'd');
        ASSERT_EQ(::mkdir(deep.c_str(), 0755), 0);
    }
    writeFile(deep + "/short.wav", "");
    // At least 430 + 1 + 104 = 535 characters once joined, over the limit of 511; the directory
    // below comes to at least 531. "short.wav" ends at 441 at most and fits.
    writeFile(deep + "/" + std::string(100, 'x') + ".wav", "");
    ::mkdir((deep + "/" + std::string(100, 'y')).c_str(), 0755);
    svc.state.path.writeString(0, kPathBytes, deep.c_str());
    browser().scan();
    EXPECT_EQ(list(), (std::vector<Entry>{{"short.wav", 1}}));
}

TEST_F(MediaBrowserTest, ListUpNeverLeavesTheRoot) {
    mkdir("a");
    mkdir("a/b");
    const struct {
        std::string from, to;
    } cases[] = {{root.path(), root.path()},
                 {root.file("a"), root.path()},
                 {root.file("a/b"), root.file("a")}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from);
        svc.state.path.writeString(0, kPathBytes, c.from.c_str());
        // Values that differ from the expected 0 and -2, so listUp must write both, even when it
        // starts at the root and the path does not change.
        svc.state.playmode = 11;
        svc.state.playfilelistcounter = 3;
        browser().listUp();
        EXPECT_EQ(path(), c.to);
        EXPECT_EQ(output(), c.to + "\n");
        EXPECT_EQ(svc.state.playmode.load(), 0);
        EXPECT_EQ(svc.state.playfilelistcounter.load(), -2);
    }
}

TEST_F(MediaBrowserTest, ListUpKeepsTheDefaultRootRule) {
    // With the stick's own root the cut stops at index 10, so "/media/usb0" stays.
    svc.settings.media_root = "/media/usb0";
    MediaBrowser stick(svc.ctx);
    // In "/media/usb0/a" the last slash is at index 11, so cutting there leaves the root. In
    // "/media/usb0" it is at index 6, before the stop, and nothing is cut.
    for (const auto& [from, to] :
         {std::pair<std::string, std::string>{"/media/usb0", "/media/usb0"},
          {"/media/usb0/a", "/media/usb0"},
          {"/media/usb0/a/b", "/media/usb0/a"}}) {
        svc.state.path.writeString(0, kPathBytes, from.c_str());
        stick.listUp();
        EXPECT_EQ(path(), to) << from;
    }
}

TEST_F(MediaBrowserTest, OpenRequestEntersADirectoryOrAsksForTheFile) {
    // The slash and the fill bring this to kPathBytes + 1 characters, too long for the path field
    // even without a terminator.
    const std::string long_dir =
        root.path() + "/" + std::string(kPathBytes - root.path().size(), 'l');
    // The last three fields are expectations. A file request gives mode 1, or 4 when cuemode is 1,
    // but playlock 1 turns it into 0; playlock 2 does not block it. Entering a directory gives 12
    // and sets playfilenumber to 0.
    const struct {
        const char* what;
        std::string filename;
        bool directory;
        int cuemode, playlock;
        int playmode;
        std::string path;
        int playfilenumber;
    } cases[] = {
        {"a directory is entered", root.file("a"), true, 0, 0, 12, root.file("a"), 0},
        {"a file plays", root.file("x.wav"), false, 0, 0, 1, root.path(), 7},
        {"a file is cued", root.file("x.wav"), false, 1, 2, 4, root.path(), 7},
        {"refused while the multitrack player holds the output", root.file("x.wav"), false, 1, 1, 0,
         root.path(), 7},
        {"a directory whose path would not fit is not entered", long_dir, true, 0, 0, 0,
         root.path(), 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Puts the path back to the root, since the first case leaves it inside "a".
        browser().reset();
        svc.state.playfilenumber = 7;
        // No case expects 10, so a request that left the mode untouched would fail.
        svc.state.playmode = 10;
        svc.state.cuemode = c.cuemode;
        svc.state.playlock = c.playlock;
        browser().openRequest(c.filename.c_str(), c.directory);
        EXPECT_EQ(svc.state.playmode.load(), c.playmode);
        EXPECT_EQ(path(), c.path);
        EXPECT_EQ(svc.state.playfilenumber.load(), c.playfilenumber);
    }
    EXPECT_NE(output().find("==============>open Directory\n" + root.file("a") + "\n"),
              std::string::npos);
}

TEST_F(MediaBrowserTest, OnlyEntriesOfTheListNameAFile) {
    touch("one.wav");
    touch("two.wav");
    browser().scan();
    // An older, longer list left a name in entry 2.
    svc.state.playfilelist.writeString(2 * kPlayEntryBytes, 251, "stale.wav");
    char filename[kFileNameBytes];
    browser().entryPath(1, filename);
    EXPECT_EQ(std::string(filename), root.file("two.wav"));
    // Index 2 is the first past the two listed files: the list length decides, not the name still
    // stored there. The buffer holds "two.wav" from the call above, so an empty result has to be
    // written.
    for (int index : {-1, 2, 255, 256, 300}) {
        browser().entryPath(index, filename);
        EXPECT_STREQ(filename, "") << index;
    }
}

TEST_F(MediaBrowserTest, ClampHasNoLowerBound) {
    // Nothing has been scanned, so the list is empty and the highest index, length minus one, is
    // -1.
    svc.state.playfilenumber = 5;
    browser().clamp();
    EXPECT_EQ(svc.state.playfilenumber.load(), -1);
}

}  // namespace
}  // namespace quorvel
