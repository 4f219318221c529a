/*
 * Formats each event into one fixed stack buffer and hands it to the log in a single append-mode
 * write. Both event overloads go through emit, which does nothing until open has obtained a
 * descriptor. The stream name is kept as a pointer, so the caller's string must outlive its use
 * here.
 */
#include "event_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace quorvel::vif {

EventLog::~EventLog() {
    if (fd_ >= 0) ::close(fd_);
}

void EventLog::open(const std::string& path, const char* stream) {
    stream_ = stream;
    if (fd_ >= 0) ::close(fd_);
    fd_ = path.empty() ? -1 : ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

void EventLog::event(const char* event, const char* fields, ...) {
    va_list args;
    va_start(args, fields);
    emit(event, fields, &args);
    va_end(args);
}

void EventLog::event(const char* event) {
    emit(event, nullptr, nullptr);
}

void EventLog::emit(const char* event, const char* fields, va_list* args) {
    if (fd_ < 0) return;
    char line[1024];
    int used = std::snprintf(line, sizeof line, "%s %s", stream_, event);
    if (fields != nullptr && used > 0 && used < static_cast<int>(sizeof line) - 1) {
        line[used++] = ' ';
        const int n = std::vsnprintf(line + used, sizeof line - used, fields, *args);
        if (n > 0) used += n;
    }
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    if (used >= 0 && used < static_cast<int>(sizeof line)) {
        const int n = std::snprintf(line + used, sizeof line - used, " pid=%d t=%lld.%06ld\n",
                                    static_cast<int>(::getpid()),
                                    static_cast<long long>(now.tv_sec), now.tv_nsec / 1000);
        if (n > 0) used += n;
    }
    // snprintf returns the length it wanted, so used can pass 1024 when text was cut; pid and t
    // are then missing or partial. The newline goes at index 1022, and 1023 bytes are written.
    if (used >= static_cast<int>(sizeof line)) {
        // Cut, but still one whole line.
        used = sizeof line - 1;
        line[used - 1] = '\n';
    }
    while (::write(fd_, line, static_cast<std::size_t>(used)) < 0 && errno == EINTR) {
    }
}

}  // namespace quorvel::vif
