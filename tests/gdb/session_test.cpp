// The GDB server as a developer meets it: the real gdb-multiarch in batch mode against varnel-sim
// running the real image on loopback, and a raw client for what gdb never sends (malformed packets,
// a client that vanishes mid-packet). Every process runs under a timeout, so a hang fails the test.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "read_file.h"
#include "gdb/packet.h"
#include "gdb_batch.h"
#include "held_port.h"
#include "live_process.h"
#include "run_command.h"
#include "temp_folder.h"
#include "wait_until.h"

namespace varnel::sim::gdb {
namespace {

const std::string kOut = VARNEL_OUT_DIR;
const std::string kElf = kOut + "/varnel.elf";

using varnel::test::read_file;

// varnel-sim with a gdb server on a free port, a child of the test (waited for, killed at the end).
class Sim {
public:
    explicit Sim(const std::vector<std::string>& options) : dir_("varnel-gdb"), process_(arguments(dir_.path(), options)) {
        port_ = process_.find("gdb server on 127\\.0\\.0\\.1:([0-9]+)");
    }
    int port() const { return port_; }
    std::string log() { return process_.said(); }
    std::string serial() const { return read_file(dir_.path() + "/serial.txt"); }
    // True once it has ended by itself (within 20 s).
    bool ended() { return process_.end(0) != -1; }

    // gdb-multiarch in batch mode, connected to this server, running `commands`, then `then` (more
    // of gdb's options).
    test::CommandResult gdb(const std::vector<std::string>& commands, const test::GdbArgs& then = {}) const {
        return test::gdb_batch(port_, test::gdb_ex(commands) + then, kElf);
    }

private:
    static std::vector<std::string> arguments(const std::string& dir, const std::vector<std::string>& options) {
        std::vector<std::string> args{"--gdb", "127.0.0.1:0"};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), {"--serial", dir + "/serial.txt", kElf});
        return args;
    }

    test::TempFolder dir_;  // goes after the process
    test::SimProcess process_;
    int port_ = 0;
};

