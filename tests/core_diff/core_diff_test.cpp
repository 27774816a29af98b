// The CPU core against QEMU: the core check image (tests/core_diff/image) single-stepped through the
// GDB remote protocol on varnel-sim (--gdb --gdb-wait) and on QEMU's STM32F100 machine
// (stm32vldiscovery), comparing the registers both servers give (r0-r15, xPSR) after every step
// and the 8 KB of SRAM both have every few steps and at the end. The image sends what it sees of
// the system registers and the system control space through the general registers and into SRAM,
// so those are compared too. The first difference fails the test with the step, the instruction and
// both values; the differences the README lists as known are not in the image.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "read_file.h"
#include "core/elf_image.h"
#include "gdb/packet.h"
#include "held_port.h"

namespace varnel::sim::gdb {
namespace {

const std::string kOut = VARNEL_OUT_DIR;
const std::string kImage = VARNEL_SOURCE_DIR "/build/firmware/tests/core_diff/image/core_check.elf";
constexpr int kMaxSteps = 40000;
constexpr std::uint32_t kSram = 0x2000'0000, kSramSize = 8 * 1024;
constexpr const char* kNames[17] = {"r0", "r1", "r2", "r3", "r4", "r5",  "r6", "r7",  "r8",
                                    "r9", "r10", "r11", "r12", "sp", "lr", "pc", "xpsr"};

using varnel::test::read_file;

// A process started in the background through the shell, ended with SIGTERM at the end.
class Process {
public:
    Process(const std::string& command, const std::string& log) : log_(log) {
        FILE* p = popen(("timeout 300 " + command + " >" + log + " 2>&1 & echo $!").c_str(), "r");
        if (p && fscanf(p, "%d", &pid_) != 1) pid_ = -1;
        if (p) pclose(p);
    }
    ~Process() {
        if (pid_ > 0) kill(-pid_, SIGKILL);  // timeout and the program under it (its process group)
    }
    std::string log() const { return read_file(log_); }

private:
    std::string log_;
    int pid_ = -1;
};

// A client of the remote protocol, without acknowledgements once the server agrees (QEMU does not).
class Remote {
public:
    ~Remote() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool connect(int port) {
        for (int i = 0; i < 200; ++i) {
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
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return false;
    }
    // Sends `payload` and waits for the reply (none after 10 s or if the connection ends).
    std::optional<std::string> request(const std::string& payload) {
        if (!send(payload)) return std::nullopt;
        return reply();
    }
    // A request in two halves, so that both servers work on theirs at once: send() to each, then
    // reply() from each. One request at a time per server: QEMU drops what comes while it steps.
    bool send(const std::string& payload) {
        const std::string f = frame(payload);
        pending_ = payload;
        return ::send(fd_, f.data(), f.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(f.size());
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
    static std::optional<std::array<std::uint32_t, 17>> registers(const std::optional<std::string>& g, bool xpsr_last) {
        if (!g || g->size() < 17 * 8 || g->size() % 8 != 0) return std::nullopt;
        std::array<std::uint32_t, 17> r{};
        for (std::size_t i = 0; i < 17; ++i) {
            const std::size_t at = (i == 16 && xpsr_last) ? g->size() - 8 : i * 8;
            r[i] = parse_le32(std::string_view(*g).substr(at, 8)).value_or(0);
        }
        return r;
    }
    std::optional<std::array<std::uint32_t, 17>> registers(bool xpsr_last) { return registers(request("g"), xpsr_last); }
    static bool stepped(const std::optional<std::string>& r) {
        return r && (r->rfind("T05", 0) == 0 || r->rfind("S05", 0) == 0);
    }
    bool step() { return stepped(request("s")); }

private:
    int fd_ = -1;
    bool acks_ = true;
    std::string pending_;
    PacketReader reader_;
};

// The same request to both servers at once, and both replies.
using Replies = std::pair<std::optional<std::string>, std::optional<std::string>>;
Replies ask_both(Remote& a, Remote& b, const std::string& payload) {
    const bool sent_a = a.send(payload), sent_b = b.send(payload);
    Replies r;
    if (sent_a) r.first = a.reply();
    if (sent_b) r.second = b.reply();
    return r;
}

// `n` bytes from `address` on both, read 1 KB a request.
using Bytes = std::optional<std::vector<std::uint8_t>>;
std::pair<Bytes, Bytes> memory_both(Remote& a, Remote& b, std::uint32_t address, std::uint32_t n) {
    std::pair<Bytes, Bytes> out{std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{}};
    auto append = [](Bytes& to, const std::optional<std::string>& reply) {
        const auto bytes = reply ? from_hex(*reply) : std::nullopt;
        if (!to || !bytes || bytes->size() != 1024) to.reset();
        else to->insert(to->end(), bytes->begin(), bytes->end());
    };
    for (std::uint32_t at = address; at < address + n; at += 1024) {
        char cmd[32];
        std::snprintf(cmd, sizeof cmd, "m%x,%x", at, 1024u);
        const Replies r = ask_both(a, b, cmd);
        append(out.first, r.first);
        append(out.second, r.second);
    }
    return out;
}

std::string hex32(std::uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08x", v);
    return b;
}

TEST(CoreDiff, VirtualBoardStepsLikeQemu) {
    const ElfImage image = ElfImage::load(kImage);
    const std::uint32_t main_at = image.symbol("core_check_main").value().address & ~1u;
    const std::uint32_t done_at = image.symbol("core_check_done").value().address & ~1u;

    char dir_template[] = "/tmp/varnel-core-diff-XXXXXX";
    const std::string dir = mkdtemp(dir_template);
    Process sim(kOut + "/varnel-sim --gdb 127.0.0.1:0 --gdb-wait --serial /dev/null " + kImage, dir + "/sim.log");
    int qemu_port = 0;
    {
        test::HeldPort free_port;  // a free loopback port, given up for QEMU to take
        ASSERT_TRUE(free_port.held());
        qemu_port = free_port.port();
    }
    Process qemu("qemu-system-arm -M stm32vldiscovery -S -nographic -monitor none -serial null -gdb tcp:127.0.0.1:" +
                     std::to_string(qemu_port) + " -kernel " + kImage,
                 dir + "/qemu.log");
    int sim_port = 0;
    const std::regex re("gdb server on 127\\.0\\.0\\.1:([0-9]+)");
    for (int i = 0; i < 400 && sim_port == 0; ++i) {
        std::smatch m;
        const std::string log = sim.log();
        if (std::regex_search(log, m, re)) sim_port = std::stoi(m[1]);
        else std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_NE(sim_port, 0) << sim.log();

    Remote a, b;  // a: varnel-sim, b: QEMU
    ASSERT_TRUE(a.connect(sim_port)) << sim.log();
    ASSERT_TRUE(b.connect(qemu_port)) << qemu.log();
    // QEMU steps with interrupts and timers masked unless told otherwise.
    ASSERT_EQ(b.request("Qqemu.sstep=1"), "OK");

    int steps = 0;
    bool in_main = false;
    std::uint32_t last_pc = 0;
    auto compare_sram = [&](const char* when) {
        const auto [ma, mb] = memory_both(a, b, kSram, kSramSize);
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
    int catch_ups = 0;
    std::string trail;  // the last steps, for the message of a difference
    for (;; ++steps) {
        const auto [ga, gb] = ask_both(a, b, "g");
        const auto ra = Remote::registers(ga, false);
        auto rb = Remote::registers(gb, true);
        ASSERT_TRUE(ra && rb) << "registers at step " << steps;
        // Where the two servers' steps differ in length, QEMU catches up before the registers are
        // compared: a step on varnel-sim that enters an IT block runs to its end (Unicorn cannot stop
        // inside one), and one that makes a pending interrupt pre-empt (CPSIE) ends in the handler,
        // where QEMU's ends before the entry and takes it as a step of its own.
        for (int k = 0; k < 4 && (*rb)[15] != (*ra)[15]; ++k, ++catch_ups) {
            ASSERT_TRUE(b.step()) << "QEMU did not step at " << hex32((*rb)[15]);
            rb = b.registers(true);
            ASSERT_TRUE(rb);
        }
        char line[96];
        std::snprintf(line, sizeof line, "\n  step %d: pc %08x sp %08x | QEMU pc %08x sp %08x", steps, (*ra)[15], (*ra)[13],
                      (*rb)[15], (*rb)[13]);
        trail = (trail.size() > 16 * 70 ? trail.substr(trail.find('\n', 1)) : trail) + line;
        for (int i = 0; i < 17; ++i) {
            // Reset leaves the flags unknown; the image's first instruction sets them.
            const std::uint32_t mask = (steps == 0 && i == 16) ? 0x0FFF'FFFFu : ~0u;
            ASSERT_EQ((*ra)[i] & mask, (*rb)[i] & mask)
                << kNames[i] << " differs after step " << steps << " (the instruction at " << hex32(last_pc)
                << "; pc now varnel-sim " << hex32((*ra)[15]) << ", QEMU " << hex32((*rb)[15]) << "): varnel-sim "
                << hex32((*ra)[i]) << ", QEMU " << hex32((*rb)[i]) << "; the last steps:" << trail;
        }
        const std::uint32_t pc = (*ra)[15];
        in_main = in_main || pc == main_at;  // SRAM is cleared by then
        if (pc == done_at) break;
        ASSERT_LT(steps, kMaxSteps) << "the image did not reach core_check_done";
        if (in_main && steps % 64 == 0) compare_sram("after");
        if (HasFatalFailure()) return;
        last_pc = pc;
        const auto [sa, sb] = ask_both(a, b, "s");
        ASSERT_TRUE(Remote::stepped(sa)) << "varnel-sim did not step at " << hex32(pc) << "\n" << sim.log();
        ASSERT_TRUE(Remote::stepped(sb)) << "QEMU did not step at " << hex32(pc) << "\n" << qemu.log();
    }
    compare_sram("at the end,");
    RecordProperty("steps", steps);
    std::printf("%d steps compared (%d more QEMU steps to catch up)\n", steps, catch_ups);
    a.request("k");
    b.request("k");
}

}  // namespace
}  // namespace varnel::sim::gdb
