#include "control/update_fifo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "support/special_files.h"
#include "support/temp_dir.h"

namespace quorvel {
namespace {

using test::TempDir;

// Whatever stands at the FIFO's path before the service starts, the FIFO it
// reads afterwards is one only its own user can open: nobody else can set the
// progress the app shows, nor read it. Before, it was made writable for every
// local account.
TEST(UpdateFifo, OnlyItsOwnerCanOpenItWhateverWasThereBefore) {
    TempDir dir;
    const std::string path = dir.file("fifo-quorvel-update");
    const std::string victim = dir.file("victim");
    struct Case {
        const char* what;
        std::function<void()> make;
    } cases[] = {
        {"nothing", [] {}},
        {"a FIFO writable for all", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0); }},
        {"a FIFO of another user",
         [&] {
             ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
             if (::geteuid() == 0) {
                 ASSERT_EQ(::chown(path.c_str(), 12345, 12345), 0);
             }
         }},
        {"a file", [&] { test::writeFile(path, "update-state 100"); }},
        {"a link to a file", [&] { ASSERT_TRUE(test::makeSymlink(victim, path)); }},
        {"a link to nothing", [&] { ASSERT_TRUE(test::makeSymlink(dir.file("none"), path)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink(path.c_str());
        test::writeFile(victim, "keep");
        ::chmod(victim.c_str(), 0644);
        c.make();
        // A writer that held the old FIFO open reaches nothing of the new one
        // (read and write: a FIFO opened for writing alone wants a reader).
        const int old_writer = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW);
        const mode_t old_umask = ::umask(0);
        UpdateFifo fifo = openUpdateFifo(path);
        ::umask(old_umask);
        ASSERT_EQ(fifo.failure, UpdateFifoFailure::kNone);
        ASSERT_TRUE(fifo.fd);
        struct stat st {
        }, opened{};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        ASSERT_EQ(::fstat(fifo.fd.get(), &opened), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
        EXPECT_EQ(st.st_ino, opened.st_ino);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_uid, ::geteuid());
        if (old_writer >= 0) {
            EXPECT_EQ(::write(old_writer, "update-state 100", 16), 16);
            ::close(old_writer);
        }
        char buf[64];
        EXPECT_LE(::read(fifo.fd.get(), buf, sizeof buf), 0);
        EXPECT_NE(::fcntl(fifo.fd.get(), F_GETFD) & FD_CLOEXEC, 0);
        // What a link led to is left as it was.
        ASSERT_EQ(::stat(victim.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        EXPECT_EQ(test::readFile(victim), "keep");
    }
}

TEST(UpdateFifo, AFolderInItsPlaceIsAFailureToCreateIt) {
    TempDir dir;
    const std::string path = dir.file("fifo-quorvel-update");
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
    const UpdateFifo fifo = openUpdateFifo(path);
    EXPECT_EQ(fifo.failure, UpdateFifoFailure::kCreate);
    EXPECT_FALSE(fifo.fd);
}

}  // namespace
}  // namespace quorvel
