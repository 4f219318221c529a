#pragma once

// The output lines of the service and of quorvel-web, each with a syslog
// priority that journald reads when standard output is the journal, so that
// `journalctl -u quorvel -p info` tells the evening's story (what the operator
// and the board did, losses and failures) without the chatter. Elsewhere (a terminal, a pipe, a
// file: what scripts and tests read) every line is exactly its text.

#include <cstdarg>
#include <cstdio>

namespace quorvel {

// The priorities journald reads from a "<N>" before a line.
enum class Priority : int {
    kError = 3,    // a failure: something the service needs could not be had
    kWarning = 4,  // a loss: audio, a file or the device failed, and the service goes on
    kInfo = 6,     // what the operator and the board do
    kDebug = 7,    // the chatter: socket set-up, tables, banners, each block's bookkeeping
};

// Whether the stream fd is the journal: systemd names the stream it connected
// in JOURNAL_STREAM as "device:inode" (journal_stream, null when unset).
bool isJournalStream(int fd, const char* journal_stream);

// printf onto standard output as a line of priority p: led by "<N>" when
// standard output is the journal and the text begins a line.
void say(Priority p, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The same onto standard error (the update FIFO's two failures).
void sayError(Priority p, const char* format, ...) __attribute__((format(printf, 2, 3)));
// perror's line ("what: the system's error text") onto standard error, as an error.
void sayErrno(const char* what);

// The formatting of say(), for tests: onto out, led by "<N>" when journal and
// at_line_start; at_line_start then tells whether the text ended a line.
void sayTo(std::FILE* out, bool journal, bool& at_line_start, Priority p, const char* format,
           std::va_list args);

}  // namespace quorvel
