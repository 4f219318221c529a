// quorvel-web: the board's control page for any browser on the network,
// beside the app. It serves the page and relays between the pages and the
// service, which it reaches only through the service's protocol: the local
// status port, the monitor stream and the command words.
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "origin_policy.h"
#include "page_files.h"
#include "protocol/client.h"
#include "protocol/protocol.h"
#include "server.h"

namespace {

using quorvel::web::ServerOptions;

// The caller picks the stream: stdout when help was asked for, stderr after a bad command line.
// The ports in the text come from the protocol's constants, in the order of the three %u.
void usage(std::FILE* to) {
    std::fprintf(
        to,
        "usage: quorvel-web [--listen ADDR] [--port N] [--board HOST]\n"
        "                   [--control-port N] [--stream-port N] [--page-dir DIR]\n"
        "                   [--tracks-dir DIR] [--allow-host NAME]... [--version] [--help]\n"
        "\n"
        "Serves the board's control page on http://ADDR:N/ (every address, port 80 by\n"
        "default) and relays between the pages and the Quorvel service at HOST\n"
        "(127.0.0.1): its status port (%u for the local board, else %u) and its\n"
        "monitor stream (%u). Browsers may open the page by an address of the board,\n"
        "by localhost, by the board's host name or <host name>.local, or by a NAME\n"
        "given with --allow-host. The page lists the takes in DIR (/mnt/hdd/tracks)\n"
        "and hands them out, read-only.\n",
        quorvel::protocol::kLocalPort, quorvel::protocol::kControlPort,
        quorvel::protocol::kStreamPort);
}

// Writes out only on success, so a refused text leaves the option's earlier value. The whole text
// must be used up: "80x" stops at the x and fails, "" fails because end never moves, and "70000"
// fails the range, which also keeps the cast from cutting the number.
bool portNumber(const char* text, std::uint16_t& out) {
    // strtol reports overflow through errno but never clears it, so an old error would refuse a
    // good number.
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < 1 || v > 65535) return false;
    out = static_cast<std::uint16_t>(v);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // Values from 1 up stay clear of -1, which ends the option loop, and of the letters 'h' and
    // 'V', which share the same switch.
    enum Option {
        kListen = 1,
        kPort,
        kBoard,
        kControlPort,
        kStreamPort,
        kPageDir,
        kTracksDir,
        kAllowHost
    };
    static const option kOptions[] = {
        {"listen", required_argument, nullptr, kListen},
        {"port", required_argument, nullptr, kPort},
        {"board", required_argument, nullptr, kBoard},
        {"control-port", required_argument, nullptr, kControlPort},
        {"stream-port", required_argument, nullptr, kStreamPort},
        {"page-dir", required_argument, nullptr, kPageDir},
        {"tracks-dir", required_argument, nullptr, kTracksDir},
        {"allow-host", required_argument, nullptr, kAllowHost},
        {"version", no_argument, nullptr, 'V'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    // A port still 0 after the loop counts as not given; portNumber never stores 0, so the user
    // cannot set it by hand.
    ServerOptions o;
    std::string page_dir;
    // --allow-host adds to the board's own names and never replaces them.
    std::vector<std::string> names = quorvel::web::boardNames();
    // Once false it stays false: the && skips later ports, and the message waits until the loop is
    // done.
    bool port_ok = true;
    int c;
    while ((c = getopt_long(argc, argv, "hV", kOptions, nullptr)) != -1) {
        switch (c) {
            case kListen:
                o.listen = optarg;
                break;
            case kPort:
                port_ok = port_ok && portNumber(optarg, o.port);
                break;
            case kBoard:
                o.board = optarg;
                break;
            case kControlPort:
                port_ok = port_ok && portNumber(optarg, o.control_port);
                break;
            case kStreamPort:
                port_ok = port_ok && portNumber(optarg, o.stream_port);
                break;
            case kPageDir:
                page_dir = optarg;
                break;
            case kTracksDir:
                o.tracks_dir = optarg;
                break;
            case kAllowHost:
                names.emplace_back(optarg);
                break;
            // This and help return at once, so nothing after them on the command line is looked
            // at.
            case 'V':
                std::printf("quorvel-web %s\n", QUORVEL_VERSION);
                return 0;
            case 'h':
                usage(stdout);
                return 0;
            // getopt_long has already printed what was wrong with the option.
            default:
                usage(stderr);
                return 2;
        }
    }
    // optind short of argc means words were left that belong to no option. Status 2 stands for a
    // bad command line, 1 for a page that could not be loaded.
    if (optind < argc || !port_ok) {
        if (!port_ok) std::fprintf(stderr, "quorvel-web: a port is a number from 1 to 65535\n");
        usage(stderr);
        return 2;
    }
    // The local board answers its own clients on a port of their own, so that
    // the app keeps its stream; another board is reachable on the app's port only.
    if (o.control_port == 0)
        o.control_port = quorvel::protocol::isLoopbackHost(o.board)
                             ? quorvel::protocol::kLocalPort
                             : quorvel::protocol::kControlPort;
    // Both defaults are settled after the loop because the control port depends on the board, and
    // --board may follow the other options.
    if (o.stream_port == 0) o.stream_port = quorvel::protocol::kStreamPort;

    // With ec a failed read_symlink does not throw; it gives an empty path, and findPageDir then
    // gets an empty program name.
    std::error_code ec;
    const std::string program = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    const std::string dir = quorvel::web::findPageDir(page_dir, program, QUORVEL_WEB_BUILD_PAGE);
    quorvel::web::PageFiles files;
    std::string error;
    // The page is loaded before the server runs, so a missing page ends the program with a
    // message.
    if (!files.load(dir, error)) {
        std::fprintf(stderr, "quorvel-web: %s\n", error.c_str());
        return 1;
    }
    // Into a pipe or a file stdout would be fully buffered, and the line below could stay unseen
    // while the server runs. The mode has to be set before the first output.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("quorvel-web %s: the page from %s on port %u; the service at %s:%u\n",
                QUORVEL_VERSION, dir.c_str(), o.port, o.board.c_str(), o.control_port);
    return quorvel::web::runServer(o, files, quorvel::web::OriginPolicy(names));
}
