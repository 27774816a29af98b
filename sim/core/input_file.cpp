/*
 * Opens files for reading with one set of checks and reports each failure as a std::runtime_error
 * with a short reason. The checks are that the file is readable, is not a directory, is regular
 * and fits a byte bound. read_input_file uses open_input_file and reads the whole file into one
 * string. InputFileReader opens the same way, then refills a single 64 KiB buffer, so a piece or
 * iterator it hands out holds only until the next refill. Both count the bytes actually read
 * against the bound, not only the size fstat reported.
 */
#include "core/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace varnel::sim {

namespace {

// Exact multiples of 1 MB are shown in MB, anything else in bytes: 16777216 gives "16 MB", 1000
// gives "1000 bytes".
std::string size_text(std::size_t bytes) {
    return bytes % (1024 * 1024) == 0 ? std::to_string(bytes / (1024 * 1024)) + " MB" : std::to_string(bytes) + " bytes";
}

}  // namespace

int open_input_file(const std::string& path, std::size_t max_size) {
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer, and O_NOCTTY keeps a terminal
    // from becoming the controlling one.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) throw std::runtime_error(std::string("cannot be read: ") + std::strerror(errno));
    struct stat st{};
    std::string problem;
    // The checks run in order, and the first that fails gives the reason.
    if (fstat(fd, &st) != 0) problem = std::string("cannot be read: ") + std::strerror(errno);
    else if (S_ISDIR(st.st_mode)) problem = "is a directory";
    else if (!S_ISREG(st.st_mode)) problem = "is not a regular file";
    else if (static_cast<std::size_t>(st.st_size) > max_size) problem = "is larger than " + size_text(max_size);
    // The caller never receives the descriptor on failure, so it is closed here before throwing.
    if (!problem.empty()) {
        ::close(fd);
        throw std::runtime_error(problem);
    }
    // Non-blocking mode was needed only for the open; clearing it lets later reads wait for data
    // as usual.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

std::string read_input_file(const std::string& path, std::size_t max_size) {
    const int fd = open_input_file(path, max_size);
    struct stat st{};
    // If fstat fails, expected is 0: the buffer starts at one byte and grows by doubling.
    const std::size_t expected = fstat(fd, &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
    // Read in place, into room for the size the file has (one more byte tells a file that grew),
    // instead of through a buffer into a string that grows by doubling (a 10 MB scene was copied
    // and its pages touched some three times over).
    std::string text(std::min(expected, max_size) + 1, '\0');
    // Example with max_size 1000 and a file that reports 100 bytes but keeps growing: the buffer
    // holds 101 bytes, then 202, 404, 808 and 1001, and filling 1001 bytes throws.
    std::size_t used = 0;
    for (;;) {
        if (used == text.size()) {
            if (text.size() > max_size) {  // grew while being read
                ::close(fd);
                throw std::runtime_error("is larger than " + size_text(max_size));
            }
            text.resize(std::min(text.size() * 2, max_size + 1));
        }
        const ssize_t n = ::read(fd, text.data() + used, text.size() - used);
        // A read interrupted by a signal is retried.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // errno is saved first because close may overwrite it.
            const int e = errno;
            ::close(fd);
            throw std::runtime_error(std::string("cannot be read: ") + std::strerror(e));
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // Drops the spare byte and any unused room.
    text.resize(used);
    return text;
}

// The buffer is allocated once and reused for every piece; size_ stays 0 if fstat fails.
InputFileReader::InputFileReader(const std::string& path, std::size_t max_size)
    : fd_(open_input_file(path, max_size)), max_size_(max_size), buffer_(new char[kPiece]) {
    struct stat st{};
    if (fstat(fd_, &st) == 0) size_ = static_cast<std::size_t>(st.st_size);
}

InputFileReader::~InputFileReader() { ::close(fd_); }

// Overwrites the buffer with the next piece and resets next_. It adds the piece to the running
// total and throws once that total passes the bound. It returns false at end of file, where
// filled_ is 0 so has_next() is false. On a throw the descriptor stays open until the destructor.
bool InputFileReader::fill() {
    for (;;) {
        const ssize_t n = ::read(fd_, buffer_.get(), kPiece);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::runtime_error(std::string("cannot be read: ") + std::strerror(errno));
        next_ = 0;
        filled_ = static_cast<std::size_t>(n);
        read_ += filled_;
        if (read_ > max_size_) throw std::runtime_error("is larger than " + size_text(max_size_));
        return n > 0;
    }
}

// Returns whatever the iterator has not consumed of the current piece, which may be less than a
// full piece.
std::string_view InputFileReader::next_piece() {
    if (!has_next()) return {};
    const std::string_view piece(buffer_.get() + next_, filled_ - next_);
    next_ = filled_;
    return piece;
}

void InputFileReader::rewind() {
    // lseek returns the new offset, so any result other than 0 is a failure. The counts reset so
    // the bound is applied to the new read, and buffered bytes are dropped.
    if (::lseek(fd_, 0, SEEK_SET) != 0) throw std::runtime_error(std::string("cannot be read: ") + std::strerror(errno));
    read_ = next_ = filled_ = 0;
}

// The data is discarded; only fill()'s bound and read-error checks matter here.
void InputFileReader::read_to_end() {
    while (fill()) {
    }
}

}  // namespace varnel::sim
