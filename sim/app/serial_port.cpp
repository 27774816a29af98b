#include "app/serial_port.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include "app/outputs.h"
#include "app/signals.h"

namespace varnel::sim {

namespace {

// A non-blocking descriptor of our own for a standard stream that is a pipe or a terminal: a second
// open of the same object, so that the file description shared with the shell and the next program
// keeps its flags. -1 when the stream cannot be opened again (a socket); then `fd` is used with poll.
int private_nonblocking(int fd, int mode) {
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    return ::open(proc.c_str(), mode | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

bool ready(int fd, short events) {
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (events | POLLHUP | POLLERR));
}

}  // namespace

SerialPort::SerialPort(const std::string& where) {
    if (where == "stdio") {
        interactive_ = isatty(STDIN_FILENO);
        struct stat st{};
        const bool plain_out = fstat(STDOUT_FILENO, &st) == 0 && (S_ISREG(st.st_mode) || S_ISCHR(st.st_mode)) &&
                               !isatty(STDOUT_FILENO);
        if (plain_out) {
            out_ = STDOUT_FILENO;  // a file or /dev/null: writes do not wait for anyone
        } else if ((out_ = private_nonblocking(STDOUT_FILENO, O_WRONLY)) >= 0) {
            own_out_ = true;
        } else {
            out_ = STDOUT_FILENO;
        }
        if ((in_ = private_nonblocking(STDIN_FILENO, O_RDONLY)) >= 0) own_in_ = true;
        else in_ = STDIN_FILENO;
    } else if (where == "pty") {
        const int m = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (m < 0 || grantpt(m) != 0 || unlockpt(m) != 0) {
            if (m >= 0) ::close(m);
            throw std::runtime_error(std::string("cannot open a pseudo-terminal: ") + std::strerror(errno));
        }
        termios t{};
        tcgetattr(m, &t);
        cfmakeraw(&t);
        tcsetattr(m, TCSANOW, &t);
        in_ = out_ = m;
        own_in_ = true;
        interactive_ = true;
        std::cerr << "serial: " << ptsname(m) << std::endl;
    } else {
        file_ = std::make_unique<OutputFile>(where);
        file_path_ = where;
    }
}

SerialPort::~SerialPort() {
    if (own_in_) ::close(in_);
    if (own_out_) ::close(out_);
}

void SerialPort::write(std::string_view bytes) {
    if (file_) {
        file_->write(bytes);
        file_->flush();
        return;
    }
    const std::size_t room = kOutputBuffer - pending_.size();
    if (bytes.size() > room) {
        if (dropped_ == 0)
            std::cerr << "varnel-sim: serial: nobody is reading the board's output; dropping what does not fit in "
                      << kOutputBuffer << " bytes\n";
        dropped_ += bytes.size() - room;
        bytes = bytes.substr(0, room);
    }
    pending_.append(bytes);
    drain();
}

void SerialPort::drain() {
    while (!pending_.empty()) {
        if (out_ == STDOUT_FILENO && !own_out_ && !ready(out_, POLLOUT)) return;
        // A blocking descriptor is written in pieces a pipe takes whole once poll says it has room.
        const std::size_t piece = own_out_ || out_ != STDOUT_FILENO ? pending_.size() : std::min<std::size_t>(pending_.size(), 512);
        const ssize_t n = ::write(out_, pending_.data(), piece);
        if (n > 0) {
            pending_.erase(0, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;  // full: try again next slice
        if (n < 0 && errno == EPIPE && file_path_.empty() && out_ != in_) end_by(SIGPIPE);
        // The reader is gone (EPIPE: the run is ending on SIGPIPE; EIO: no pty client): what it
        // would have read is dropped.
        dropped_ += pending_.size();
        pending_.clear();
        return;
    }
}

std::string SerialPort::read(std::size_t max) {
    std::string got;
    if (in_ < 0 || in_closed_ || max == 0) return got;
    if (!own_in_ && !ready(in_, POLLIN)) return got;
    got.resize(max);
    const ssize_t n = ::read(in_, got.data(), max);
    if (n > 0) {
        got.resize(static_cast<std::size_t>(n));
        return got;
    }
    // End of standard input; a pty without a client reads EIO until one opens it.
    if (n == 0 && out_ != in_) in_closed_ = true;
    got.clear();
    return got;
}

void SerialPort::finish() {
    if (file_) {
        file_->close();
        return;
    }
    drain();
    dropped_ += pending_.size();
    pending_.clear();
    if (dropped_)
        std::cerr << "varnel-sim: serial: " << dropped_ << " bytes of output dropped (nobody read them)\n";
}

}  // namespace varnel::sim
