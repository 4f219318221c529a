/*
 * Collects standard output through gtest's capture, which must be ended to be read; take()
 * therefore restarts it at once and keeps a copy for the destructor's replay.
 */
#include "support/output_capture.h"

#include <cstdio>

#include <gtest/gtest.h>

namespace quorvel::test {

OutputCapture::OutputCapture() {
    ::testing::internal::CaptureStdout();
}

OutputCapture::~OutputCapture() {
    log_ += ::testing::internal::GetCapturedStdout();
    if (::testing::Test::HasFailure()) std::fprintf(stderr, "%s", log_.c_str());
}

std::string OutputCapture::take() {
    std::string out = ::testing::internal::GetCapturedStdout();
    log_ += out;
    ::testing::internal::CaptureStdout();
    return out;
}

}  // namespace quorvel::test
