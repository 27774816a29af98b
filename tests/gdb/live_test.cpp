// gdb on a live run: varnel-sim --gdb with --panel and --monitor, driven by the real gdb-multiarch
// in batch mode. A halt holds the board (virtual time stands still) while the panel and the monitor
// are still served and the panel shows it paused; detaching lets it run on; a reset from the panel
// leaves the port for the next attach; gdb is answered while the page has paused the board. A signal ends a run that gdb holds, as any run; scenes one
// after the other each serve the debugger in turn.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <cstdio>
#include <fstream>
#include <thread>

#include "gdb_batch.h"
#include "live_process.h"
#include "run_command.h"
#include "temp_folder.h"

namespace varnel::sim::gdb {
namespace {

using namespace std::chrono_literals;

const std::string kElf = std::string(VARNEL_OUT_DIR) + "/varnel.elf";

// One line asked of the monitor on its Unix socket, and its answer.
std::string ask_monitor(const std::string& path, const std::string& line) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    std::string answer;
    timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::send(fd, (line + "\n").data(), line.size() + 1, MSG_NOSIGNAL) > 0) {
        char c = 0;
        while (::recv(fd, &c, 1, 0) == 1 && c != '\n') answer += c;
    }
    ::close(fd);
    return answer;
}

int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(GdbLive, AHaltHoldsTheLiveBoardWhileThePanelAndTheMonitorShowIt) {
    const test::TempFolder folder("varnel-gdb-live");
    const std::string sock = folder.file("monitor.sock");
    // Paced at 8 times real time: what the test looks at is judged in virtual time.
    test::SimProcess sim({"--gdb", "127.0.0.1:0", "--gdb-wait", "--panel", "0", "--speed", "8", "--monitor",
                          "unix:" + sock, "--serial", "/dev/null", kElf});
    const int gdb_port = sim.find("gdb server on 127\\.0\\.0\\.1:([0-9]+)");
    const int panel_port = sim.find("panel: http://127\\.0\\.0\\.1:([0-9]+)/");
    ASSERT_GT(gdb_port, 0) << sim.said();
    ASSERT_GT(panel_port, 0) << sim.said();
    httplib::Client panel("127.0.0.1", panel_port);
    panel.set_read_timeout(10, 0);
    auto now = [&] { return test::virtual_time(panel); };
    auto state = [&] {  // the state a page sees first
        nlohmann::json s;
        std::string got;
        panel.Get("/events", [&](const char* data, std::size_t n) {
            got.append(data, n);
            const auto at = got.find("data: {\"state\"");
            const auto end = at == std::string::npos ? at : got.find("\n\n", at);
            if (end == std::string::npos) return true;
            s = nlohmann::json::parse(got.substr(at + 6, end - at - 6))["state"];
            return false;
        });
        return s;
    };

    // --gdb-wait: held at reset for the debugger, the panel answering all the while.
    EXPECT_EQ(now(), 0.0);
    EXPECT_EQ(state()["held"], "gdb");

    // One gdb attaches three times, meeting the test between: it stops at a breakpoint and holds
    // the board there until the test has looked (`stopped`), detaches and waits while the test
    // watches the board run on and resets it from the panel (`detached`), attaches to the new board
    // and detaches again while the test pauses it from the page (`again`), then attaches to the
    // paused board.
    const test::Meeting stopped("gdb-live-stopped"), detached("gdb-live-detached"), again("gdb-live-again");
    const test::GdbArgs attach = test::gdb_ex({"target remote 127.0.0.1:" + std::to_string(gdb_port), "print Dis_up", "detach"});
    test::CommandResult debug;
    std::thread gdb([&] {
        debug = test::gdb_batch(gdb_port, test::gdb_ex({"break UltrasonicWave_StartMeasure", "continue"}) + stopped.in_gdb() +
                                              test::gdb_ex({"print Dis_up", "detach"}) + detached.in_gdb() + attach +
                                              again.in_gdb() + attach,
                                kElf);
    });
    // At the breakpoint: virtual time stands still, the panel shows the board paused by gdb, the
    // monitor answers. Each look at the time is a turn of the live loop, which runs the board for
    // a slice between two turns unless gdb holds it.
    EXPECT_TRUE(stopped.reached()) << "gdb never stopped at the breakpoint";
    const double held_at = now();
    EXPECT_GT(held_at, 0) << "the board never ran to the breakpoint";
    EXPECT_EQ(now(), held_at) << "the board did not stand still at the breakpoint";
    const nlohmann::json s = state();
    EXPECT_EQ(s["paused"], true) << s;
    EXPECT_EQ(s["held"], "gdb") << s;
    EXPECT_EQ(ask_monitor(sock, "time").rfind("error", 0), std::string::npos);
    EXPECT_EQ(now(), held_at);
    stopped.release();

    // Detached: the board runs on from where it stood.
    EXPECT_TRUE(detached.reached()) << "gdb never detached";
    const double resumed = now();
    test::wait_until([&] { return now() > resumed + 0.2; }, 20s, 5ms);
    EXPECT_GT(now(), resumed + 0.2);
    EXPECT_EQ(state()["held"], nullptr);
    // A reset from the panel builds a new board: the next attach finds it on the same port.
    EXPECT_TRUE(panel.Post("/control", R"({"reset": true})", "application/json"));
    // gdb attaches once the new board has run past its start-up code (which sets the variable):
    // an attach halts it wherever it is.
    const double reset_at = now();
    test::wait_until([&] { return now() > reset_at + 0.05; }, 5s, 5ms);
    detached.release();
    // Paused from the page: gdb is answered all the same, and the board stays paused.
    EXPECT_TRUE(again.reached()) << "gdb never attached after the reset";
    EXPECT_TRUE(panel.Post("/control", R"({"pause": true})", "application/json"));
    const double paused_at = now();
    again.release();
    gdb.join();
    // Each attach read the board's variable (the breakpoint's, the new board's, the paused board's)
    // and let it go.
    EXPECT_NE(debug.out.find("Breakpoint 1, UltrasonicWave_StartMeasure"), std::string::npos) << debug.out;
    for (const char* printed : {"$1 = 20", "$2 = 20", "$3 = 20"}) EXPECT_NE(debug.out.find(printed), std::string::npos) << printed << "\n" << debug.out;
    EXPECT_EQ(count(debug.out, "[Inferior 1 (Remote target) detached]"), 3) << debug.out;
    EXPECT_EQ(now(), paused_at);
    const int status = sim.end(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 143) << status << "\n" << sim.said();
}

