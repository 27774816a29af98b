// Host memory that the kernel hands out page by page as it is touched: a fresh block reads all
// zeros, or all ones like erased flash, without a byte of it being written first. A machine then
// costs only the pages its program, its stack and its code's block infos use, instead of faulting
// in and filling megabytes at every start (most test processes make one machine and end).
#pragma once

#include <cstddef>
#include <cstdint>

namespace varnel::sim {

class PagedMemory {
public:
    enum class Fill : std::uint8_t { Zeros = 0x00, Ones = 0xFF };

    // `size`: a multiple of the page size.
    PagedMemory(std::size_t size, Fill fill);
    ~PagedMemory();
    PagedMemory(const PagedMemory&) = delete;
    PagedMemory& operator=(const PagedMemory&) = delete;

    std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    // Back to all zeros or all ones, at the same address; pages written are given back.
    void clear();

private:
    void fill_in();
    std::uint8_t* data_ = nullptr;
    std::size_t size_;
    Fill fill_;
};

}  // namespace varnel::sim
