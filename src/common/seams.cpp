/*
 * Fills a Seams with callables backed by the operating system and the ALSA device factory; they
 * capture nothing, so copies work independently.
 */
#include "common/seams.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace quorvel {

Seams Seams::real() {
    Seams s;
    // Returns what std::system gives, a wait status rather than the plain exit code.
    s.shell = [](const std::string& command) { return std::system(command.c_str()); };
    s.sleep_us = [](unsigned us) { ::usleep(us); };
    s.local_time = [] {
        std::time_t now = std::time(nullptr);
        std::tm tm{};
        ::localtime_r(&now, &tm);
        return tm;
    };
    s.monotonic_ms = [] {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now().time_since_epoch())
                                              .count());
    };
    s.make_pcm = [] { return makeAlsaPcm(); };
    return s;
}

}  // namespace quorvel
