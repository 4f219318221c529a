#include "common/media_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

namespace quorvel {

bool resolveInMedia(const std::string& root, const char* path, char (&real)[PATH_MAX]) {
    // The root is resolved afresh each time: the stick may be mounted, pulled
    // or put back at any moment.
    char real_root[PATH_MAX];
    if (::realpath(root.c_str(), real_root) == nullptr || ::realpath(path, real) == nullptr)
        return false;
    const std::size_t n = std::strlen(real_root);
    if (std::strncmp(real, real_root, n) != 0) return false;
    // "/media/usb0" holds "/media/usb0/a", not "/media/usb00".
    return real[n] == '\0' || real[n] == '/' || real_root[n - 1] == '/';
}

UniqueFd openMediaFile(const std::string& root, const char* path) {
    char real[PATH_MAX];
    struct stat st;
    if (!resolveInMedia(root, path, real) || ::stat(real, &st) != 0 || !S_ISREG(st.st_mode))
        return UniqueFd();
    // The resolved path has no link left in it; O_NOFOLLOW and the check of
    // what was opened hold if the stick changed since.
    UniqueFd fd(::open(real, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return UniqueFd();
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return UniqueFd();
    return fd;
}

}  // namespace quorvel
