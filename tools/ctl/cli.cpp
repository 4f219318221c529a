// quorvel-ctl's command line: getopt_long parsing of the options before and
// after the command, the environment, and the help texts.
#include "cli.h"

#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quorvel::ctl {

namespace p = protocol;

void complain(const std::string& message) {
    std::fprintf(stderr, "quorvel-ctl: %s\n", message.c_str());
}

// Only the first stray argument is named. The commands turn a true result into kExitUsage before
// they contact the service.
bool refuseArguments(const char* command, const Args& args) {
    if (args.positional.empty()) return false;
    complain(std::string(command) + ": takes no arguments besides its options, not '" +
             args.positional[0] + "'");
    return true;
}

// out is written only on success, so a caller's value survives a refused text.
bool parseNumber(const std::string& text, long lo, long hi, long& out) {
    if (text.empty()) return false;
    // strtol reports overflow only through errno and leaves it alone otherwise, so a stale value
    // from an earlier call would refuse a good number.
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    // "80x" leaves end at the x and is refused; a text without digits leaves end at its first
    // character, which is not the terminator because empty texts were turned away above.
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    out = v;
    return true;
}

void choosePort(Options& opt, bool port_set) {
    // On the board itself the local status port, which leaves the app's
    // replies alone; elsewhere the app's port. A port given is used as it is.
    opt.board_is_local = protocol::isLoopbackHost(opt.host);
    if (!port_set) opt.port = opt.board_is_local ? p::kLocalPort : p::kControlPort;
    // The kind follows the final port number, not the host: --port 20335 with a remote host still
    // gives kLocal, and ControlClient then matches replies by the local port's rules.
    opt.kind = opt.port == p::kLocalPort ? PortKind::kLocal : PortKind::kControl;
}

int failWith(const std::string& error) {
    complain(error);
    return kExitFailed;
}

// The poll is sent only once the link is open, and whichever step fails has filled error. The
// reply also marks the client as known, so later asks on the local port wait for a new turn of the
// service instead of taking the first reply.
bool startClient(const Options& opt, ControlClient& client, p::Status& s, std::string& error) {
    return client.open(opt.host, opt.port, error) && client.ask(protocol::kPollText, s, error);
}

// The handlers go in before the first exchange, so Ctrl-C during that wait ends ask() with
// "interrupted" and an ordinary failure instead of killing the process.
bool startSession(const Options& opt, ControlClient& client, p::Status& s) {
    installStopHandlers();
    std::string error;
    if (startClient(opt, client, s, error)) return true;
    complain(error);
    return false;
}

