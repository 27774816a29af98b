// The GDB server's connection and its run loop: the listening socket, the client, packets in and
// out, and the board run while gdb lets it.
#include "gdb/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <stdexcept>

namespace varnel::sim::gdb {
namespace {

// A caller with other work (a live run) gets the board back once gdb has been silent this long
// after a reply, or once it has been served this long: gdb sends its next packet when the last
// reply has come, and an attach or a `print` is dozens of them.
constexpr int kLingerMs = 5;
constexpr auto kServeBudget = std::chrono::milliseconds(20);
// A wait for the debugger looks up this often (ms): an end signal that came just before the wait began
// did not interrupt it, and is heard then.
constexpr int kWaitMs = 50;

std::string errno_text() { return std::strerror(errno); }

}  // namespace

ServerOptions parse_address(const std::string& text) {
    ServerOptions o;
    std::string port = text;
    if (const auto colon = text.rfind(':'); colon != std::string::npos) {
        o.host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (o.host.empty()) throw std::invalid_argument("--gdb " + text + ": the host is empty");
    }
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(port) > 65535)
        throw std::invalid_argument("--gdb " + text + ": the port must be a number from 0 to 65535");
    o.port = std::stoi(port);
    return o;
}

Server::Server(Board& board, ServerOptions options)
    : board_(board), debugger_(board.machine()), options_(std::move(options)) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string where = options_.host + ":" + std::to_string(options_.port);
    if (getaddrinfo(options_.host.c_str(), nullptr, &hints, &found) != 0 || !found)
        throw std::runtime_error("gdb server: unknown host " + options_.host);
    sockaddr_in addr = *reinterpret_cast<sockaddr_in*>(found->ai_addr);
    freeaddrinfo(found);
    addr.sin_port = htons(static_cast<std::uint16_t>(options_.port));
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error("gdb server: socket: " + errno_text());
    const int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        const std::string why = errno == EADDRINUSE ? "port in use" : errno_text();
        ::close(listen_fd_);
        throw std::runtime_error("gdb server: cannot listen on " + where + ": " + why);
    }
    if (::listen(listen_fd_, 1) != 0) {
        ::close(listen_fd_);
        throw std::runtime_error("gdb server: listen: " + errno_text());
    }
    socklen_t len = sizeof addr;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    std::cerr << "varnel-sim: gdb server on " << options_.host << ":" << port_
              << (options_.wait ? ", the board waits at reset for a debugger" : "") << std::endl;
    halted_ = options_.wait;
    last_stop_.kind = DebugStop::Kind::Step;
}

Server::~Server() {
    flush();
    drop_client();
    if (listen_fd_ >= 0) ::close(listen_fd_);
}

// ------------------------------------------------------------------------------------ connection

bool Server::accept_client(bool block) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, block ? kWaitMs : 0) <= 0) return false;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return false;
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    client_fd_ = fd;
    reader_ = PacketReader{};
    no_ack_ = false;
    halted_ = true;  // attaching halts the board
    stepping_ = false;
    attached_once_ = true;
    if (last_stop_.kind == DebugStop::Kind::None || last_stop_.kind == DebugStop::Kind::TimeReached)
        last_stop_.kind = DebugStop::Kind::Step;
    return true;
}

void Server::drop_client() {
    if (client_fd_ >= 0) ::close(client_fd_);
    client_fd_ = -1;
    out_.clear();
}

bool Server::read_some(bool block) {
    flush();
    if (client_fd_ < 0) return false;
    pollfd p{client_fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, block ? kWaitMs : 0);
    if (r < 0) return errno == EINTR;
    if (r == 0) return true;
    char buf[4096];
    const ssize_t n = ::recv(client_fd_, buf, sizeof buf, 0);
    if (n <= 0) {
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
        drop_client();
        return false;
    }
    reader_.feed(std::string_view(buf, static_cast<std::size_t>(n)));
    return true;
}

void Server::send_packet(const std::string& payload) {
    if (client_fd_ >= 0) out_ += frame(payload);
}

void Server::flush() {
    std::size_t done = 0;
    while (client_fd_ >= 0 && done < out_.size()) {
        const ssize_t n = ::send(client_fd_, out_.data() + done, out_.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            drop_client();
            return;
        }
        done += static_cast<std::size_t>(n);
    }
    out_.clear();
}

void Server::hand_back() {
    // A caller that blocks comes straight back: the packets already read are answered first.
    if (options_.yield_while_held || !reader_.ready()) flush();
}

