#pragma once

#include <cstdint>
#include <memory>

#include <gtest/gtest.h>

#include "control/control_loop.h"
#include "support/fixture.h"

namespace quorvel::test {

// The service's control loop on two ephemeral UDP ports: the app's (port_)
// and the local status port on 127.0.0.1 (local_port_). Each turn waits at
// most 20 ms for a datagram.
class ControlLoopFixture : public ::testing::Test {
  protected:
    static void SetUpTestSuite();

    ControlLoopFixture();
    ~ControlLoopFixture() override;

    Service svc;
    std::uint16_t port_ = 0;
    std::uint16_t local_port_ = 0;
    std::unique_ptr<ControlLoop> loop_;

  private:
    int sockfd_ = -1;
    int local_fd_ = -1;
};

}  // namespace quorvel::test
