#include "housekeeping/housekeeping.h"

#include <sys/statvfs.h>

#include <cstdio>

#include "protocol/journal.h"
#include "protocol/rules.h"

namespace quorvel {

namespace {

// The turn counter counts down from this after each sync: sync runs on the
// first turn and then every protocol::kSpaceMeasureTurns turns, and the free
// space is measured when the count reaches 0, one turn before each later sync.
constexpr int kSyncCountdown = protocol::kSpaceMeasureTurns - 1;

}  // namespace

std::int32_t GetAvailableSpace(const char* path) {
    struct statvfs st {};
    if (::statvfs(path, &st) != 0) return -1;
    return freeMiB(st.f_bsize, st.f_bavail);
}

std::int32_t freeMiB(unsigned long long bsize, unsigned long long bavail) {
    // Dividing both factors first keeps the product small.
    return static_cast<std::int32_t>((bsize / 256) * (bavail / 256) / 16);
}

void Housekeeping::turn() {
    EngineState& s = ctx_.state;
    // Taken before the values are read: a connect command that comes while
    // this one is carried out raises the flag again, and is carried out on the
    // next turn with its own values.
    if (s.time_sync.exchange(0) != 0) {
        const int v[6] = {s.year.load(), s.month.load(),  s.day.load(),
                          s.hour.load(), s.minute.load(), s.second.load()};
        // Only numbers reach the command line, so nothing from the app can
        // change what the shell runs.
        char sendbuf[128];
        std::snprintf(sendbuf, sizeof sendbuf,
                      "date +%%Y%%m%%d%%T -s \"%04d%02d%02d %02d:%02d:%02d\" &", v[0], v[1], v[2],
                      v[3], v[4], v[5]);
        say(Priority::kInfo, "date +%%Y%%m%%d%%T -s \"%04d%02d%02d %02d:%02d:%02d\"\n", v[0], v[1],
            v[2], v[3], v[4], v[5]);
        ctx_.seams.shell(sendbuf);
    }
    if (--i_ < 0) {
        // As "sync &" would, without starting a shell for it.
        ctx_.seams.start("sync");
        i_ = kSyncCountdown;
    }
    // Measured on the first turn too, so that the status never reports a full
    // disk for want of a measurement.
    if (i_ == 0 || !measured_) {
        s.leftspace.store(GetAvailableSpace(ctx_.settings.space_path.c_str()));
        measured_ = true;
    }
    if (s.get_update.load() != 0) {
        // Also not when a recording or a playback has just been asked for and
        // its thread has not taken its lock yet: the rule of shutdown and reboot.
        if (protocol::ruleAllows(protocol::Rule::kNothingRecordsOrPlays, modesOf(s))) {
            // Under way from now on, until its first word at the latest.
            s.update_until_ms.store(ctx_.seams.monotonic_ms() + ctx_.settings.update_start_ms);
            ctx_.seams.shell("quorvel-update &");
        }
        s.get_update.store(0);
    }
    ctx_.seams.sleep_us(ctx_.settings.housekeeping_sleep_us);
}

void Housekeeping::run(const std::atomic<bool>* stop) {
    while (stop == nullptr || !stop->load()) turn();
}

void Syncloop(const Context& ctx, const std::atomic<bool>* stop) {
    Housekeeping(ctx).run(stop);
}

}  // namespace quorvel
