#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "control_client.h"
#include "protocol/protocol.h"

namespace quorvel::ctl {

// What every command of quorvel-ctl is given: where the service is.
struct Options {
    std::string host = "127.0.0.1";
    std::uint16_t port = protocol::kLocalPort;
    PortKind kind = PortKind::kLocal;
    std::uint16_t stream_port = protocol::kStreamPort;
    int timeout_ms = 2000;
    // The service runs on this machine, so its clock is this machine's.
    bool board_is_local = true;
};

// A command's own options as parsed (long name to value, "" for a flag) and
// its other arguments.
struct Args {
    std::map<std::string, std::string> values;
    std::vector<std::string> positional;

    bool has(const std::string& name) const { return values.count(name) != 0; }
    const std::string& value(const std::string& name) const { return values.at(name); }
};

// Exit statuses.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;   // no answer, not a status, an output error, an incomplete list
constexpr int kExitUsage = 2;    // bad arguments, an unknown command word without --force
constexpr int kExitIgnored = 3;  // the service ignored a command under one of its rules

// quorvel-ctl's main: parses the arguments (and QUORVEL_HOST, QUORVEL_PORT)
// and runs the command.
int runCtl(int argc, char** argv);

int runSend(const Options& opt, const Args& args);
int runStatus(const Options& opt, const Args& args);
int runRecordings(const Options& opt, const Args& args);
int runLs(const Options& opt, const Args& args);
int runWatch(const Options& opt, const Args& args);
int runMonitor(const Options& opt, const Args& args);

// Prints "quorvel-ctl: " and the message on standard error.
void complain(const std::string& message);
// Complains of error and returns the exit status of a failure.
int failWith(const std::string& error);
// For the commands that take options only: says so and returns true when args
// holds anything else.
bool refuseArguments(const char* command, const Args& args);
// Reads a whole decimal number in [lo, hi]; false for anything else.
bool parseNumber(const std::string& text, long lo, long hi, long& out);
// Where the service is when no port was given (port_set false): the local
// status port on this machine, the app's port elsewhere; and which kind of
// port opt.port is.
void choosePort(Options& opt, bool port_set);
// Opens client to the service in opt and takes a first status into s (which
// also makes the service know the client); false with the reason in error.
bool startClient(const Options& opt, ControlClient& client, protocol::Status& s,
                 std::string& error);
// How the commands that stay until they are stopped (ls, watch, monitor)
// begin: the stop handlers installed, then startClient; a failure is
// complained of.
bool startSession(const Options& opt, ControlClient& client, protocol::Status& s);

}  // namespace quorvel::ctl
