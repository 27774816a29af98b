// gdb sessions: any bytes a client sends to the gdb server of a board running the real image. Each
// command is answered or refused without harming the board model. The bytes go over loopback as
// one client (which reads every reply); a second client then interrupts and kills the run, so every
// input ends.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <iostream>
#include <string_view>
#include <thread>

#include "gdb/server.h"

using namespace varnel::sim;

namespace {

constexpr int kMaxSlices = 200;  // 1 ms of virtual time each

// Sends `bytes` while reading and dropping the replies, then reads until the server hangs up.
void talk(int port, std::string_view bytes) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    // Closed with a reset: thousands of inputs leave no connections waiting in TIME_WAIT.
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        std::size_t sent = 0;
        bool shut = false;
        char buf[65536];
        for (;;) {
            if (sent == bytes.size() && !shut) {
                ::shutdown(fd, SHUT_WR);
                shut = true;
            }
            pollfd p{fd, static_cast<short>(POLLIN | (sent < bytes.size() ? POLLOUT : 0)), 0};
            if (::poll(&p, 1, 5000) <= 0) break;
            if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
                if (::recv(fd, buf, sizeof buf, 0) <= 0) break;
            } else if (p.revents & POLLOUT) {
                const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
        }
    }
    ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::cerr.rdbuf(nullptr);  // the server's "gdb server on …" line, once per input
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    BoardOptions options;
    options.elf = std::string(VARNEL_OUT_DIR) + "/varnel.elf";
    Board board(options);
    gdb::ServerOptions where;
    where.port = 0;
    where.wait = true;  // held at reset until the first client attaches
    std::thread client;
    {
        gdb::Server server(board, where);
        const int port = server.port();
        client = std::thread([port, bytes = std::string_view(reinterpret_cast<const char*>(data), size)] {
            talk(port, bytes);
            talk(port, "\x03$k#6b");
        });
        const auto never = [] { return false; };
        for (int i = 0; i < kMaxSlices && server.run_for(kMs, never); ++i) {
        }
    }  // the server hangs up on a client still talking
    client.join();
    return 0;
}
