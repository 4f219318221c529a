// The buffers the recording threads cannot run without: a failed allocation
// prints its message, and the service does not start (the process then ends
// with status 1).
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "control/service.h"
#include "control/startup.h"
#include "support/fixture.h"

namespace quorvel {
namespace {

// Leaves the process headroom bytes of address space beyond what it maps now,
// and sends standard output where the death test reads it.
void limitAddressSpace(unsigned long headroom) {
    unsigned long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    const rlimit limit{pages * static_cast<unsigned long>(::getpagesize()) + headroom,
                       RLIM_INFINITY};
    ::setrlimit(RLIMIT_AS, &limit);
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
}

class AllocationFailure : public ::testing::Test {
  protected:
    void SetUp() override {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        GTEST_SKIP() << "the sanitizers need far more address space than any limit leaves";
#endif
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
    test::Service svc;
};

TEST_F(AllocationFailure, TheCaptureRing) {
    EXPECT_EXIT(
        {
            limitAddressSpace(4 << 20);
            Service service(svc.ctx, playProducers());
            std::exit(service.start() ? 0 : 1);
        },
        ::testing::ExitedWithCode(1), "(^|\n)buffer allocation error\n");
}

TEST_F(AllocationFailure, ThePackingBuffer) {
    // Room for the capture ring, not for the queue of packed blocks.
    EXPECT_EXIT(
        {
            limitAddressSpace(40 << 20);
            Service service(svc.ctx, playProducers());
            std::exit(service.start() ? 0 : 1);
        },
        ::testing::ExitedWithCode(1), "(^|\n)channel_buffer allocation error\n");
}

}  // namespace
}  // namespace quorvel
