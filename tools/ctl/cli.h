#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/protocol.h"

namespace quorvel::ctl {

// What every command of quorvel-ctl is given.
struct Options {
    std::string host = "127.0.0.1";
    std::uint16_t port = protocol::kControlPort;
    std::uint16_t stream_port = protocol::kStreamPort;
    int timeout_ms = 2000;
    std::string command;
    std::vector<std::string> args;  // the command's own arguments
};

// Exit statuses.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;  // no answer, not a status, an output error
constexpr int kExitUsage = 2;   // bad arguments, an unknown command word without --force

// quorvel-ctl's main: parses the arguments and runs the command.
int runCtl(int argc, char** argv);

int runWatch(const Options& opt);
int runMonitor(const Options& opt);

// Prints "quorvel-ctl: " and the message on standard error.
void complain(const std::string& message);
// Reads a whole decimal number in [lo, hi]; false for anything else.
bool parseNumber(const std::string& text, long lo, long hi, long& out);

}  // namespace quorvel::ctl
