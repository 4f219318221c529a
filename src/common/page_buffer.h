#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvel {

// A large buffer of whole pages straight from the kernel: page-aligned, reading
// as zero, and taking no memory until a page is first written. release() hands
// the pages back (they read as zero again), so a buffer that only one kind of
// job uses costs memory only while that job runs.
class PageBuffer {
  public:
    PageBuffer() = default;
    ~PageBuffer();
    PageBuffer(const PageBuffer&) = delete;
    PageBuffer& operator=(const PageBuffer&) = delete;

    // Maps bytes of fresh pages in place of what the buffer held; false (and an
    // empty buffer) when the kernel refuses.
    bool allocate(std::size_t bytes);
    // Writes every page once now, so that the first writes of a time-critical
    // thread take no page faults.
    void touch();
    // Returns the pages to the kernel; the contents read as zero afterwards.
    void release();
    // The same for the pages that bytes from offset on touch; offset is a
    // multiple of the page size.
    void release(std::size_t offset, std::size_t bytes);
    void reset();

    std::uint8_t* get() const { return data_; }
    std::size_t size() const { return size_; }
    explicit operator bool() const { return data_ != nullptr; }

  private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace quorvel
