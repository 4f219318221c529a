// quorvel-ctl watch: the live view in a terminal, or plain lines elsewhere.
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include "cli.h"
#include "control_client.h"
#include "media_list.h"
#include "watch_view.h"

namespace quorvel::ctl {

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

    // Draws a frame in place: each line cleared to its end, the rest below cleared.
    static void draw(const std::string& frame) {
        std::string out = "\x1b[H";
        for (char c : frame) {
            if (c == '\n') out += "\x1b[K";
            out += c;
        }
        out += "\x1b[J";
        std::fwrite(out.data(), 1, out.size(), stdout);
        std::fflush(stdout);
    }
};

}  // namespace

int runWatch(const Options& opt) {
    bool plain = !::isatty(STDOUT_FILENO);
    long count = 0;  // 0: until interrupted
    for (std::size_t i = 0; i < opt.args.size(); ++i) {
        const std::string& a = opt.args[i];
        if (a == "--plain") {
            plain = true;
        } else if (a == "--count" && i + 1 < opt.args.size() &&
                   parseNumber(opt.args[i + 1], 1, 1000000000, count)) {
            ++i;
        } else {
            complain("watch: unknown argument '" + a + "'");
            return kExitUsage;
        }
    }
    installStopHandlers();
    ControlClient client(opt.timeout_ms);
    std::string error;
    protocol::Status s;
    if (!client.open(opt.host, opt.port, error) || !client.ask(kPollText, s, error)) {
        complain(error);
        return kExitFailed;
    }

    MediaList list;
    WatchInfo info;
    info.service = client.name();
    std::unique_ptr<Screen> screen;
    if (!plain) screen = std::make_unique<Screen>();
    auto show = [&] {
        if (plain) {
            std::printf("%s\n", renderPlainLine(s).c_str());
            std::fflush(stdout);
        } else {
            Screen::size(info.width, info.height);
            Screen::draw(renderWatch(s, list, info));
        }
    };
    list.update(s);
    show();
    long shown = 1;
    auto last_reply = Clock::now();
    auto last_poll = last_reply;
    // A closed output (watch | head) ends the view.
    while (!stopRequested() && !std::ferror(stdout) && (count == 0 || shown < count)) {
        switch (client.next(s, 250, error)) {
            case ControlClient::Next::kStatus:
                last_reply = Clock::now();
                info.silent_seconds = 0;
                list.update(s);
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
                // The service answers its latest sender; when another client has
                // spoken since, ask again, once a second.
                const auto now = Clock::now();
                if (now - last_poll >= std::chrono::seconds(1)) {
                    client.send(kPollText, error);
                    last_poll = now;
                }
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
    }
    screen.reset();
    return kExitOk;
}

}  // namespace quorvel::ctl
