#include "cli.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "control_client.h"
#include "format.h"
#include "media_list.h"

namespace quorvel::ctl {

namespace p = protocol;

void complain(const std::string& message) {
    std::fprintf(stderr, "quorvel-ctl: %s\n", message.c_str());
}

bool parseNumber(const std::string& text, long lo, long hi, long& out) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    out = v;
    return true;
}

namespace {

void usage(std::FILE* to) {
    std::fprintf(to,
                 "usage: quorvel-ctl [--host H] [--port P] [--stream-port P] [--timeout MS] "
                 "COMMAND [ARGS]\n"
                 "\n"
                 "  send [--force] [--json] TEXT...  send commands, print the status that "
                 "answers the last\n"
                 "  status [--json]                  print one status\n"
                 "  watch [--plain] [--count N]      live view of meters, modes and the media "
                 "list\n"
                 "  ls                               the media list (one full paging cycle)\n"
                 "  recordings                       the recording being written or selected\n"
                 "  monitor [--left N --right M | --mono N] [-o FILE.wav | -] [--seconds S]\n"
                 "                                   the live stream of two inputs: a 16-bit "
                 "stereo WAV\n"
                 "                                   file, or raw PCM on standard output "
                 "(for aplay)\n"
                 "\n"
                 "The host defaults to 127.0.0.1, the ports to %u (control) and %u (stream).\n"
                 "Command words:\n",
                 p::kControlPort, p::kStreamPort);
    for (const p::CommandWord& c : p::kCommands) std::fprintf(to, "  %s\n", c.usage);
}

int failWith(const std::string& error) {
    complain(error);
    return kExitFailed;
}

int runSend(const Options& opt) {
    bool force = false;
    bool json = false;
    std::vector<std::string> texts;
    for (const std::string& a : opt.args) {
        if (a == "--force")
            force = true;
        else if (a == "--json")
            json = true;
        else
            texts.push_back(a);
    }
    if (texts.empty()) {
        complain("send: give at least one command, for example: send rec_record");
        return kExitUsage;
    }
    for (const std::string& t : texts) {
        if (t.size() > kCommandMaxBytes) {
            complain("send: a command holds at most " + std::to_string(kCommandMaxBytes) +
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
    ControlClient client(opt.timeout_ms);
    std::string error;
    if (!client.open(opt.host, opt.port, error)) return failWith(error);
    p::Status s;
    for (const std::string& t : texts)
        if (!client.ask(t, s, error)) return failWith(error);
    std::fputs((json ? statusJson(s) : formatStatus(s)).c_str(), stdout);
    return kExitOk;
}

int runStatus(const Options& opt) {
    bool json = false;
    for (const std::string& a : opt.args) {
        if (a != "--json") {
            complain("status: unknown argument '" + a + "'");
            return kExitUsage;
        }
        json = true;
    }
    ControlClient client(opt.timeout_ms);
    std::string error;
    p::Status s;
    if (!client.open(opt.host, opt.port, error) || !client.ask(kPollText, s, error))
        return failWith(error);
    std::fputs((json ? statusJson(s) : formatStatus(s)).c_str(), stdout);
    return kExitOk;
}

int runRecordings(const Options& opt) {
    if (!opt.args.empty()) {
        complain("recordings: takes no arguments");
        return kExitUsage;
    }
    ControlClient client(opt.timeout_ms);
    std::string error;
    p::Status s;
    if (!client.open(opt.host, opt.port, error) || !client.ask(kPollText, s, error))
        return failWith(error);
    std::printf("%s\n", formatRecording(s).c_str());
    return kExitOk;
}

// Every reply carries the next entry of the media list, so one full cycle
// takes as many replies as the list has entries, and one more.
int runLs(const Options& opt) {
    if (!opt.args.empty()) {
        complain("ls: takes no arguments");
        return kExitUsage;
    }
    installStopHandlers();
    ControlClient client(opt.timeout_ms);
    std::string error;
    p::Status s;
    if (!client.open(opt.host, opt.port, error) || !client.ask(kPollText, s, error))
        return failWith(error);
    MediaList list;
    list.update(s);
    // The service keeps answering its latest sender about five times a
    // second; two full cycles of the longest list is the most it can take.
    const int max_replies = 2 * (kPlayListEntries + 1) + 4;
    int replies = 1;
    // While a listing is pending (playmode 12) the list about to come is not
    // yet the one paged; the paging starts over once it is read.
    while (!list.complete() || s.playmode == p::kPlayList) {
        if (stopRequested()) return failWith("interrupted");
        if (replies++ > max_replies) return failWith("the media list did not settle");
        switch (client.next(s, client.timeoutMs(), error)) {
            case ControlClient::Next::kStatus:
                list.update(s);
                break;
            case ControlClient::Next::kInterrupted:
                continue;
            case ControlClient::Next::kError:
                return failWith(error);
            case ControlClient::Next::kTimeout:
                // Another client may have spoken since; ask again once.
                if (!client.ask(kPollText, s, error)) return failWith(error);
                list.update(s);
                break;
        }
    }
    for (const auto& [index, e] : list.entries())
        std::printf("%s\n", formatEntry(e, s.rate).c_str());
    if (list.length() == 0) complain("the media list is empty");
    return kExitOk;
}

}  // namespace

int runCtl(int argc, char** argv) {
    Options opt;
    int i = 1;
    auto value = [&](const char* name, std::string& out) {
        if (i + 1 >= argc) {
            complain(std::string(name) + " needs a value");
            return false;
        }
        out = argv[++i];
        return true;
    };
    for (; i < argc; ++i) {
        const std::string a = argv[i];
        std::string v;
        long n = 0;
        if (a == "--help" || a == "-h" || a == "help") {
            usage(stdout);
            return kExitOk;
        }
        if (a == "--version") {
            std::printf("quorvel-ctl %s\n", QUORVEL_VERSION);
            return kExitOk;
        }
        if (a == "--host") {
            if (!value("--host", opt.host)) return kExitUsage;
        } else if (a == "--port" || a == "--stream-port") {
            if (!value(a.c_str(), v)) return kExitUsage;
            if (!parseNumber(v, 1, 65535, n)) {
                complain(a + ": not a port: " + v);
                return kExitUsage;
            }
            (a == "--port" ? opt.port : opt.stream_port) = static_cast<std::uint16_t>(n);
        } else if (a == "--timeout") {
            if (!value("--timeout", v)) return kExitUsage;
            if (!parseNumber(v, 1, 3600000, n)) {
                complain("--timeout: not a number of milliseconds: " + v);
                return kExitUsage;
            }
            opt.timeout_ms = static_cast<int>(n);
        } else if (a.rfind("--", 0) == 0) {
            complain("unknown option '" + a + "'");
            return kExitUsage;
        } else {
            opt.command = a;
            for (++i; i < argc; ++i) opt.args.emplace_back(argv[i]);
            break;
        }
    }
    if (opt.command.empty()) {
        usage(stderr);
        return kExitUsage;
    }
    if (opt.command == "send") return runSend(opt);
    if (opt.command == "status") return runStatus(opt);
    if (opt.command == "watch") return runWatch(opt);
    if (opt.command == "ls") return runLs(opt);
    if (opt.command == "recordings") return runRecordings(opt);
    if (opt.command == "monitor") return runMonitor(opt);
    complain("unknown command '" + opt.command + "' (see quorvel-ctl --help)");
    return kExitUsage;
}

}  // namespace quorvel::ctl
