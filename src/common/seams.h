#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>

#include "common/pcm_device.h"

namespace quorvel {

// What the service needs from the world beyond the shared state and the fixed
// values: the system shell, time, and the audio device. main() takes the real
// ones; tests record shell command lines, skip sleeps and script the device.
struct Seams {
    // Runs one command line through the system shell and waits for the shell.
    std::function<int(const std::string&)> shell;
    // Starts a program found on PATH, without arguments and without a shell,
    // and does not wait for it: "program &" without the shell's cost. Programs
    // started earlier that have ended are collected meanwhile.
    std::function<void(const char* program)> start;
    std::function<void(unsigned microseconds)> sleep_us;
    // The local calendar time, for recording names.
    std::function<std::tm()> local_time;
    // A steady clock in milliseconds, for how long ago a local client was heard.
    std::function<std::uint64_t()> monotonic_ms;
    // A fresh, closed PCM device; each engine takes one for its whole life.
    std::function<std::unique_ptr<PcmDevice>()> make_pcm;

    static Seams real();
};

}  // namespace quorvel
