#pragma once

#include <cstddef>

#include "common/page_buffer.h"

namespace quorvel::test {

// How many of the buffer's pages the process holds in memory now (mincore).
std::size_t residentPages(const PageBuffer& b);

}  // namespace quorvel::test
