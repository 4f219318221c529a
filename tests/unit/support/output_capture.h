#pragma once

#include <string>

namespace quorvel::test {

// Captures standard output for as long as it lives; the service's lines and
// gtest's failure messages both go there. take() returns what was printed
// since the last call. At the end, when the running test has failed,
// everything is replayed on standard error so the failures stay visible.
class OutputCapture {
  public:
    OutputCapture();
    ~OutputCapture();
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;

    std::string take();

  private:
    std::string log_;
};

}  // namespace quorvel::test
