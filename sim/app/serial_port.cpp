#include "app/serial_port.h"

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <stdexcept>

namespace varnel::sim {

SerialPort::SerialPort(const std::string& where) {
    if (where == "stdio") {
        in_ = STDIN_FILENO;
        out_ = STDOUT_FILENO;
        interactive_ = isatty(STDIN_FILENO);
    } else if (where == "pty") {
        const int m = posix_openpt(O_RDWR | O_NOCTTY);
        if (m < 0 || grantpt(m) != 0 || unlockpt(m) != 0) throw std::runtime_error("cannot open a pseudo-terminal");
        termios t{};
        tcgetattr(m, &t);
        cfmakeraw(&t);
        tcsetattr(m, TCSANOW, &t);
        in_ = out_ = m;
        interactive_ = true;
        std::cerr << "serial: " << ptsname(m) << std::endl;
    } else {
        out_ = ::open(where.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out_ < 0) throw std::runtime_error(where + ": cannot be written");
    }
    if (in_ >= 0) fcntl(in_, F_SETFL, fcntl(in_, F_GETFL) | O_NONBLOCK);
}

void SerialPort::write(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(out_, bytes.data() + done, bytes.size() - done);
        if (n <= 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            return;  // nobody listening any more: the board goes on
        }
        done += static_cast<std::size_t>(n);
    }
}

std::string SerialPort::read() {
    std::string got;
    if (in_ < 0 || closed_) return got;
    char buf[256];
    for (;;) {
        const ssize_t n = ::read(in_, buf, sizeof buf);
        if (n > 0) {
            got.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0 && in_ == STDIN_FILENO) closed_ = true;
        break;
    }
    return got;
}

}  // namespace varnel::sim
