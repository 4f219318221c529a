#pragma once

// The event log of the virtual interface: one line per event, so tests can assert on the
// sequence of opens, parameters, faults and closes the client went through:
//
//   <stream> <event> [key=value ...] pid=<pid> t=<CLOCK_MONOTONIC seconds>
//
// e.g. "capture hw_params channels=32 rate=48000 buffer=8192 period=2048 periods=4 ...".
// Every line is one append-mode write, so the lines of both streams and of several
// processes sharing one log never interleave.

#include <cstdarg>
#include <string>

namespace quorvel::vif {

class EventLog {
  public:
    EventLog() = default;
    ~EventLog();
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;

    // Opens (creating it) the log at path; an empty path or a failed open means no log.
    void open(const std::string& path, const char* stream);

    // Appends "<stream> <event> <fields> pid=.. t=..". fields is a printf format; it must
    // not end in a newline.
    void event(const char* event, const char* fields, ...) __attribute__((format(printf, 3, 4)));
    void event(const char* event);

  private:
    void emit(const char* event, const char* fields, va_list* args);

    int fd_ = -1;
    const char* stream_ = "";
};

}  // namespace quorvel::vif
