#include "support/resident.h"

#include <sys/mman.h>
#include <unistd.h>

#include <vector>

namespace quorvel::test {

std::size_t residentPages(const PageBuffer& b) {
    if (!b) return 0;
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> in((b.size() + page - 1) / page);
    if (::mincore(b.get(), b.size(), in.data()) != 0) return 0;
    std::size_t n = 0;
    for (unsigned char v : in) n += v & 1u;
    return n;
}

}  // namespace quorvel::test
