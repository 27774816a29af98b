// A file's whole content, for tests that look at what a run wrote.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace varnel::test {

// Read in blocks into a string sized once from the file's size: QEMU's trace is megabytes, and a
// stream read byte by byte through iterators took some 12 ns a byte. Empty if it cannot be read;
// a file that grows meanwhile is read to its end as read(2) finds it.
inline std::string read_file(const std::string& path) {
    std::string out;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    char block[1 << 16];
    for (ssize_t n; (n = ::read(fd, block, sizeof block)) > 0;) out.append(block, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
}

}  // namespace varnel::test
