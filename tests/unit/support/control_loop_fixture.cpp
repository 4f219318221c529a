/*
 * Gives each test a control loop with two bound UDP sockets, whose ports are read back after
 * binding so that the test can send to them.
 */
#include "support/control_loop_fixture.h"

#include <mpg123.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/udp_socket.h"
#include "support/udp.h"

namespace quorvel::test {

void ControlLoopFixture::SetUpTestSuite() {
    mpg123_init();
}

ControlLoopFixture::ControlLoopFixture() {
    svc.settings.control_timeout_us = 20000;
    sockfd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    EXPECT_EQ(bindUdpSocket(sockfd_, 0, 20000), 0);
    port_ = boundPort(sockfd_);
    local_fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    EXPECT_EQ(bindUdpSocketTo(local_fd_, "127.0.0.1", 0), 0);
    local_port_ = boundPort(local_fd_);
    // svc is declared before loop_, so the context outlives the loop that uses it.
    loop_ = std::make_unique<ControlLoop>(svc.ctx);
    loop_->setSocket(sockfd_);
    loop_->setLocalSocket(local_fd_);
}

// This body runs before loop_ is destroyed.
ControlLoopFixture::~ControlLoopFixture() {
    ::close(sockfd_);
    ::close(local_fd_);
}

}  // namespace quorvel::test
