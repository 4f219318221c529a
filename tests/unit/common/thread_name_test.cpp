#include "common/thread_name.h"

#include <pthread.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace quorvel {
namespace {

// The name a thread gets, read back from the system.
std::string nameGiven(const char* entry) {
    std::string name;
    std::thread([&] {
        nameThisThread(entry);
        char buf[64] = {};
        ::pthread_getname_np(::pthread_self(), buf, sizeof buf);
        name = buf;
    }).join();
    return name;
}

TEST(ThreadName, EntryNamesUpToFifteenCharactersAreKeptLongerOnesCut) {
    EXPECT_EQ(nameGiven("AudioStream"), "AudioStream");
    EXPECT_EQ(nameGiven("PlayFileReadMp3"), "PlayFileReadMp3");
    // The system refuses a name of 16 characters or more: it is cut, not lost.
    EXPECT_EQ(nameGiven("AudioDeviceWrite"), "AudioDeviceWrit");
}

}  // namespace
}  // namespace quorvel
