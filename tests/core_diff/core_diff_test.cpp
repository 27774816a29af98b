// The CPU core against QEMU: the core check image (tests/core_diff/image) single-stepped through the
// GDB remote protocol on varnel-sim (--gdb --gdb-wait) and run on QEMU's STM32F100 machine
// (stm32vldiscovery), comparing r0-r15 and xPSR after every step and the 8 KB of SRAM both have
// every 64 steps and at the end. QEMU's registers come from one run that logs them before every
// instruction; its SRAM from a second run the same way, stopped by breakpoints where the trace says.
// The image sends what it sees of the system registers and the system control space through the
// general registers and into SRAM, so those are compared too. The first difference fails the test
// with the step, the instruction and both values; the differences the README lists as known are
// not in the image.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "read_file.h"
#include "core/elf_image.h"
#include "gdb/packet.h"
#include "held_port.h"
#include "temp_folder.h"

namespace varnel::sim::gdb {
namespace {

const std::string kOut = VARNEL_OUT_DIR;
const std::string kImage = VARNEL_SOURCE_DIR "/build/firmware/tests/core_diff/image/core_check.elf";
constexpr int kMaxSteps = 40000;
constexpr std::uint32_t kSram = 0x2000'0000, kSramSize = 8 * 1024;
constexpr const char* kNames[17] = {"r0", "r1", "r2", "r3", "r4", "r5",  "r6", "r7",  "r8",
                                    "r9", "r10", "r11", "r12", "sp", "lr", "pc", "xpsr"};

using varnel::test::read_file;
using Registers = std::array<std::uint32_t, 17>;

// A program started in the background, its output in `log`, killed and reaped at the end. It dies
// with the test too (a QEMU started with -S would wait for a debugger for ever).
class Process {
public:
    Process(const std::vector<std::string>& args, const std::string& log) : log_(log) {
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(127);  // the test ended before the line above
            const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (out < 0 || in < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(127);
            execvp(argv[0], argv.data());
            _exit(127);
        }
    }
    ~Process() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    std::string log() const { return read_file(log_); }

private:
    std::string log_;
    pid_t pid_ = -1;
};

// A client of the remote protocol, without acknowledgements once the server agrees (QEMU does not).
class Remote {
public:
    ~Remote() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool connect(int port) {
        for (int i = 0; i < 1000; ++i) {  // 5 s at most
            fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<std::uint16_t>(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
                const int on = 1;  // each packet at once: a step is a round trip
                ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                acks_ = true;
                return request("QStartNoAckMode").has_value();
            }
            ::close(fd_);
            fd_ = -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    // Sends `payload` and waits for the reply (none after 10 s or if the connection ends).
    std::optional<std::string> request(const std::string& payload) {
        if (!send(payload)) return std::nullopt;
        return reply();
    }
    // Requests without waiting for their replies, which reply() then reads in order: varnel-sim
    // answers each in turn. QEMU drops what comes while it runs, so it gets more than one only
    // while it stands.
    bool send(const std::string& payload) {
        pending_ = payload;
        return send_frames(frame(payload));
    }
    bool send_frames(const std::string& frames) {
        return ::send(fd_, frames.data(), frames.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frames.size());
    }
    std::optional<std::string> reply() {
        for (;;) {
            while (auto in = reader_.next()) {
                if (in->kind != Incoming::Kind::Packet) continue;
                if (acks_) ::send(fd_, "+", 1, MSG_NOSIGNAL);
                if (pending_ == "QStartNoAckMode" && in->payload == "OK") acks_ = false;
                return in->payload;
            }
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 10000) != 1) return std::nullopt;
            char buf[8192];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return std::nullopt;
            reader_.feed(std::string_view(buf, static_cast<std::size_t>(n)));
        }
    }
    // r0-r15 and xPSR from the reply to `g`: xPSR is word 16 of it on varnel-sim, the last word on
    // QEMU (after the FPA registers of the old layout).
    static std::optional<Registers> registers(const std::optional<std::string>& g, bool xpsr_last) {
        if (!g || g->size() < 17 * 8 || g->size() % 8 != 0) return std::nullopt;
        Registers r{};
        for (std::size_t i = 0; i < 17; ++i) {
            const std::size_t at = (i == 16 && xpsr_last) ? g->size() - 8 : i * 8;
            r[i] = parse_le32(std::string_view(*g).substr(at, 8)).value_or(0);
        }
        return r;
    }
    static bool stepped(const std::optional<std::string>& r) {
        return r && (r->rfind("T05", 0) == 0 || r->rfind("S05", 0) == 0);
    }

private:
    int fd_ = -1;
    bool acks_ = true;
    std::string pending_;
    PacketReader reader_;
};

// QEMU's registers before each instruction it ran, from its log (-d cpu): "R00=xxxxxxxx" ... "R15=",
// then "XPSR=xxxxxxxx" and the flags. An entry without all of them ends the list there. The log is
// megabytes: its words are looked at in place.
std::vector<Registers> read_trace(const std::string& log) {
    // The value of `word` after `prefix` (up to 8 hex digits, at least one), if it starts so.
    auto hex_after = [](std::string_view word, std::size_t prefix, std::uint32_t& v) {
        const std::string_view digits = word.substr(prefix, 8);
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 16);
        return ec == std::errc{} && end != digits.data();
    };
    auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    auto is_space = [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
    std::vector<Registers> trace;
    Registers r{};
    std::uint32_t seen = 0;
    for (std::size_t at = 0; at < log.size();) {
        while (at < log.size() && is_space(log[at])) ++at;
        const std::size_t from = at;
        while (at < log.size() && !is_space(log[at])) ++at;
        const std::string_view word(log.data() + from, at - from);
        std::uint32_t v = 0;
        if (word.size() > 2 && word[0] == 'R' && is_digit(word[1])) {
            const std::size_t eq = is_digit(word[2]) ? 3 : 2;
            const unsigned n = eq == 3 ? (word[1] - '0') * 10u + (word[2] - '0') : word[1] - '0';
            if (word.size() > eq && word[eq] == '=' && hex_after(word, eq + 1, v) && n < 16) {
                r[n] = v;
                seen |= 1u << n;
            }
        } else if (word.rfind("XPSR=", 0) == 0 && hex_after(word, 5, v)) {
            if (seen != 0xFFFF) break;
            r[16] = v;
            trace.push_back(r);
            seen = 0;
        }
    }
    return trace;
}

// QEMU on the image with every instruction a translation block of its own, not chained, so that
// both runs take each exception after the same instruction; with a `log` file named, the registers
// go there before every instruction. Without the default devices and configuration files, which
// the board does not use (a third of QEMU's start).
std::vector<std::string> qemu_command(int port, const std::string& log) {
    std::vector<std::string> args{"qemu-system-arm", "-M", "stm32vldiscovery", "-S", "-nodefaults", "-no-user-config",
                                  "-nographic", "-monitor", "none", "-serial", "null", "-singlestep", "-d"};
    if (log.empty()) args.emplace_back("nochain");
    else args.insert(args.end(), {"cpu,nochain", "-D", log});
    args.insert(args.end(), {"-gdb", "tcp:127.0.0.1:" + std::to_string(port), "-kernel", kImage});
    return args;
}

// The second QEMU run, which stands where the trace says for SRAM to be read. It gets from entry
// `at_` to entry `to` by hops: each to the furthest entry up to `to` whose PC the trace does not
// pass before it, by a breakpoint there and a continue, which stops on that very entry. QEMU does
// not move on from a breakpoint where it stands, so the PC it stands at is never the next one; a
// step leaves an instruction that branches to itself. At `to` it must have the trace's registers.
class Follower {
public:
    Follower(Remote& q, const std::vector<Registers>& trace) : q_(q), trace_(trace) {}
    // False, with `why` said, where QEMU does not stop there with the trace's registers.
    bool run_to(std::size_t to, std::string& why) {
        while (at_ < to) {
            std::size_t next = at_;
            std::set<std::uint32_t> passed{trace_[at_][15]};
            for (std::size_t i = at_ + 1; i <= to; ++i)
                if (passed.insert(trace_[i][15]).second) next = i;
            if (next == at_) {  // only the PC it stands at comes next
                if (!Remote::stepped(q_.request("s"))) return why = "no step", false;
                ++at_;
                continue;
            }
            // The breakpoint packets go together; the continue alone (bytes that come while it
            // runs stop it).
            char bp[64];
            std::snprintf(bp, sizeof bp, "Z0,%x,2", trace_[next][15]);
            std::string requests = bp_ ? frame(*bp_) : std::string();
            requests += frame(bp);
            bp[0] = 'z';
            const bool removes = bp_.has_value();
            bp_ = bp;
            if (!q_.send_frames(requests)) return why = "gone", false;
            if (removes && q_.reply() != "OK") return why = "a breakpoint stays", false;
            if (q_.reply() != "OK") return why = "no breakpoint", false;
            if (!Remote::stepped(q_.request("c"))) return why = "no stop", false;
            at_ = next;
        }
        const auto r = Remote::registers(q_.request("g"), true);
        if (r == trace_[to]) return true;
        char b[96];
        std::snprintf(b, sizeof b, "stopped at %08x, not at the trace's entry %zu", r ? (*r)[15] : 0, to);
        return why = b, false;
    }

private:
    Remote& q_;
    const std::vector<Registers>& trace_;
    std::size_t at_ = 0;
    std::optional<std::string> bp_;  // the packet that removes the breakpoint set last
};

// `n` bytes from `address`, `chunk` bytes a request, the requests sent at once (none is pending).
using Bytes = std::optional<std::vector<std::uint8_t>>;
void ask_memory(Remote& r, std::uint32_t address, std::uint32_t n, std::uint32_t chunk) {
    std::string requests;
    for (std::uint32_t at = address; at < address + n; at += chunk) {
        char cmd[32];
        std::snprintf(cmd, sizeof cmd, "m%x,%x", at, chunk);
        requests += frame(cmd);
    }
    r.send_frames(requests);
}
Bytes memory_replies(Remote& r, std::uint32_t n, std::uint32_t chunk) {
    Bytes out{std::vector<std::uint8_t>{}};
    for (std::uint32_t got = 0; got < n; got += chunk) {
        const auto reply = r.reply();
        const auto bytes = reply ? from_hex(*reply) : std::nullopt;
        if (!out || !bytes || bytes->size() != chunk) out.reset();
        else out->insert(out->end(), bytes->begin(), bytes->end());
    }
    return out;
}

std::string hex32(std::uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08x", v);
    return b;
}

// A step on varnel-sim is one instruction or more (an IT block runs to its end), on QEMU's trace
// at most this many entries more.
constexpr int kMaxCatchUp = 4;
// varnel-sim gets the steps up to the next SRAM comparison in one go: each a step and a read of
// the registers, whose replies come back in order.
constexpr int kSramEvery = 64;

TEST(CoreDiff, VirtualBoardStepsLikeQemu) {
    const ElfImage image = ElfImage::load(kImage);
    const std::uint32_t main_at = image.symbol("core_check_main").value().address & ~1u;
    const std::uint32_t done_at = image.symbol("core_check_done").value().address & ~1u;

    const test::TempFolder folder("varnel-core-diff");
    const std::string& dir = folder.path();
    Process sim({kOut + "/varnel-sim", "--gdb", "127.0.0.1:0", "--gdb-wait", "--serial", "/dev/null", kImage},
                dir + "/sim.log");
    int trace_port = 0, follow_port = 0;
    {
        test::HeldPort p1, p2;  // free loopback ports, given up for QEMU to take
        ASSERT_TRUE(p1.held() && p2.held());
        trace_port = p1.port();
        follow_port = p2.port();
    }
    Process tracer(qemu_command(trace_port, dir + "/qemu.trace"), dir + "/qemu-trace.log");
    Process qemu(qemu_command(follow_port, ""), dir + "/qemu.log");
    // QEMU's run to core_check_done, logged; the registers there end the trace (the instruction at
    // a breakpoint is not logged). The log is written out by the time QEMU stops.
    Remote t;
    ASSERT_TRUE(t.connect(trace_port)) << tracer.log();
    char done_bp[32];
    std::snprintf(done_bp, sizeof done_bp, "Z0,%x,2", done_at);
    ASSERT_EQ(t.request(done_bp), "OK");
    ASSERT_TRUE(Remote::stepped(t.request("c"))) << tracer.log();
    std::vector<Registers> trace = read_trace(read_file(dir + "/qemu.trace"));
    const auto at_done = Remote::registers(t.request("g"), true);
    ASSERT_TRUE(at_done && (*at_done)[15] == done_at) << tracer.log();
    trace.push_back(*at_done);
    t.request("k");
    int sim_port = 0;
    const std::regex re("gdb server on 127\\.0\\.0\\.1:([0-9]+)");
    for (int i = 0; i < 400 && sim_port == 0; ++i) {
        std::smatch m;
        const std::string log = sim.log();
        if (std::regex_search(log, m, re)) sim_port = std::stoi(m[1]);
        else std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_NE(sim_port, 0) << sim.log();

    Remote a, b;  // a: varnel-sim, b: QEMU's second run
    ASSERT_TRUE(a.connect(sim_port)) << sim.log();
    ASSERT_TRUE(b.connect(follow_port)) << qemu.log();
    ASSERT_EQ(b.request("Qqemu.sstep=1"), "OK");  // a step with interrupts and timers as they are
    Follower follow(b, trace);

    int steps = 0;
    std::size_t at = 0;  // QEMU's trace entry of this step
    bool in_main = false;
    std::uint32_t last_pc = 0;
    int catch_ups = 0, queued = 0;  // queued: steps sent to varnel-sim whose replies are still to come
    auto send_steps = [&] {
        if (queued > 0) return;
        // Up to the next comparison of SRAM, and never past core_check_done: the trace has that
        // many entries left at least.
        const auto left = static_cast<int>((trace.size() - 1 - at) / (kMaxCatchUp + 1));
        queued = std::max(1, std::min(kSramEvery - steps % kSramEvery, left));
        std::string requests;
        for (int i = 0; i < queued; ++i) requests += frame("s") + frame("g");
        a.send_frames(requests);
    };
    // varnel-sim reads its SRAM and goes on with the next steps while QEMU's second run is brought
    // there.
    auto compare_sram = [&](const char* when, bool last) {
        constexpr std::uint32_t kSimChunk = 4096, kQemuChunk = 2048;  // the most each server reads at once
        ask_memory(a, kSram, kSramSize, kSimChunk);
        if (!last) send_steps();
        std::string why;
        ASSERT_TRUE(follow.run_to(at, why)) << "QEMU's second run at step " << steps << ": " << why << "\n" << qemu.log();
        ask_memory(b, kSram, kSramSize, kQemuChunk);
        const Bytes ma = memory_replies(a, kSramSize, kSimChunk), mb = memory_replies(b, kSramSize, kQemuChunk);
        ASSERT_TRUE(ma && mb);
        for (std::uint32_t i = 0; i + 4 <= kSramSize; i += 4) {
            std::uint32_t va, vb;
            std::memcpy(&va, ma->data() + i, 4);
            std::memcpy(&vb, mb->data() + i, 4);
            ASSERT_EQ(va, vb) << "SRAM word " << hex32(kSram + i) << " differs " << when << " step " << steps
                              << " (after the instruction at " << hex32(last_pc) << "): varnel-sim " << hex32(va)
                              << ", QEMU " << hex32(vb);
        }
    };
    std::string trail;  // the last steps, for the message of a difference
    std::optional<std::string> ga = a.request("g");
    for (;; ++steps) {
        const auto ra = Remote::registers(ga, false);
        ASSERT_TRUE(ra) << "registers at step " << steps;
        // Where the two steps differ in length, QEMU's trace catches up before the registers are
        // compared: a step on varnel-sim that enters an IT block runs to its end (Unicorn cannot stop
        // inside one).
        if (steps > 0) {
            ASSERT_LT(at + 1, trace.size()) << "QEMU did not step at " << hex32(trace[at][15]);
            ++at;
        }
        for (int k = 0; k < kMaxCatchUp && trace[at][15] != (*ra)[15]; ++k, ++catch_ups) {
            ASSERT_LT(at + 1, trace.size()) << "QEMU did not step at " << hex32(trace[at][15]);
            ++at;
        }
        const Registers& rb = trace[at];
        char line[96];
        std::snprintf(line, sizeof line, "\n  step %d: pc %08x sp %08x | QEMU pc %08x sp %08x", steps, (*ra)[15], (*ra)[13],
                      rb[15], rb[13]);
        trail = (trail.size() > 16 * 70 ? trail.substr(trail.find('\n', 1)) : trail) + line;
        for (int i = 0; i < 17; ++i) {
            // Reset leaves the flags unknown; the image's first instruction sets them.
            const std::uint32_t mask = (steps == 0 && i == 16) ? 0x0FFF'FFFFu : ~0u;
            ASSERT_EQ((*ra)[i] & mask, rb[i] & mask)
                << kNames[i] << " differs after step " << steps << " (the instruction at " << hex32(last_pc)
                << "; pc now varnel-sim " << hex32((*ra)[15]) << ", QEMU " << hex32(rb[15]) << "): varnel-sim "
                << hex32((*ra)[i]) << ", QEMU " << hex32(rb[i]) << "; the last steps:" << trail;
        }
        const std::uint32_t pc = (*ra)[15];
        in_main = in_main || pc == main_at;  // SRAM is cleared by then
        if (pc == done_at) break;
        ASSERT_LT(steps, kMaxSteps) << "the image did not reach core_check_done";
        if (in_main && steps % kSramEvery == 0) compare_sram("after", false);
        if (HasFatalFailure()) return;
        last_pc = pc;
        send_steps();
        const auto sa = a.reply();
        ASSERT_TRUE(Remote::stepped(sa)) << "varnel-sim did not step at " << hex32(pc) << "\n" << sim.log();
        ga = a.reply();
        --queued;
    }
    compare_sram("at the end,", true);
    RecordProperty("steps", steps);
    std::printf("%d steps compared (%d more QEMU instructions to catch up)\n", steps, catch_ups);
    a.request("k");
    b.request("k");
}

}  // namespace
}  // namespace varnel::sim::gdb
