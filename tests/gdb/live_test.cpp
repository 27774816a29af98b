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

#include "live_process.h"
#include "run_command.h"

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

// A gdb command that waits (at most 30 s) until `path` exists: gdb holds the board meanwhile.
std::string gdb_waits_for(const std::string& path) {
    return "-ex 'shell timeout 30 sh -c \"until [ -e " + path + " ]; do sleep 0.005; done\"' ";
}

// Waits (at most 20 s) until `path` exists.
bool file_appears(const std::string& path) {
    for (int i = 0; i < 4000; ++i) {
        if (::access(path.c_str(), F_OK) == 0) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

void touch(const std::string& path) { std::ofstream{path}; }

TEST(GdbLive, AHaltHoldsTheLiveBoardWhileThePanelAndTheMonitorShowIt) {
    const std::string sock = testing::TempDir() + "/" + std::to_string(getpid()) + "-gdb-live.sock";
    test::SimProcess sim({"--gdb", "127.0.0.1:0", "--gdb-wait", "--panel", "0", "--monitor", "unix:" + sock,
                          "--serial", "/dev/null", kElf});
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

    // gdb says when it has stopped at the breakpoint (`stopped` exists) and holds the board there
    // until the test has looked (`checked` exists).
    const std::string stopped = sock + ".stopped", checked = sock + ".checked";
    std::remove(stopped.c_str());
    std::remove(checked.c_str());
    test::CommandResult debug;
    std::thread gdb([&] {
        debug = test::run_command("timeout 120 gdb-multiarch -batch -nx -ex 'set confirm off' -ex 'target remote 127.0.0.1:" +
                                  std::to_string(gdb_port) + "' -ex 'break UltrasonicWave_StartMeasure' -ex continue " +
                                  "-ex 'shell touch " + stopped + "' " + gdb_waits_for(checked) +
                                  "-ex 'print Dis_up' -ex detach " + kElf);
    });
    // At the breakpoint: virtual time stands still, the panel shows the board paused by gdb, the
    // monitor answers. Each look at the time is a turn of the live loop, which runs the board for
    // a slice between two turns unless gdb holds it.
    EXPECT_TRUE(file_appears(stopped)) << "gdb never stopped at the breakpoint";
    const double held_at = now();
    EXPECT_GT(held_at, 0) << "the board never ran to the breakpoint";
    EXPECT_EQ(now(), held_at) << "the board did not stand still at the breakpoint";
    const nlohmann::json s = state();
    EXPECT_EQ(s["paused"], true) << s;
    EXPECT_EQ(s["held"], "gdb") << s;
    EXPECT_EQ(ask_monitor(sock, "time").rfind("error", 0), std::string::npos);
    EXPECT_EQ(now(), held_at);
    touch(checked);
    gdb.join();
    EXPECT_NE(debug.out.find("Breakpoint 1, UltrasonicWave_StartMeasure"), std::string::npos) << debug.out;
    EXPECT_NE(debug.out.find("$1 = 20"), std::string::npos) << debug.out;

    // Detached: the board runs on from where it stood.
    const double resumed = now();
    for (int i = 0; i < 1000 && now() <= resumed + 0.2; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_GT(now(), resumed + 0.2);
    EXPECT_EQ(state()["held"], nullptr);
    // A reset from the panel builds a new board: the next attach finds it on the same port.
    ASSERT_TRUE(panel.Post("/control", R"({"reset": true})", "application/json"));
    const auto again = test::run_command("timeout 120 gdb-multiarch -batch -nx -ex 'set confirm off' -ex 'target remote 127.0.0.1:" +
                                         std::to_string(gdb_port) + "' -ex 'print Dis_up' -ex detach " + kElf);
    EXPECT_NE(again.out.find("$1 = 20"), std::string::npos) << again.out;
    // Paused from the page: gdb is answered all the same, and the board stays paused.
    ASSERT_TRUE(panel.Post("/control", R"({"pause": true})", "application/json"));
    const double paused_at = now();
    const auto paused = test::run_command("timeout 60 gdb-multiarch -batch -nx -ex 'set confirm off' -ex 'target remote 127.0.0.1:" +
                                          std::to_string(gdb_port) + "' -ex 'print Dis_up' -ex detach " + kElf);
    EXPECT_NE(paused.out.find("$1 = 20"), std::string::npos) << paused.out;
    EXPECT_EQ(now(), paused_at);
    const int status = sim.end(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 143) << status << "\n" << sim.said();
    std::remove(stopped.c_str());
    std::remove(checked.c_str());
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
    const std::string mark = testing::TempDir() + "/" + std::to_string(getpid()) + "-" + std::to_string(port) + "-gdb-held";
    const std::string attached = mark + ".attached", ended = mark + ".ended";
    std::thread gdb;
    if (c.attached) {
        gdb = std::thread([&] {
            test::run_command("timeout 60 gdb-multiarch -batch -nx -ex 'target remote 127.0.0.1:" + std::to_string(port) +
                              "' -ex 'shell touch " + attached + "' " + gdb_waits_for(ended) + kElf);
        });
        EXPECT_TRUE(file_appears(attached)) << "gdb did not attach";
    }
    const int status = sim.end(SIGTERM);
    touch(ended);
    if (gdb.joinable()) gdb.join();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 143) << status << "\n" << sim.said();
    EXPECT_NE(sim.said().find("interrupted by SIGTERM"), std::string::npos) << sim.said();
    std::remove(attached.c_str());
    std::remove(ended.c_str());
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
    const std::string scene = testing::TempDir() + "/" + std::to_string(getpid()) + "-short.json";
    std::ofstream(scene) << R"({"seconds": 0.5})";
    const auto r = test::run_command("timeout 60 " + std::string(VARNEL_OUT_DIR) + "/varnel-sim --gdb 127.0.0.1:0 --scene " +
                                     scene + " --scene " + scene + " --serial /dev/null " + kElf);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("2 passed"), std::string::npos) << r.out;
    const auto first = r.out.find("gdb server on");
    ASSERT_NE(first, std::string::npos) << r.out;
    EXPECT_NE(r.out.find("gdb server on", first + 1), std::string::npos) << "a server for each scene\n" << r.out;
}

}  // namespace
}  // namespace varnel::sim::gdb