// A client speaking the protocol by hand.
class RawClient {
public:
    explicit RawClient(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~RawClient() { close(); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    bool connected() const { return connected_; }
    void send_raw(const std::string& bytes) { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    // The next packet's payload ("<timeout>" if none comes within 10 s); acknowledgements skipped.
    std::string receive() {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            if (auto in = reader_.next()) {
                if (in->kind == Incoming::Kind::Packet) return in->payload;
                continue;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return "<timeout>";
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[4096];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return "<closed>";
            reader_.feed(std::string_view(buf, static_cast<std::size_t>(n)));
        }
    }
    std::string ask(const std::string& payload) {
        send_raw(frame(payload));
        return receive();
    }
    // A monitor command's output (the O packet), then its OK.
    std::string monitor(const std::string& command) {
        send_raw(frame("qRcmd," + to_hex(command)));
        std::string out, p;
        while ((p = receive()).size() > 1 && p[0] == 'O' && p != "OK") {
            const auto bytes = from_hex(std::string_view(p).substr(1));
            if (bytes) out.append(bytes->begin(), bytes->end());
        }
        return p == "OK" ? out : "<" + p + ">";
    }

private:
    int fd_ = -1;
    bool connected_ = false;
    PacketReader reader_;
};

TEST(GdbSession, RegistersBreakpointsSteppingAndVariables) {
    Sim sim({"--gdb-wait"});
    ASSERT_GT(sim.port(), 0) << sim.log();
    const auto r = sim.gdb({"info registers", "break UltrasonicWave_StartMeasure", "continue", "print Dis_up",
                            "set var Dis_up = 35", "print Dis_up", "x/8xw 0x40010C00", "stepi", "finish", "next",
                            "step", "info registers pc", "monitor time", "kill"});
    EXPECT_EQ(r.status, 0) << r.out;
    for (const char* reg : {"r12 ", "sp ", "lr ", "pc ", "xpsr ", "msp ", "psp ", "primask ", "basepri ",
                            "faultmask ", "control "})
        EXPECT_NE(r.out.find(std::string("\n") + reg), std::string::npos) << reg << "\n" << r.out;
    EXPECT_NE(r.out.find("<Reset_Handler"), std::string::npos) << r.out;  // held at reset until attached
    EXPECT_NE(r.out.find("Breakpoint 1, UltrasonicWave_StartMeasure"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("$1 = 20"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("$2 = 35"), std::string::npos) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("0x40010c00:\\s+0x[0-9a-f]{8}\\s+0x[0-9a-f]{8}"))) << r.out;
    EXPECT_NE(r.out.find("DelayTime_ms(10000);"), std::string::npos) << r.out;  // finish: back in main
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\\n2[12]\\s"))) << r.out;       // next, step: the loop
    EXPECT_NE(r.out.find("virtual time: 0."), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("killed"), std::string::npos) << r.out;
    EXPECT_TRUE(sim.ended());  // kill ends varnel-sim
}

TEST(GdbSession, WatchpointsAndHardwareBreakpoints) {
    Sim sim({"--gdb-wait"});
    ASSERT_GT(sim.port(), 0) << sim.log();
    const auto r = sim.gdb({"watch UltrasonicWave_Distance", "continue", "continue", "delete",
                            "monitor distance 42", "hbreak USART1_IRQHandler if *(unsigned *)0x40013800 & 0x20",
                            "monitor type A", "continue",
                            // reading SR and DR from gdb takes nothing: RXNE stays set, the byte stays
                            "x/2xw 0x40013800", "x/2xw 0x40013800", "delete", "rwatch *(int *)0x40013804",
                            "continue", "delete", "awatch Dis_up", "monitor press KEY2 0.2", "continue", "kill"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Hardware watchpoint 1: UltrasonicWave_Distance"), std::string::npos) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("Old value = 0\\s+New value = 99"))) << r.out;
    EXPECT_NE(r.out.find("Hardware assisted breakpoint 2 at"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Breakpoint 2, USART1_IRQHandler"), std::string::npos) << r.out;
    // SR with RXNE (bit 5) and DR holding 'A', twice alike.
    const std::regex sr("0x40013800:\\s+0x([0-9a-f]{8})\\s+0x([0-9a-f]{8})");
    std::vector<std::pair<unsigned long, unsigned long>> seen;
    for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), sr); it != std::sregex_iterator(); ++it)
        seen.emplace_back(std::stoul((*it)[1], nullptr, 16), std::stoul((*it)[2], nullptr, 16));
    ASSERT_EQ(seen.size(), 2u) << r.out;
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_NE(seen[0].first & 0x20u, 0u);
    EXPECT_EQ(seen[0].second & 0xFFu, static_cast<unsigned long>('A'));
    EXPECT_NE(r.out.find("Hardware read watchpoint 3: *(int *)0x40013804"), std::string::npos) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("Value = 65"))) << r.out;
    EXPECT_NE(r.out.find("Hardware access (read/write) watchpoint 4: Dis_up"), std::string::npos) << r.out;
}

TEST(GdbSession, LoadResetDetachAndASecondAttach) {
    Sim sim({});
    ASSERT_GT(sim.port(), 0) << sim.log();
    // One gdb attaches twice: it loads, resets and detaches, waits while the test watches the
    // board run on, then attaches again.
    const test::Meeting detached("gdb-session-detached");
    test::CommandResult r;
    std::thread gdb([&] {
        r = sim.gdb({"load", "monitor reset halt", "info registers pc", "break *0x20000100", "continue", "detach"},
                    detached.in_gdb() +
                        test::gdb_ex({"target remote 127.0.0.1:" + std::to_string(sim.port()), "monitor time",
                                      "print UltrasonicWave_Distance", "kill"}));
    });
    // The board runs on, detached: it says something on its line.
    EXPECT_TRUE(detached.reached()) << "gdb never detached";
    const std::size_t said = sim.serial().size();
    test::wait_until([&] { return sim.serial().size() > said; }, std::chrono::seconds(10), std::chrono::milliseconds(2));
    EXPECT_GT(sim.serial().size(), said);
    detached.release();
    gdb.join();
    const std::string first = r.out.substr(0, r.out.find("[Inferior 1 (Remote target) detached]"));
    const std::string second = r.out.substr(first.size());
    EXPECT_NE(first.find("Loading section .text"), std::string::npos) << r.out;
    EXPECT_NE(first.find("Start address"), std::string::npos) << r.out;
    EXPECT_NE(first.find("board reset, halted at Reset_Handler"), std::string::npos) << r.out;
    EXPECT_NE(first.find("<Reset_Handler"), std::string::npos) << r.out;
    // A breakpoint outside flash is refused; the session goes on.
    EXPECT_NE(first.find("Cannot insert breakpoint"), std::string::npos) << r.out;
    EXPECT_NE(second.find("(Remote target) detached"), std::string::npos) << r.out;
    // The second attach: the board's time and a variable, then kill.
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(second.find("virtual time:"), std::string::npos) << r.out;
    EXPECT_NE(second.find("$1 = "), std::string::npos) << r.out;
    EXPECT_NE(second.find("killed"), std::string::npos) << r.out;
}

TEST(GdbSession, MalformedPacketsInterruptsAndAClientGoneMidPacket) {
    Sim sim({});
    ASSERT_GT(sim.port(), 0) << sim.log();
    {
        RawClient c(sim.port());
        ASSERT_TRUE(c.connected());
        EXPECT_EQ(c.ask("?"), "S05");  // attaching halted the board
        struct Case {
            const char* packet;
            const char* reply;
        };
        for (const Case k : {Case{"qNoSuchThing", ""}, Case{"m60000000,4", "E01"}, Case{"m2000fffe,4", "E01"},
                             Case{"mzz,4", "E01"}, Case{"m0", "E01"}, Case{"M20000000,4:zz", "E01"},
                             Case{"p99", "E01"}, Case{"Z0,20000100,2", "E01"}, Case{"Z1,40013800,2", "E01"},
                             Case{"Z2,60000000,4", "E01"}, Case{"vCont;x", "E01"}, Case{"Z9,0,0", ""},
                             Case{"vFlashErase:20000000,800", "E01"}, Case{"qXfer:features:read:nothing:0,10", ""},
                             Case{"vFlashErase:08000000,fffffffffffffff0", "E01"},  // a length that wraps
                             Case{"vFlashWrite:fffffffffffffffe:ab", "E01"}})
            EXPECT_EQ(c.ask(k.packet), k.reply) << k.packet;
        c.send_raw("$g#00");  // a bad checksum: a NAK, nothing else
        EXPECT_EQ(c.ask("qAttached"), "1");
        const std::string t1 = c.monitor("time");
        // Ctrl-C interrupts a running board, once it has said something on its line.
        const std::size_t said = sim.serial().size();
        const auto go = std::chrono::steady_clock::now();
        c.send_raw(frame("c"));
        test::wait_until([&] { return sim.serial().size() > said; }, std::chrono::seconds(10), std::chrono::milliseconds(2));
        const auto took = std::chrono::steady_clock::now() - go;
        c.send_raw("\x03");
        EXPECT_EQ(c.receive(), "S02");
        const std::string t2 = c.monitor("time");
        EXPECT_NE(t1, t2);
        // Halted: virtual time stands still and the line stays silent, for twice as long as the
        // running board took to say something.
        const std::string silent = sim.serial();
        std::this_thread::sleep_for(2 * took);
        EXPECT_EQ(c.monitor("time"), t2);
        EXPECT_EQ(sim.serial(), silent);
        c.send_raw("$m0800");  // and gone in the middle of a packet
        c.close();
        RawClient again(sim.port());  // waits in the backlog until the server has let the last one go
        ASSERT_TRUE(again.connected());
        EXPECT_EQ(again.monitor("time"), t2);  // still halted, where it was
        EXPECT_EQ(again.ask("?"), "S05");
        EXPECT_EQ(again.ask("m08000000,4").size(), 8u);
        again.send_raw(frame("k"));
    }
    EXPECT_TRUE(sim.ended());
}

TEST(GdbSession, PortInUseIsAClearError) {
    test::HeldPort held;
    ASSERT_TRUE(held.held());
    const int port = held.port();
    // The four runs side by side: only the first asks for the held port.
    const std::string addresses[] = {"127.0.0.1:" + std::to_string(port), "70000", ":12", "host:port"};
    test::CommandResult results[std::size(addresses)]{};
    std::vector<std::thread> runs;
    for (std::size_t i = 0; i < std::size(addresses); ++i)
        runs.emplace_back([&, i] {
            results[i] = test::run_program({kOut + "/varnel-sim", "--gdb", addresses[i], "--seconds", "1", kElf},
                                           test::within(std::chrono::seconds(60)));
        });
    for (std::thread& r : runs) r.join();
    held.release();
    const test::CommandResult& r = results[0];
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("cannot listen on 127.0.0.1:" + std::to_string(port) + ": port in use"), std::string::npos)
        << r.out;
    for (std::size_t i = 1; i < std::size(addresses); ++i) {
        const test::CommandResult& b = results[i];
        EXPECT_EQ(b.status, 1) << addresses[i] << "\n" << b.out;
        EXPECT_NE(b.out.find("--gdb"), std::string::npos) << addresses[i] << "\n" << b.out;
    }
}

}  // namespace
}  // namespace varnel::sim::gdb
