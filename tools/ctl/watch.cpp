// quorvel-ctl watch: the live view in a terminal, or plain lines elsewhere.
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>

#include "cli.h"
#include "control_client.h"
#include "protocol/media_list.h"
#include "watch_view.h"

namespace quorvel::ctl {

namespace p = protocol;

namespace {

using Clock = std::chrono::steady_clock;

// The alternate screen with the cursor hidden while the view runs; the
// destructor gives the terminal back as it was, also after Ctrl-C.
class Screen {
  public:
    Screen() { std::fputs("\x1b[?1049h\x1b[?25l\x1b[H\x1b[2J", stdout); }
    ~Screen() {
        std::fputs("\x1b[?25h\x1b[?1049l", stdout);
        std::fflush(stdout);
    }
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;

    static void size(int& width, int& height) {
        winsize ws{};
        if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
            width = ws.ws_col;
            height = ws.ws_row;
        }
    }

    // Draws a frame in place.
    static void draw(const std::string& frame) {
        const std::string out = screenFrame(frame);
        std::fwrite(out.data(), 1, out.size(), stdout);
        std::fflush(stdout);
    }
};

}  // namespace

int runWatch(const Options& opt, const Args& args) {
    bool plain = args.has("plain") || !::isatty(STDOUT_FILENO);
    long count = 0;  // 0: until interrupted
    if (args.has("count") && !parseNumber(args.value("count"), 1, 1000000000, count)) {
        complain("watch: --count takes a number of views from 1 to 1000000000, not '" +
                 args.value("count") + "' (without --count, watch runs until Ctrl-C)");
        return kExitUsage;
    }
    if (refuseArguments("watch", args)) return kExitUsage;
    ControlClient client(opt.timeout_ms, opt.kind);
    p::Status s;
    if (!startSession(opt, client, s)) return kExitFailed;
    std::string error;

    p::MediaList list;
    MeterHold hold;
    WatchInfo info;
    info.service = client.name();
    info.build_year = QUORVEL_BUILD_YEAR;
    const auto started = Clock::now();
    auto seconds = [&](Clock::time_point t) {
        return std::chrono::duration<double>(t - started).count();
    };
    Clock::time_point zero_since{};
    bool zero = false;
    // What the board's clock says: this machine's when the board is this
    // machine, else the date in the name of a recording being written.
    auto observe = [&](bool continuous) {
        const auto now = Clock::now();
        list.update(s, continuous);
        hold.update(s, seconds(now));
        if (s.leftspace_mib != 0) {
            zero = false;
            info.zero_space_seconds = -1;
        } else {
            if (!zero) zero_since = now;
            zero = true;
            info.zero_space_seconds = static_cast<int>(
                std::chrono::duration_cast<std::chrono::seconds>(now - zero_since).count());
        }
        if (opt.board_is_local) {
            const std::time_t t = std::time(nullptr);
            std::tm tm{};
            ::localtime_r(&t, &tm);
            info.board_year = tm.tm_year + 1900;
        } else if (s.recmode == p::kRecRecording) {
            info.board_year = yearOfRecording(s.recname);
        }
    };
    std::unique_ptr<Screen> screen;
    if (!plain) screen = std::make_unique<Screen>();
    auto show = [&] {
        if (plain) {
            std::printf("%s\n", renderPlainLine(s, info).c_str());
            std::fflush(stdout);
        } else {
            Screen::size(info.width, info.height);
            Screen::draw(renderWatch(s, list, info, hold));
        }
    };
    observe(false);
    show();
    long shown = 1;
    auto last_reply = Clock::now();
    auto last_poll = last_reply;
    // A closed output (watch | head) ends the view.
    while (!stopRequested() && !std::ferror(stdout) && (count == 0 || shown < count)) {
        bool continuous = false;
        const auto got = client.next(s, 250, error, &continuous);
        const auto now = Clock::now();
        switch (got) {
            case ControlClient::Next::kStatus:
                last_reply = now;
                info.silent_seconds = 0;
                observe(continuous);
                show();
                ++shown;
                break;
            case ControlClient::Next::kInterrupted:
                break;
            case ControlClient::Next::kError:
                // A stray datagram or a refused port: say so and keep watching.
                if (plain) complain(error);
                break;
            case ControlClient::Next::kTimeout: {
                const auto silent =
                    std::chrono::duration_cast<std::chrono::seconds>(now - last_reply).count();
                if (silent * 1000 >= opt.timeout_ms && silent > info.silent_seconds) {
                    info.silent_seconds = static_cast<int>(silent);
                    if (plain)
                        complain("no answer from " + client.name() + " for " +
                                 std::to_string(silent) + " s");
                    else
                        show();
                }
                break;
            }
        }
        // The control port answers its latest sender, so when another client
        // has spoken since, ask again, once a second; the local status port
        // keeps a client that speaks every few seconds.
        const bool ask = now - last_reply >= std::chrono::seconds(1) ||
                         (opt.kind == PortKind::kLocal &&
                          now - last_poll >= std::chrono::milliseconds(p::kKeepPlaceMs));
        if (ask && now - last_poll >= std::chrono::seconds(1)) {
            client.send(p::kPollText, error);
            last_poll = now;
        }
    }
    screen.reset();
    return kExitOk;
}

}  // namespace quorvel::ctl
