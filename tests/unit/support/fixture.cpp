/*
 * Replaces the service's contacts with the system by recorders and fixed values, so that tests run
 * without real commands or waits. FakeWorld fills the seams, and Service ties them to a fresh
 * state and settings through its context. One mutex guards both records, while the clock is
 * atomic.
 */
#include "support/fixture.h"

namespace quorvel::test {

FakeWorld::FakeWorld() {
    // The lambdas hold this, so the seams must not be used after their FakeWorld is gone.
    seams.shell = [this](const std::string& command) {
        std::lock_guard<std::mutex> lock(mu_);
        commands_.push_back(command);
        return 0;
    };
    seams.start = [this](const char* program) {
        std::lock_guard<std::mutex> lock(mu_);
        commands_.push_back(std::string(program) + " &");
    };
    seams.sleep_us = [this](unsigned us) {
        std::lock_guard<std::mutex> lock(mu_);
        sleeps_.push_back(us);
    };
    seams.local_time = [] {
        std::tm tm{};
        // tm counts years from 1900 and months from 0.
        tm.tm_year = 2024 - 1900;
        tm.tm_mon = 0;
        tm.tm_mday = 31;
        tm.tm_hour = 12;
        tm.tm_min = 34;
        tm.tm_sec = 56;
        return tm;
    };
    seams.monotonic_ms = [this] { return clock_ms_.load(); };
    // Yields no device; a test that needs audio puts fakePcmFactory here.
    seams.make_pcm = [] { return std::unique_ptr<PcmDevice>(); };
}

std::vector<std::string> FakeWorld::commands() const {
    std::lock_guard<std::mutex> lock(mu_);
    return commands_;
}

std::vector<unsigned> FakeWorld::sleeps() const {
    std::lock_guard<std::mutex> lock(mu_);
    return sleeps_;
}

void FakeWorld::clear() {
    std::lock_guard<std::mutex> lock(mu_);
    commands_.clear();
    sleeps_.clear();
}

Service::Service() {
    state.meter_rec = allocateMeterArray();
    state.meter_play = allocateMeterArray();
    state.listen_channel[0].store(6);
    state.listen_channel[1].store(7);
    state.play_channel[0].store(0);
    state.play_channel[1].store(1);
    // Port 0 asks the system for a free port when bound.
    settings.control_port = 0;
    settings.stream_port = 0;
    settings.local_port = 0;
}

}  // namespace quorvel::test
