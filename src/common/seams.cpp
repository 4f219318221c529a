#include "common/seams.h"

#include <unistd.h>

#include <cstdlib>

namespace quorvel {

Seams Seams::real() {
    Seams s;
    s.shell = [](const std::string& command) { return std::system(command.c_str()); };
    s.sleep_us = [](unsigned us) { ::usleep(us); };
    s.local_time = [] {
        std::time_t now = std::time(nullptr);
        std::tm tm{};
        ::localtime_r(&now, &tm);
        return tm;
    };
    s.make_pcm = [] { return makeAlsaPcm(); };
    return s;
}

}  // namespace quorvel