// ------------------------------------------------------------------------------------------- run

bool Server::run_for(Time slice, const std::function<bool()>& done) {
    const bool more = run_slice(slice, done);
    hand_back();
    return more;
}

bool Server::run_slice(Time slice, const std::function<bool()>& done) {
    const bool block = !options_.yield_while_held;
    const auto ending = [this] { return options_.stop_waiting && options_.stop_waiting(); };
    for (;;) {
        // Without a client the board runs, unless it waits for the first one or the last one left
        // it halted.
        if (client_fd_ < 0) accept_client(halted_ && block);
        if (halted_) {
            if (client_fd_ < 0) {
                if (!block || ending()) return true;
                continue;
            }
            if (!serve_halted(block)) return false;
            if (!stepping_) {
                if (halted_ && (!block || ending())) return true;  // still held: the caller comes back, or ends the run
                continue;  // resumed, detached, or gone
            }
            halted_ = false;
        }
        if (stepping_) {
            const DebugStop s = debugger_.step_range(range_lo_, range_hi_, slice);
            if (s.kind == DebugStop::Kind::TimeReached) {  // a range step that goes on
                poll_running();
                return true;
            }
            stepping_ = false;
            halted_ = true;
            last_stop_ = s;
            send_stop(s);
            return true;  // halted again; the caller hands on what the board sent meanwhile
        }
        const DebugStop s = debugger_.run_for(slice, &done, false);  // the caller's flag
        if (s.kind == DebugStop::Kind::TimeReached) {
            if (client_fd_ >= 0) poll_running();
            return true;
        }
        last_stop_ = s;
        if (client_fd_ < 0) return true;  // no debugger: the caller reports a halted core
        halted_ = true;
        send_stop(s);
        // A core halted in a fault handler stays with the debugger until it lets go.
        if (s.kind != DebugStop::Kind::Halted) return true;
    }
}

bool Server::serve_paused() {
    const bool more = serve_while_paused();
    hand_back();
    return more;
}

bool Server::serve_while_paused() {
    if (client_fd_ < 0) accept_client(false);
    if (client_fd_ < 0) return true;
    if (!halted_) {
        poll_running();  // Ctrl-C halts it here
        return true;
    }
    return serve_halted(false);  // a resume or a step is carried out by the next run_for
}

void Server::poll_running() {
    if (!read_some(false)) return;  // gone while running: the board runs on
    while (auto in = reader_.next()) {
        if (in->kind == Incoming::Kind::Interrupt) {
            last_stop_ = DebugStop{};
            last_stop_.kind = DebugStop::Kind::TimeReached;  // reported as SIGINT
            halted_ = true;
            stepping_ = false;
            send_stop(last_stop_);
            return;
        }
    }
}

bool Server::serve_halted(bool block) {
    const auto start = std::chrono::steady_clock::now();
    bool served = false;
    while (client_fd_ >= 0) {
        while (auto in = reader_.next()) {
            if (in->kind == Incoming::Kind::BadChecksum) {
                if (!no_ack_) out_ += '-';
                continue;
            }
            if (in->kind == Incoming::Kind::Interrupt) continue;  // already halted
            if (!no_ack_) out_ += '+';
            std::string reply;
            served = true;
            const After a = handle(in->payload, reply);
            switch (a) {
            case After::Reply:
                send_packet(reply);
                if (ack_off_next_) no_ack_ = true, ack_off_next_ = false;
                break;
            case After::Resume: halted_ = false; return true;
            case After::Step: stepping_ = true; return true;  // range_lo_/range_hi_ set by handle()
            case After::Detach:
                send_packet("OK");
                flush();
                drop_client();
                debugger_.clear_all();
                halted_ = false;
                return true;
            case After::Kill:
                if (!reply.empty()) send_packet(reply);
                flush();
                drop_client();
                return false;
            }
        }
        if (!block) {
            const bool linger = served && std::chrono::steady_clock::now() - start < kServeBudget;
            flush();
            if (client_fd_ < 0) break;
            pollfd p{client_fd_, POLLIN, 0};
            if (::poll(&p, 1, linger ? kLingerMs : 0) <= 0) return true;  // all said for now
        }
        if (!read_some(block)) break;
        if (options_.stop_waiting && options_.stop_waiting()) return true;
    }
    return true;  // the client went away: the board stays halted
}

}  // namespace varnel::sim::gdb