namespace {

// One row feeds both parsePass and optionHelp. The long name is also the key under which the
// parsed value is stored in Args::values, so renaming an option means changing its has() and
// value() lookups too.
struct OptionSpec {
    const char* name;
    char short_name;    // 0: none
    const char* value;  // the value's name in the help, null for a flag
    const char* help;
};

// A row holds all that runCtl needs for a command: findSpec matches name, parsePass takes options,
// the help prints the texts, and the result of run becomes the exit status.
struct CommandSpec {
    const char* name;
    const char* synopsis;  // after the command's name
    const char* summary;
    std::vector<OptionSpec> options;
    const char* details;  // more lines for the command's --help, or null
    int (*run)(const Options&, const Args&);
};

// These are accepted before and after the command. After it they are parsed together with the
// command's own options, so neither a long name nor a letter here may be reused in a command's
// row.
const std::vector<OptionSpec> kGlobalOptions = {
    {"host", 'H', "HOST", "the board (default 127.0.0.1, or $QUORVEL_HOST)"},
    {"port", 'p', "PORT",
     "the service's port (default 20335, the local status port, on this machine; 20333, the "
     "app's port, elsewhere; or $QUORVEL_PORT)"},
    {"stream-port", 0, "PORT", "the monitor stream's port (default 20334)"},
    {"timeout", 't', "MS", "how long to wait for an answer, in milliseconds (default 2000)"},
    {"help", 'h', nullptr, "this help, or a command's with the command"},
    {"version", 'V', nullptr, "the version"},
};

// The table is built on the first call and never changes, so the CommandSpec and OptionSpec
// pointers taken from it stay valid until the program ends.
const std::vector<CommandSpec>& commands() {
    static const std::vector<CommandSpec> table = {
        {"send",
         "[--force] [--json] TEXT...",
         "send commands and print the status that answers the last",
         {{"force", 'f', nullptr, "send a text that is no command word (the service ignores it)"},
          {"json", 'j', nullptr, "print the status as JSON"}},
         "Each TEXT is one command word as the app sends it, with the service's own\n"
         "numbers, which count from 0: rec_toggle_0 arms input 1, play_L_2 puts the\n"
         "file player's left side on output 3, play_open_N opens entry N of `ls`.\n"
         "When the status shows that a command had no effect because of one of the\n"
         "service's rules (for example arming an input while recording), \"ignored:\"\n"
         "and the reason go to standard error, and the exit status is 3.",
         runSend},
        {"status",
         "[--json]",
         "print one status",
         {{"json", 'j', nullptr, "as JSON"}},
         nullptr,
         runStatus},
        {"watch",
         "[--plain] [--count N]",
         "the live view: meters, modes, positions, the media list",
         {{"plain", 0, nullptr, "one line per status, also on a terminal"},
          {"count", 'n', "N", "stop after N views (at least 1; default: until Ctrl-C)"}},
         "Meters in dB below full scale with the peak of the last 2 s held (a line)\n"
         "and `!` over an input or output that reached full scale in the last 3 s.",
         runWatch},
        {"ls",
         "[--json]",
         "the media list of the USB stick's current folder",
         {{"json", 'j', nullptr, "as JSON"}},
         "The service sends one entry per status, about five a second, so a long list\n"
         "takes a while (progress on a terminal). It is printed only once it is known\n"
         "to be complete; if it cannot be completed (another client takes part of the\n"
         "replies on port 20333), the exit status is 1. Entry numbers count from 0, as\n"
         "play_open_N takes them.",
         runLs},
        {"recordings",
         "[--json]",
         "the recording being written, or the selected one",
         {{"json", 'j', nullptr, "as JSON"}},
         nullptr,
         runRecordings},
        {"monitor",
         "[--left N --right M | --mono N] [--seconds S] [--keep] [-o FILE.wav | FILE.wav | -]",
         "the live stream of two inputs, to a WAV file or as raw PCM",
         {{"left", 'l', "N", "the left input (1 to 32)"},
          {"right", 'r', "N", "the right input (1 to 32)"},
          {"mono", 'm', "N", "one input (1 to 32) on both sides"},
          {"output", 'o', "FILE", "a 16-bit stereo WAV file, or - for raw PCM on standard output"},
          {"seconds", 's', "S", "stop after S seconds (default: until Ctrl-C)"},
          {"keep", 'k', nullptr, "leave the inputs chosen here monitored on exit"}},
         "Without an output, raw PCM goes to standard output (not to a terminal):\n"
         "  quorvel-ctl monitor --mono 3 | aplay -t raw -f S16_LE -c 2 -r 48000\n"
         "The monitor choice changed here is put back on exit unless --keep is given.",
         runMonitor},
    };
    return table;
}

// text in lines of at most width columns, each indented by indent blanks.
std::string wrapped(const std::string& text, std::size_t indent, std::size_t width) {
    // Words are added to line until the next one would not fit, then the line is moved to out. An
    // empty text gives an empty result.
    std::string out, line;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find(' ', at);
        if (end == std::string::npos) end = text.size();
        const std::string word = text.substr(at, end - at);
        // The 1 is the blank before the word. With indent 6 and width 79, a line of 60 takes a
        // word of 12 (6 + 60 + 1 + 12 = 79) but not one of 13. A word too long for any line still
        // gets one of its own, since an empty line is never flushed.
        if (!line.empty() && indent + line.size() + 1 + word.size() > width) {
            out += std::string(indent, ' ') + line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
        // Steps over the blank; after the last word this is one past the size, which ends the
        // loop.
        at = end + 1;
    }
    if (!line.empty()) out += std::string(indent, ' ') + line + "\n";
    return out;
}

void optionHelp(std::FILE* to, const OptionSpec& o) {
    std::string left = "  ";
    // Four blanks stand in for "-p, ", so the long names line up whether or not there is a letter.
    left += o.short_name ? std::string("-") + o.short_name + ", " : "    ";
    left += std::string("--") + o.name;
    if (o.value) left += std::string("=") + o.value;
    // The help starts at column 24 and needs a blank before it. "  -H, --host=HOST" is 17 long and
    // is padded; "      --stream-port=PORT" is exactly 24, so its help moves to the next line.
    if (left.size() < 24)
        std::fprintf(to, "%-24s%s\n", left.c_str(), o.help);
    else
        std::fprintf(to, "%s\n%24s%s\n", left.c_str(), "", o.help);
}

// The caller picks the stream: standard output when help was asked for, standard error when the
// command is missing.
void usage(std::FILE* to) {
    std::fprintf(to, "usage: quorvel-ctl [OPTIONS] COMMAND [ARGS]\n\nCommands:\n");
    for (const CommandSpec& c : commands()) std::fprintf(to, "  %-12s%s\n", c.name, c.summary);
    // Written by hand because runCtl handles "help" itself and commands() has no row for it.
    std::fprintf(to, "  %-12s%s\n", "help", "the help of a command");
    std::fprintf(to, "\nOptions (also after the command):\n");
    for (const OptionSpec& o : kGlobalOptions) optionHelp(to, o);
    std::fprintf(to,
                 "\nInputs and outputs are counted from 1, as on the interface and in the track\n"
                 "file names (_01 to _32). Only `send` takes the service's own numbers, which\n"
                 "count from 0.\n"
                 "On this machine quorvel-ctl uses the local status port, which leaves the app's\n"
                 "replies alone; on another host it uses the app's port, and the service then\n"
                 "answers whichever of the two spoke last.\n"
                 "Exit status: 0 done, 1 failed, 2 bad arguments, 3 a command was ignored.\n"
                 "See quorvel-ctl COMMAND --help, and quorvel-ctl(1).\n");
}

void commandHelp(std::FILE* to, const CommandSpec& c) {
    std::fprintf(to, "usage: quorvel-ctl %s %s\n\n%s.\n", c.name, c.synopsis, c.summary);
    if (c.details) std::fprintf(to, "\n%s\n", c.details);
    if (!c.options.empty()) {
        std::fprintf(to, "\nOptions:\n");
        for (const OptionSpec& o : c.options) optionHelp(to, o);
    }
    // The words come from the protocol's own table, the one runSend checks against through
    // findCommand, so a word added there shows up here without a change.
    if (std::strcmp(c.name, "send") == 0) {
        std::fprintf(to, "\nCommand words:\n");
        for (const p::CommandWord& w : p::kCommands)
            std::fprintf(to, "  %s\n%s", w.usage, wrapped(w.help, 6, 79).c_str());
    }
    std::fprintf(to, "\nThe options of quorvel-ctl --help are taken here too.\n");
}

// Names must match exactly, without abbreviations; null means there is no such command.
const CommandSpec* findSpec(const std::string& name) {
    for (const CommandSpec& c : commands())
        if (name == c.name) return &c;
    return nullptr;
}

// One getopt_long pass over argv with the given options. stop_at_command:
// stop at the first argument that is no option (the command), else collect
// such arguments as positional. Returns false (with the message said) on an
// unknown option or a missing value.
bool parsePass(int argc, char** argv, const std::vector<const OptionSpec*>& specs,
               bool stop_at_command, const char* where, Args& out, int& next_index) {
    std::vector<option> longopts;
    // The "+" stops the scan at the first argument that is no option; without it GNU getopt_long
    // moves such arguments to the end of argv and reads on into the command's options. The ":"
    // makes a missing value come back as ':' instead of '?', which the two messages below depend
    // on.
    std::string shorts = stop_at_command ? "+:" : ":";
    for (std::size_t i = 0; i < specs.size(); ++i) {
        const OptionSpec& s = *specs[i];
        // Long options return 256 plus their index, above any character, so they cannot be taken
        // for a short letter: --timeout, at index 3 of the global options, returns 259.
        longopts.push_back({s.name, s.value ? required_argument : no_argument, nullptr,
                            static_cast<int>(256 + i)});
        if (s.short_name) {
            shorts += s.short_name;
            if (s.value) shorts += ':';
        }
    }
    // getopt_long finds the end of the table by this all-zero entry.
    longopts.push_back({nullptr, 0, nullptr, 0});
    const std::string see =
        std::string("see quorvel-ctl ") + (where ? where : "") + (where ? " " : "") + "--help";
    // Zero rather than 1 makes glibc set up its inner state again and reread the "+" prefix, which
    // matters because the second pass scans a different part of argv with other options.
    optind = 0;  // a fresh scan, also when runCtl runs more than once
    // Silences getopt's own messages; complain() words them instead.
    opterr = 0;
    for (;;) {
        const int c = getopt_long(argc, argv, shorts.c_str(), longopts.data(), nullptr);
        if (c == -1) break;
        if (c == '?' || c == ':') {
            // For a long option optopt holds no usable letter, so the name is cut from the
            // argument itself: --prot=80 is reported as '--prot'.
            const std::string arg = argv[optind - 1];
            const bool is_long = arg.rfind("--", 0) == 0;
            std::string name = is_long ? arg.substr(0, arg.find('='))
                                       : std::string("-") + static_cast<char>(optopt);
            complain((c == '?' ? "unknown option '" + name + "'"
                               : "option '" + name + "' needs a value") +
                     (where ? std::string(" for ") + where : std::string()) + " (" + see + ")");
            return false;
        }
        const OptionSpec* s = nullptr;
        if (c >= 256) {
            s = specs[static_cast<std::size_t>(c - 256)];
        } else {
            for (const OptionSpec* sp : specs)
                if (sp->short_name == c) s = sp;
        }
        if (s == nullptr) continue;
        // Short and long forms land under the same key, and an option given twice keeps its last
        // value.
        out.values[s->name] = s->value ? optarg : "";
    }
    next_index = optind;
    // By now getopt has moved the options to the front, so the rest are the other arguments in
    // their given order. After "--" even a text that begins with a dash arrives here.
    if (!stop_at_command)
        for (int i = optind; i < argc; ++i) out.positional.emplace_back(argv[i]);
    return true;
}

// Applies the global options in a to opt; port_set tells whether a port was
// given. False with the message said for a bad value.
bool applyGlobal(const Args& a, Options& opt, bool& port_set) {
    // Options that are absent leave opt alone, so this can be applied repeatedly, each call
    // overriding the one before.
    long n = 0;
    if (a.has("host")) opt.host = a.value("host");
    for (const char* name : {"port", "stream-port"}) {
        if (!a.has(name)) continue;
        if (!parseNumber(a.value(name), 1, 65535, n)) {
            complain(std::string("--") + name + " takes a port from 1 to 65535, not '" +
                     a.value(name) + "'");
            return false;
        }
        if (std::strcmp(name, "port") == 0) {
            opt.port = static_cast<std::uint16_t>(n);
            port_set = true;
        } else {
            opt.stream_port = static_cast<std::uint16_t>(n);
        }
    }
    if (a.has("timeout")) {
        // The upper limit of one hour also keeps the cast to int below from losing anything.
        if (!parseNumber(a.value("timeout"), 1, 3600000, n)) {
            complain("--timeout takes milliseconds from 1 to 3600000, not '" + a.value("timeout") +
                     "'");
            return false;
        }
        opt.timeout_ms = static_cast<int>(n);
    }
    return true;
}

}  // namespace

