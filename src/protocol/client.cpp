/*
 * Turns raw status values into what a client shows, with plain functions that share no state; the
 * meter level builds on meterDb().
 */
#include "protocol/client.h"

#include <arpa/inet.h>

#include <bit>
#include <cstdio>

namespace quorvel::protocol {

std::string noAnswer(const std::string& name, int ms) {
    char secs[32];
    std::snprintf(secs, sizeof secs, "%.1f", ms / 1000.0);
    return "no answer from " + name + " within " + secs + " s";
}

bool isLoopbackHost(const std::string& host) {
    if (host == "localhost" || host == "::1") return true;
    in_addr a{};
    // inet_aton also takes short forms such as 127.1; ntohl brings the first octet to the top
    // byte, where the shift finds it.
    return ::inet_aton(host.c_str(), &a) != 0 && (ntohl(a.s_addr) >> 24) == 127;
}

double meterLevel(std::uint8_t meter) {
    if (meter == kMeterSilent) return 0.0;
    // Maps -48..0 dB onto 0..1: a byte of 8 is about -24 dB, so about 0.5.
    const double level = (meterDb(meter) + 48.0) / 48.0;
    // A faint signal still shows, so a live but quiet input is told from a dead one.
    if (level < 0.02) return 0.02;
    return level > 1.0 ? 1.0 : level;
}

long long recordingSecondsLeft(std::int32_t mib, std::uint32_t armed, std::uint32_t rate) {
    const int inputs = std::popcount(armed);
    if (inputs == 0 || rate == 0 || mib < 0) return -1;
    constexpr std::uint64_t kMiB = 1048576;
    // The 64-bit product cannot overflow. At 3 bytes a sample, 1024 MiB with two inputs at 48000
    // gives 1073741824 / 288000 = 3728 s.
    return static_cast<long long>(static_cast<std::uint64_t>(mib) * kMiB /
                                  (static_cast<std::uint64_t>(inputs) * rate * kTrackSampleBytes));
}

}  // namespace quorvel::protocol
