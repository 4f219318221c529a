#pragma once

#include <cstddef>

#include "common/page_buffer.h"

namespace quorvel::test {

// How many of the buffer's pages the process holds in memory now (mincore),
// leaving out pages that only map the shared zero page (/proc/self/pagemap),
// as a late read of a page handed back does.
std::size_t residentPages(const PageBuffer& b);

}  // namespace quorvel::test
