/*
 * Copies at most 15 characters of entry into a zeroed buffer, so the name passed to
 * pthread_setname_np is always NUL-terminated.
 */
#include "common/thread_name.h"

#include <pthread.h>

#include <cstring>

namespace quorvel {

void nameThisThread(const char* entry) {
    constexpr std::size_t kMaxNameChars = 15;  // and the terminating NUL: 16 bytes
    char name[kMaxNameChars + 1] = {};
    std::memcpy(name, entry, ::strnlen(entry, kMaxNameChars));
    (void)::pthread_setname_np(::pthread_self(), name);
}

}  // namespace quorvel
