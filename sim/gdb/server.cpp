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
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "gdb/target.h"

namespace varnel::sim::gdb {
namespace {

constexpr std::size_t kMaxTransfer = 0x1000;  // bytes per memory packet (PacketSize 0x4000 below)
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

// --------------------------------------------------------------------------------------- replies

std::string Server::stop_reply(const DebugStop& s) const {
    char b[64];
    switch (s.kind) {
    case DebugStop::Kind::Watchpoint: {
        const char* kind = s.watch == Watch::Write ? "watch" : s.watch == Watch::Read ? "rwatch" : "awatch";
        std::snprintf(b, sizeof b, "T05%s:%08x;", kind, s.data_address);
        return b;
    }
    case DebugStop::Kind::Halted: return "S0b";       // the core stopped in a fault handler or locked up
    case DebugStop::Kind::TimeReached: return "S02";  // interrupted
    default: return "S05";
    }
}

void Server::send_stop(const DebugStop& s) { send_packet(stop_reply(s)); }

Server::After Server::handle(const std::string& p, std::string& reply) {
    auto starts = [&](std::string_view prefix) { return p.rfind(prefix, 0) == 0; };
    reply.clear();
    if (p.empty()) return After::Reply;
    switch (p[0]) {
    case '?': reply = stop_reply(last_stop_); return After::Reply;
    case 'g':
        for (int i = 0; i < kDebugRegisterCount; ++i) reply += hex_le32(debugger_.reg(i));
        return After::Reply;
    case 'G': {
        const std::string_view hex = std::string_view(p).substr(1);
        if (hex.size() < 8u * kDebugRegisterCount) { reply = "E01"; return After::Reply; }
        for (int i = 0; i < kDebugRegisterCount; ++i) {
            const auto v = parse_le32(hex.substr(8u * static_cast<std::size_t>(i), 8));
            if (!v) { reply = "E01"; return After::Reply; }
            debugger_.set_reg(i, *v);
        }
        reply = "OK";
        return After::Reply;
    }
    case 'p': {
        const auto n = parse_hex(std::string_view(p).substr(1));
        if (!n || *n >= static_cast<std::uint64_t>(kDebugRegisterCount)) reply = "E01";
        else reply = hex_le32(debugger_.reg(static_cast<int>(*n)));
        return After::Reply;
    }
    case 'P': {
        const auto parts = split(std::string_view(p).substr(1), '=');
        const auto n = parts ? parse_hex(parts->first) : std::nullopt;
        const auto v = parts ? parse_le32(parts->second) : std::nullopt;
        if (!n || !v || *n >= static_cast<std::uint64_t>(kDebugRegisterCount)) reply = "E01";
        else {
            debugger_.set_reg(static_cast<int>(*n), *v);
            reply = "OK";
        }
        return After::Reply;
    }
    case 'm': reply = read_memory(std::string_view(p).substr(1)); return After::Reply;
    case 'M': reply = write_memory(std::string_view(p).substr(1), false); return After::Reply;
    case 'X': reply = write_memory(std::string_view(p).substr(1), true); return After::Reply;
    case 'Z': reply = point(std::string_view(p).substr(1), true); return After::Reply;
    case 'z': reply = point(std::string_view(p).substr(1), false); return After::Reply;
    case 'c':
    case 'C':
    case 's':
    case 'S': {
        // An address to resume at ("c addr"; not with a signal).
        if ((p[0] == 'c' || p[0] == 's') && p.size() > 1) {
            const auto a = parse_hex(std::string_view(p).substr(1));
            if (!a) { reply = "E01"; return After::Reply; }
            debugger_.set_reg(15, static_cast<std::uint32_t>(*a));
        }
        range_lo_ = range_hi_ = 0;
        return (p[0] == 's' || p[0] == 'S') ? After::Step : After::Resume;
    }
    case 'D': return After::Detach;
    case 'k': return After::Kill;
    case 'H': case 'T': reply = "OK"; return After::Reply;
    default: break;
    }
    if (starts("vCont?")) { reply = "vCont;c;C;s;S;r"; return After::Reply; }
    if (starts("vCont;")) {
        // One thread: the first action decides.
        const char a = p.size() > 6 ? p[6] : 'c';
        range_lo_ = range_hi_ = 0;
        if (a == 'r') {  // rSTART,END[:thread]: step while PC stays in the range
            const std::string_view r = std::string_view(p).substr(7);
            const auto parts = split(r.substr(0, r.find_first_of(":;")), ',');
            const auto lo = parts ? parse_hex(parts->first) : std::nullopt;
            const auto hi = parts ? parse_hex(parts->second) : std::nullopt;
            if (!lo || !hi) {
                reply = "E01";
                return After::Reply;
            }
            range_lo_ = static_cast<std::uint32_t>(*lo);
            range_hi_ = static_cast<std::uint32_t>(*hi);
            return After::Step;
        }
        if (a == 's' || a == 'S') return After::Step;
        if (a == 'c' || a == 'C') return After::Resume;
        reply = "E01";
        return After::Reply;
    }
    if (starts("vKill")) { reply = "OK"; return After::Kill; }
    if (starts("vFlash")) { reply = flash(p); return After::Reply; }
    if (starts("qSupported")) {
        reply = "PacketSize=4000;qXfer:features:read+;qXfer:memory-map:read+;QStartNoAckMode+;vContSupported+";
        return After::Reply;
    }
    if (starts("QStartNoAckMode")) {
        reply = "OK";
        ack_off_next_ = true;  // after this reply, which is still acknowledged
        return After::Reply;
    }
    if (starts("qXfer:")) { reply = xfer(std::string_view(p).substr(6)); return After::Reply; }
    if (starts("qRcmd,")) {
        const auto bytes = from_hex(std::string_view(p).substr(6));
        if (!bytes) { reply = "E01"; return After::Reply; }
        const std::string out = monitor(std::string(bytes->begin(), bytes->end()));
        if (!out.empty()) send_packet("O" + to_hex(out));
        reply = "OK";
        return After::Reply;
    }
    if (p == "qAttached") { reply = "1"; return After::Reply; }
    if (p == "qC") { reply = "QC1"; return After::Reply; }
    if (p == "qfThreadInfo") { reply = "m1"; return After::Reply; }
    if (p == "qsThreadInfo") { reply = "l"; return After::Reply; }
    if (starts("qSymbol")) { reply = "OK"; return After::Reply; }
    return After::Reply;  // unknown: the empty reply
}

std::string Server::read_memory(std::string_view args) {
    const auto parts = split(args, ',');
    const auto a = parts ? parse_hex(parts->first) : std::nullopt;
    const auto n = parts ? parse_hex(parts->second) : std::nullopt;
    if (!a || !n || *a > 0xFFFF'FFFFull || *n > kMaxTransfer) return "E01";
    std::vector<std::uint8_t> buf(*n);
    if (!debugger_.read(static_cast<std::uint32_t>(*a), buf.data(), buf.size())) return "E01";
    return to_hex(buf.data(), buf.size());
}

std::string Server::write_memory(std::string_view args, bool binary) {
    const auto head = split(args, ':');
    const auto parts = head ? split(head->first, ',') : std::nullopt;
    const auto a = parts ? parse_hex(parts->first) : std::nullopt;
    const auto n = parts ? parse_hex(parts->second) : std::nullopt;
    if (!a || !n || *a > 0xFFFF'FFFFull || *n > kMaxTransfer) return "E01";
    std::vector<std::uint8_t> data;
    if (binary) data.assign(head->second.begin(), head->second.end());  // unescaped by the reader
    else if (auto d = from_hex(head->second)) data = std::move(*d);
    else return "E01";
    if (data.size() != *n) return "E01";
    return debugger_.write(static_cast<std::uint32_t>(*a), data.data(), data.size()) ? "OK" : "E01";
}

std::string Server::point(std::string_view args, bool insert) {
    // type,addr,kind
    const auto t = split(args, ',');
    const auto rest = t ? split(t->second, ',') : std::nullopt;
    const auto type = t ? parse_hex(t->first) : std::nullopt;
    const auto a = rest ? parse_hex(rest->first) : std::nullopt;
    const auto kind = rest ? parse_hex(rest->second.substr(0, rest->second.find(';'))) : std::nullopt;
    if (!type || !a || !kind || *a > 0xFFFF'FFFFull || *kind > 0x1000) return "E01";
    const auto address = static_cast<std::uint32_t>(*a);
    const auto length = static_cast<std::uint32_t>(*kind);
    bool ok = false;
    switch (*type) {
    case 0:
    case 1: ok = insert ? debugger_.set_breakpoint(address) : (debugger_.clear_breakpoint(address), true); break;
    case 2:
    case 3:
    case 4: {
        const Watch w = *type == 2 ? Watch::Write : *type == 3 ? Watch::Read : Watch::Access;
        ok = insert ? debugger_.set_watchpoint(address, length, w)
                    : (debugger_.clear_watchpoint(address, length, w), true);
        break;
    }
    default: return "";  // not supported
    }
    return ok ? "OK" : "E01";
}

std::string Server::xfer(std::string_view args) {
    // features:read:target.xml:off,len   memory-map:read::off,len
    std::string_view doc;
    if (args.rfind("features:read:target.xml:", 0) == 0) {
        doc = kTargetXml;
        args.remove_prefix(std::string_view("features:read:target.xml:").size());
    } else if (args.rfind("memory-map:read::", 0) == 0) {
        doc = kMemoryMapXml;
        args.remove_prefix(std::string_view("memory-map:read::").size());
    } else {
        return "";
    }
    const auto parts = split(args, ',');
    const auto off = parts ? parse_hex(parts->first) : std::nullopt;
    const auto len = parts ? parse_hex(parts->second) : std::nullopt;
    if (!off || !len) return "E01";
    if (*off >= doc.size()) return "l";
    const std::string_view chunk = doc.substr(*off, *len);
    return std::string(*off + chunk.size() >= doc.size() ? "l" : "m") + std::string(chunk);
}

std::string Server::flash(std::string_view p) {
    // N bytes at A lie in flash; A and N are any 64-bit numbers the client sent.
    const auto in_flash = [](std::uint64_t a, std::uint64_t n) {
        const std::uint64_t end = std::uint64_t{Cpu::kFlashBase} + Cpu::kFlashSize;
        return a >= Cpu::kFlashBase && a <= end && n <= end - a;
    };
    if (p.rfind("vFlashErase:", 0) == 0) {
        const auto parts = split(p.substr(12), ',');
        const auto a = parts ? parse_hex(parts->first) : std::nullopt;
        const auto n = parts ? parse_hex(parts->second) : std::nullopt;
        if (!a || !n || !in_flash(*a, *n)) return "E01";
        const std::vector<std::uint8_t> erased(*n, 0xFF);
        return debugger_.write(static_cast<std::uint32_t>(*a), erased.data(), erased.size()) ? "OK" : "E01";
    }
    if (p.rfind("vFlashWrite:", 0) == 0) {
        const auto parts = split(p.substr(12), ':');
        const auto a = parts ? parse_hex(parts->first) : std::nullopt;
        if (!a || !in_flash(*a, parts->second.size())) return "E01";
        return debugger_.write(static_cast<std::uint32_t>(*a), parts->second.data(), parts->second.size()) ? "OK"
                                                                                                         : "E01";
    }
    if (p == "vFlashDone") return "OK";
    return "";
}

// --------------------------------------------------------------------------------------- monitor

std::string Server::monitor(const std::string& line) {
    std::istringstream in(line);
    std::string word;
    in >> word;
    auto event = [&](nlohmann::json e) -> std::string {
        e["at"] = 0;
        Scene scene;
        try {
            scene.events.push_back(parse_scene_event(e.dump(), "monitor " + word));
            board_.apply(scene);
        } catch (const std::exception& x) {
            return std::string(x.what()) + "\n";
        }
        return {};
    };
    if (word == "reset") {
        board_.machine().system_reset();
        last_stop_ = DebugStop{};
        last_stop_.kind = DebugStop::Kind::Step;
        return "board reset, halted at " + board_.machine().where() + "\n";
    }
    if (word == "time") {
        char b[64];
        std::snprintf(b, sizeof b, "virtual time: %.9f s\n", static_cast<double>(board_.machine().now()) / kSec);
        return b;
    }
    if (word == "distance") {
        double cm = 0;
        if (!(in >> cm)) return "usage: monitor distance CM\n";
        return event({{"distance", cm}});
    }
    if (word == "press") {
        std::string key;
        double hold = 0.3;
        in >> key;
        in >> hold;
        if (key.empty()) return "usage: monitor press KEY1|KEY2 [SECONDS]\n";
        return event({{"press", key}, {"hold", hold}});
    }
    if (word == "type") {
        std::string text;
        std::getline(in, text);
        if (!text.empty() && text[0] == ' ') text.erase(0, 1);
        std::string bytes;  // \r, \n and \\ as escapes
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\\' && i + 1 < text.size()) {
                const char c = text[++i];
                bytes.push_back(c == 'r' ? '\r' : c == 'n' ? '\n' : c);
            } else {
                bytes.push_back(text[i]);
            }
        }
        if (bytes.empty()) return "usage: monitor type TEXT\n";
        return event({{"type", bytes}});
    }
    if (word == "fault") {
        std::string name;
        in >> name;
        nlohmann::json e{{"fault", name}};
        if (double d = 0; in >> d) e["for"] = d;
        if (name.empty()) return "usage: monitor fault NAME [SECONDS]\n";
        return event(e);
    }
    return "monitor commands: reset [halt], time, distance CM, press KEY1|KEY2 [SECONDS], type TEXT, "
           "fault NAME [SECONDS]\n";
}

}  // namespace varnel::sim::gdb
