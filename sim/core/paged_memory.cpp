#include "core/paged_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <new>

namespace varnel::sim {
namespace {

// All ones come from one small file of 0xFF bytes, mapped privately over the block piece by
// piece: a page read maps the file's page (no zeroing, no copy), a page written gets a copy of its
// own. 64 KB is as much as the kernel maps around one read fault.
constexpr std::size_t kOnesChunk = 64 * 1024;

// The file, written once a process; -1 where the kernel offers none (the block is then filled).
int ones_file() {
    static const int fd = [] {
        const int f = memfd_create("varnel-erased", MFD_CLOEXEC);
        if (f < 0) return -1;
        std::uint8_t page[4096];
        std::memset(page, 0xFF, sizeof page);
        for (std::size_t off = 0; off < kOnesChunk; off += sizeof page) {
            if (pwrite(f, page, sizeof page, static_cast<off_t>(off)) != static_cast<ssize_t>(sizeof page)) {
                close(f);
                return -1;
            }
        }
        return f;
    }();
    return fd;
}

}  // namespace

PagedMemory::PagedMemory(std::size_t size, Fill fill) : size_(size), fill_(fill) {
    void* p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<std::uint8_t*>(p);
    if (fill_ == Fill::Ones) {
        try {
            fill_in();
        } catch (...) {
            munmap(data_, size_);
            throw;
        }
    }
}

PagedMemory::~PagedMemory() { munmap(data_, size_); }

void PagedMemory::clear() {
    if (fill_ == Fill::Zeros) {
        // A private anonymous page given back reads zeros when next touched.
        if (madvise(data_, size_, MADV_DONTNEED) != 0) std::memset(data_, 0, size_);
        return;
    }
    fill_in();
}

void PagedMemory::fill_in() {
    const int fd = ones_file();
    if (fd < 0) {
        std::memset(data_, 0xFF, size_);
        return;
    }
    for (std::size_t off = 0; off < size_; off += kOnesChunk) {
        const std::size_t n = size_ - off < kOnesChunk ? size_ - off : kOnesChunk;
        if (mmap(data_ + off, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, fd, 0) == MAP_FAILED)
            throw std::bad_alloc();
    }
}

}  // namespace varnel::sim