struct Held {
    const char* name;
    bool attached;
    bool live;
};

void end_while_held(const Held& c) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"--gdb", "127.0.0.1:0", "--gdb-wait", "--serial", "/dev/null", kElf};
    if (c.live) args.insert(args.begin(), {"--panel", "0"});
    test::SimProcess sim(args);
    const int port = sim.find("gdb server on 127\\.0\\.0\\.1:([0-9]+)");
    ASSERT_GT(port, 0) << sim.said();
    // gdb says when it has attached, and stays until the run has ended.
    const test::Meeting attached("gdb-held-" + std::to_string(port));
    std::thread gdb;
    if (c.attached) {
        gdb = std::thread([&] { test::gdb_batch(port, attached.in_gdb(), kElf, 60); });
        EXPECT_TRUE(attached.reached()) << "gdb did not attach";
    }
    const int status = sim.end(SIGTERM);
    if (gdb.joinable()) {
        attached.release();
        gdb.join();
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 143) << status << "\n" << sim.said();
    EXPECT_NE(sim.said().find("interrupted by SIGTERM"), std::string::npos) << sim.said();
}

TEST(GdbLive, ASignalEndsARunWhileGdbHoldsTheBoard) {
    // Waiting for the first attach, and held by an attached debugger; one-scene and live runs,
    // side by side.
    const Held cases[] = {{"waiting", false, false}, {"waiting, live", false, true},
                          {"attached", true, false}, {"attached, live", true, true}};
    std::vector<std::thread> runs;
    for (const Held& c : cases) runs.emplace_back(end_while_held, std::cref(c));
    for (std::thread& r : runs) r.join();
}

TEST(GdbLive, ScenesOneAfterAnotherEachHaveTheDebugger) {
    const test::TempFolder folder("varnel-gdb-live");
    const std::string scene = folder.file("short.json");
    std::ofstream(scene) << R"({"seconds": 0.5})";
    const auto r = test::run_program({std::string(VARNEL_OUT_DIR) + "/varnel-sim", "--gdb", "127.0.0.1:0", "--scene", scene, "--scene",
                                      scene, "--serial", "/dev/null", kElf},
                                     test::within(std::chrono::seconds(60)));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("2 passed"), std::string::npos) << r.out;
    const auto first = r.out.find("gdb server on");
    ASSERT_NE(first, std::string::npos) << r.out;
    EXPECT_NE(r.out.find("gdb server on", first + 1), std::string::npos) << "a server for each scene\n" << r.out;
}

}  // namespace
}  // namespace varnel::sim::gdb
