/*
 * Maps private anonymous memory, keeping data_ and size_ either both set or null and 0, so the
 * methods do nothing on an empty buffer.
 */
#include "common/page_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

namespace quorvel {

PageBuffer::~PageBuffer() {
    reset();
}

bool PageBuffer::allocate(std::size_t bytes) {
    reset();
    if (bytes == 0) return false;
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    data_ = static_cast<std::uint8_t*>(p);
    size_ = bytes;
    return true;
}

void PageBuffer::touch() {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // One write faults in a whole page, but it zeroes that byte, so touch before filling.
    for (std::size_t i = 0; i < size_; i += page) data_[i] = 0;
}

void PageBuffer::release() {
    release(0, size_);
}

void PageBuffer::release(std::size_t offset, std::size_t bytes) {
    if (data_ == nullptr || offset >= size_) return;
    // offset is below size_ here, so the subtraction cannot wrap: size 8192, offset 4096 caps
    // bytes at 4096.
    if (bytes > size_ - offset) bytes = size_ - offset;
    (void)::madvise(data_ + offset, bytes, MADV_DONTNEED);
}

void PageBuffer::reset() {
    if (data_ != nullptr) ::munmap(data_, size_);
    data_ = nullptr;
    size_ = 0;
}

}  // namespace quorvel
