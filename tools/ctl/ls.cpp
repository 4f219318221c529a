// quorvel-ctl ls: the media list, gathered from the paging of the status
// replies, printed only once it is known to be complete.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>

#include "cli.h"
#include "format.h"
#include "protocol/media_list.h"

namespace quorvel::ctl {

namespace p = protocol;

namespace {

using Clock = std::chrono::steady_clock;

// Passes of the paging after which a list still incomplete is given up: one
// pass may be joined halfway and another may lose a reply.
constexpr int kMaxPasses = 3;
// A client that gets few replies may not see the passes, so it also gives up
// after the time of kMaxPasses passes over the highest entry seen at the
// slowest pace of the paging (a step per idle reply), and at least this long.
constexpr auto kStepTime = std::chrono::milliseconds(250);
constexpr auto kLeastTime = std::chrono::seconds(30);
// How often, about, a client that hears nothing asks again (at random within
// half of it either way, so that its questions do not keep to the pace of
// another client's and meet the paging at the same step each time), and how
// often a client of the local status port renews its place there.
constexpr auto kAskAgain = std::chrono::milliseconds(1000);
constexpr auto kKeepPlace = std::chrono::milliseconds(p::kKeepPlaceMs);

// "reading the media list: N entries so far" on a terminal, redrawn in place.
class Progress {
  public:
    Progress() : shown_(::isatty(STDERR_FILENO) == 1) {}
    ~Progress() { clear(); }
    void show(const p::MediaList& list, Clock::time_point started) {
        if (!shown_ || Clock::now() - started < std::chrono::seconds(1)) return;
        std::fprintf(stderr, "\rquorvel-ctl: reading the media list: %zu entries so far\x1b[K",
                     list.entries().size());
        drawn_ = true;
    }
    void clear() {
        if (drawn_) std::fputs("\r\x1b[K", stderr);
        drawn_ = false;
    }

  private:
    bool shown_;
    bool drawn_ = false;
};

std::string entriesJson(const p::MediaList& list, std::uint32_t rate) {
    p::JsonWriter w;
    w.beginObject().field("length", list.length()).key("entries").beginArray();
    for (const auto& [index, e] : list.entries()) entryJson(w, e, rate);
    w.end().end();
    return w.text() + "\n";
}

}  // namespace

int runLs(const Options& opt, const Args& args) {
    if (refuseArguments("ls", args)) return kExitUsage;
    ControlClient client(opt.timeout_ms, opt.kind);
    p::Status s;
    if (!startSession(opt, client, s)) return kExitFailed;
    std::string error;
    p::MediaList list;
    list.update(s, false);
    Progress progress;
    const auto started = Clock::now();
    auto last_reply = started, last_send = started;
    int taken = 0;  // times the replies stopped coming until this client asked again
    const long most_ms =
        std::min<long>(std::chrono::duration_cast<std::chrono::milliseconds>(kAskAgain).count(),
                       opt.timeout_ms / 2 + 1);
    std::minstd_rand random(static_cast<unsigned>(started.time_since_epoch().count()));
    auto nextWait = [&] {
        return std::chrono::milliseconds(most_ms / 2 + static_cast<long>(random() % most_ms));
    };
    Clock::duration ask_again = nextWait();
    // While a listing is pending (playmode 12) the list about to come is not
    // yet the one paged; the paging starts over once it is read.
    while (!list.complete() || s.playmode == p::kPlayList) {
        if (stopRequested()) {
            complain("interrupted");
            return kExitFailed;
        }
        const int highest = list.entries().empty() ? 0 : list.entries().rbegin()->first;
        const auto allowed =
            std::max<Clock::duration>(kLeastTime, kMaxPasses * (highest + 2) * kStepTime);
        if (list.passes() >= kMaxPasses || Clock::now() - started > allowed) {
            progress.clear();
            const auto secs =
                std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count();
            std::string why =
                "the media list could not be completed: " + std::to_string(list.entries().size()) +
                " entries seen in " + std::to_string(list.passes()) + " passes of the paging (" +
                std::to_string(secs) + " s)";
            if (opt.kind == PortKind::kControl && taken > 0)
                why += "; another client on " + client.name() + " took the replies " +
                       std::to_string(taken) +
                       " times (on the board, the local status port leaves them alone)";
            complain(why);
            return kExitFailed;
        }
        bool continuous = false;
        const auto got = client.next(s, p::kReplyGapMs, error, &continuous);
        const auto now = Clock::now();
        if (got == ControlClient::Next::kError) return failWith(error);
        if (got == ControlClient::Next::kStatus) {
            last_reply = now;
            list.update(s, continuous);
            progress.show(list, started);
        }
        if (now - last_reply >= std::chrono::milliseconds(opt.timeout_ms)) {
            progress.clear();
            complain("no answer from " + client.name() + " for " + std::to_string(opt.timeout_ms) +
                     " ms; the media list is not complete");
            return kExitFailed;
        }
        const bool silent = now - last_reply >= ask_again && now - last_send >= ask_again;
        const bool renew = opt.kind == PortKind::kLocal && now - last_send >= kKeepPlace;
        if (silent || renew) {
            if (silent) ++taken;
            if (!client.send(p::kPollText, error)) return failWith(error);
            last_send = now;
            ask_again = nextWait();
        }
    }
    progress.clear();
    if (args.has("json")) {
        std::fputs(entriesJson(list, s.rate).c_str(), stdout);
    } else {
        for (const auto& [index, e] : list.entries())
            std::printf("%s\n", formatEntry(e, s.rate).c_str());
    }
    if (list.length() == 0) complain("the media list is empty");
    if (list.length() >= p::kPlayListEntries)
        complain("the list holds " + std::to_string(p::kPlayListEntries) +
                 " entries, the most the service keeps: a folder with more shows only these");
    return kExitOk;
}

}  // namespace quorvel::ctl
