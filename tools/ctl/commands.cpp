// quorvel-ctl send, status and recordings: one exchange with the service each.
#include <cstdio>

#include "cli.h"
#include "format.h"
#include "protocol/effects.h"

namespace quorvel::ctl {

namespace p = protocol;

namespace {

// One status, asked for.
bool askStatus(const Options& opt, p::Status& s, std::string& error) {
    // The client lives only for this call. The poll that startClient sends already brings the
    // wanted status, so nothing more is asked.
    ControlClient client(opt.timeout_ms, opt.kind);
    return startClient(opt, client, s, error);
}

}  // namespace

// Every text is checked before the link is opened, so one bad word means that nothing is sent.
int runSend(const Options& opt, const Args& args) {
    const bool force = args.has("force");
    const std::vector<std::string>& texts = args.positional;
    if (texts.empty()) {
        complain("send: give at least one command, for example: send rec_record");
        return kExitUsage;
    }
    for (const std::string& t : texts) {
        if (t.size() > p::kCommandMaxBytes) {
            complain("send: a command holds at most " + std::to_string(p::kCommandMaxBytes) +
                     " bytes");
            return kExitUsage;
        }
        if (p::findCommand(t.c_str()) != nullptr) continue;
        if (!force) {
            complain("unknown command '" + t +
                     "': the service would ignore it; not sent (--force sends it anyway)");
            return kExitUsage;
        }
        complain("warning: unknown command '" + t + "', sent anyway");
    }
    ControlClient client(opt.timeout_ms, opt.kind);
    std::string error;
    p::Status before, after;
    if (!startClient(opt, client, before, error)) return failWith(error);
    bool ignored = false;
    for (const std::string& t : texts) {
        // Each text waits for its answer before the next goes out. If one fails, those before it
        // have already been sent and are not undone.
        if (!client.ask(t, after, error)) return failWith(error);
        // An ignored command does not stop the loop; the rest are still sent, and the exit status
        // tells of it at the end.
        if (const auto why = p::ignoredBecause(t, before, after)) {
            complain("ignored: " + t + ": " + *why);
            ignored = true;
        }
        // Each text is judged against the status just before it, so the effect of the first
        // command is not credited to the second.
        before = after;
    }
    std::fputs((args.has("json") ? statusJson(after) : formatStatus(after)).c_str(), stdout);
    return ignored ? kExitIgnored : kExitOk;
}

// Arguments are refused before the service is contacted.
int runStatus(const Options& opt, const Args& args) {
    if (refuseArguments("status", args)) return kExitUsage;
    std::string error;
    p::Status s;
    if (!askStatus(opt, s, error)) return failWith(error);
    std::fputs((args.has("json") ? statusJson(s) : formatStatus(s)).c_str(), stdout);
    return kExitOk;
}

int runRecordings(const Options& opt, const Args& args) {
    if (refuseArguments("recordings", args)) return kExitUsage;
    std::string error;
    p::Status s;
    if (!askStatus(opt, s, error)) return failWith(error);
    // The JSON text is printed as it comes, while the plain one gets its line end here.
    if (args.has("json"))
        std::fputs(recordingJson(s).c_str(), stdout);
    else
        std::printf("%s\n", formatRecording(s).c_str());
    return kExitOk;
}

}  // namespace quorvel::ctl