// Settings are layered, later ones winning: the defaults, the environment, the options before the
// command, then those after it. Help and version requests return before any option value is
// checked.
int runCtl(int argc, char** argv) {
    Options opt;
    bool port_set = false;
    // A variable that is set but empty counts as not set.
    if (const char* host = std::getenv("QUORVEL_HOST"); host && *host) opt.host = host;
    if (const char* port = std::getenv("QUORVEL_PORT"); port && *port) {
        long n = 0;
        if (!parseNumber(port, 1, 65535, n)) {
            complain(std::string("QUORVEL_PORT is not a port from 1 to 65535: '") + port + "'");
            return kExitUsage;
        }
        opt.port = static_cast<std::uint16_t>(n);
        port_set = true;
    }

    std::vector<const OptionSpec*> global;
    global.reserve(std::size(kGlobalOptions));
    for (const OptionSpec& o : kGlobalOptions) global.push_back(&o);
    Args before;
    int at = 1;
    if (!parsePass(argc, argv, global, true, nullptr, before, at)) return kExitUsage;
    if (before.has("version")) {
        std::printf("quorvel-ctl %s\n", QUORVEL_VERSION);
        return kExitOk;
    }
    // No command was found. With --help this is a normal request; without it the usage text goes
    // to standard error, so that a pipe reading standard output gets nothing.
    if (at >= argc) {
        usage(before.has("help") ? stdout : stderr);
        return before.has("help") ? kExitOk : kExitUsage;
    }
    const std::string name = argv[at];
    // Handled ahead of findSpec, which does not know this word.
    if (name == "help") {
        if (at + 1 >= argc) {
            usage(stdout);
            return kExitOk;
        }
        const CommandSpec* c = findSpec(argv[at + 1]);
        if (c == nullptr) {
            complain(std::string("no command '") + argv[at + 1] + "' (see quorvel-ctl --help)");
            return kExitUsage;
        }
        commandHelp(stdout, *c);
        return kExitOk;
    }
    const CommandSpec* command = findSpec(name);
    if (command == nullptr) {
        complain("unknown command '" + name + "' (see quorvel-ctl --help)");
        return kExitUsage;
    }
    if (before.has("help")) {
        commandHelp(stdout, *command);
        return kExitOk;
    }

    // The command's options and the global ones, anywhere after the command.
    std::vector<const OptionSpec*> all;
    // parsePass numbers long options by their place in this list, so the order can differ from the
    // first pass as long as each pass uses its own list.
    for (const OptionSpec& o : command->options) all.push_back(&o);
    for (const OptionSpec& o : kGlobalOptions) all.push_back(&o);
    Args args;
    int unused = 0;
    // getopt skips the first element as the program's name, and here that is the command. For
    // "quorvel-ctl -p 20335 status -j", at is 3, so the scan begins at -j.
    if (!parsePass(argc - at, argv + at, all, false, command->name, args, unused))
        return kExitUsage;
    if (args.has("help")) {
        commandHelp(stdout, *command);
        return kExitOk;
    }
    if (args.has("version")) {
        std::printf("quorvel-ctl %s\n", QUORVEL_VERSION);
        return kExitOk;
    }
    // The order decides which value wins: "-p 20335 status -p 20333" ends with port 20333.
    if (!applyGlobal(before, opt, port_set) || !applyGlobal(args, opt, port_set)) return kExitUsage;

    // Has to follow both calls above, since it depends on the final host and on whether any source
    // gave a port.
    choosePort(opt, port_set);
    return command->run(opt, args);
}

}  // namespace quorvel::ctl
