#include "protocol/journal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

namespace quorvel {

namespace {

// Whether each stream is the journal, read once: the environment and the
// descriptors a process starts with do not change.
bool stdoutJournal() {
    static const bool journal = isJournalStream(STDOUT_FILENO, std::getenv("JOURNAL_STREAM"));
    return journal;
}
bool stderrJournal() {
    static const bool journal = isJournalStream(STDERR_FILENO, std::getenv("JOURNAL_STREAM"));
    return journal;
}

// Each thread's lines are its own: a text without a line end is continued by
// the same thread's next one, which gets no priority of its own.
thread_local bool t_stdout_line_start = true;
thread_local bool t_stderr_line_start = true;

}  // namespace

bool isJournalStream(int fd, const char* journal_stream) {
    if (journal_stream == nullptr) return false;
    std::uintmax_t device = 0, inode = 0;
    char end = 0;
    if (std::sscanf(journal_stream, "%" SCNuMAX ":%" SCNuMAX "%c", &device, &inode, &end) != 2)
        return false;
    struct stat st {};
    return ::fstat(fd, &st) == 0 && static_cast<std::uintmax_t>(st.st_dev) == device &&
           static_cast<std::uintmax_t>(st.st_ino) == inode;
}

void sayTo(std::FILE* out, bool journal, bool& at_line_start, Priority p, const char* format,
           std::va_list args) {
    // One lock over the priority and the text, so no other thread's line comes between.
    ::flockfile(out);
    if (journal && at_line_start) std::fprintf(out, "<%d>", static_cast<int>(p));
    std::vfprintf(out, format, args);
    ::funlockfile(out);
    const std::size_t n = std::strlen(format);
    at_line_start = n > 0 && format[n - 1] == '\n';
}

void say(Priority p, const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    sayTo(stdout, stdoutJournal(), t_stdout_line_start, p, format, args);
    va_end(args);
}

void sayError(Priority p, const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    sayTo(stderr, stderrJournal(), t_stderr_line_start, p, format, args);
    va_end(args);
}

void sayErrno(const char* what) {
    const int error = errno;
    sayError(Priority::kError, "%s: %s\n", what, std::strerror(error));
}

}  // namespace quorvel
