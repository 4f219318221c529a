#include "support/resident.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace quorvel::test {

namespace {

// A page table entry read from /proc/self/pagemap: present, and mapped by this
// process alone. A read of a page handed back maps the kernel's shared zero
// page, which holds no memory of the process's and is never mapped exclusively.
constexpr std::uint64_t kPresent = 1ull << 63;
constexpr std::uint64_t kExclusive = 1ull << 56;

}  // namespace

std::size_t residentPages(const PageBuffer& b) {
    if (!b) return 0;
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t pages = (b.size() + page - 1) / page;
    std::vector<unsigned char> in(pages);
    if (::mincore(b.get(), b.size(), in.data()) != 0) return 0;

    std::vector<std::uint64_t> entries(pages, kPresent | kExclusive);
    const int fd = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        const auto first = reinterpret_cast<std::uintptr_t>(b.get()) / page;
        const auto bytes = static_cast<ssize_t>(pages * sizeof(std::uint64_t));
        if (::pread(fd, entries.data(), static_cast<std::size_t>(bytes),
                    static_cast<off_t>(first * sizeof(std::uint64_t))) != bytes)
            entries.assign(pages, kPresent | kExclusive);
        ::close(fd);
    }
    std::size_t n = 0;
    for (std::size_t i = 0; i < pages; ++i)
        if ((in[i] & 1u) != 0 && (entries[i] & (kPresent | kExclusive)) == (kPresent | kExclusive))
            ++n;
    return n;
}

}  // namespace quorvel::test
