#include "core/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace varnel::sim {

namespace {

std::string size_text(std::size_t bytes) {
    return bytes % (1024 * 1024) == 0 ? std::to_string(bytes / (1024 * 1024)) + " MB" : std::to_string(bytes) + " bytes";
}

}  // namespace

int open_input_file(const std::string& path, std::size_t max_size) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) throw std::runtime_error(std::string("cannot be read: ") + std::strerror(errno));
    struct stat st{};
    std::string problem;
    if (fstat(fd, &st) != 0) problem = std::string("cannot be read: ") + std::strerror(errno);
    else if (S_ISDIR(st.st_mode)) problem = "is a directory";
    else if (!S_ISREG(st.st_mode)) problem = "is not a regular file";
    else if (static_cast<std::size_t>(st.st_size) > max_size) problem = "is larger than " + size_text(max_size);
    if (!problem.empty()) {
        ::close(fd);
        throw std::runtime_error(problem);
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

std::string read_input_file(const std::string& path, std::size_t max_size) {
    const int fd = open_input_file(path, max_size);
    std::string text;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int e = errno;
            ::close(fd);
            throw std::runtime_error(std::string("cannot be read: ") + std::strerror(e));
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        if (text.size() > max_size) {  // grew while being read
            ::close(fd);
            throw std::runtime_error("is larger than " + size_text(max_size));
        }
    }
    ::close(fd);
    return text;
}

}  // namespace varnel::sim
