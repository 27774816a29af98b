// A live run left going: as fast as the host allows, the serial line busy both ways, a page reading
// every event. What the session keeps (pin changes for /vcd, the serial line, the world's history)
// stays bounded however long it runs.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <regex>

#include "panel_fixture.h"

namespace varnel::sim::test {
namespace {

using namespace std::chrono_literals;

long resident_kb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

TEST(LiveRun, LongFastRunWithSerialTrafficKeepsItsMemoryBounded) {
    // Typed bytes all the way (10 MB at the line's 11 520 bytes a second), each echoed back.
    const std::string scene = ::testing::TempDir() + "/" + std::to_string(getpid()) + "-typing.json";
    std::ofstream(scene) << R"({"events": [{"at": 0.1, "type": ")" << std::string(10'000'000, 'x') << "\"}]}";

    int err[2];
    ASSERT_EQ(pipe(err), 0);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&files, err[1], STDERR_FILENO);
    const std::string sim = std::string(VARNEL_OUT_DIR) + "/varnel-sim", elf = firmware_elf();
    const char* argv[] = {sim.c_str(), "--panel", "0", "--scene", scene.c_str(), elf.c_str(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, sim.c_str(), &files, nullptr, const_cast<char* const*>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&files);
    close(err[1]);
    std::string said;
    std::smatch m;
    const std::regex url("panel: http://127.0.0.1:([0-9]+)/");
    for (char buf[256]; !std::regex_search(said, m, url);) {
        const ssize_t n = read(err[0], buf, sizeof buf);
        ASSERT_GT(n, 0) << said;
        said.append(buf, static_cast<std::size_t>(n));
    }
    const int port = std::stoi(m[1]);
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(10, 0);
    auto virtual_time = [&] {
        auto r = c.Post("/control", R"({"time": true})", "application/json");
        return r ? nlohmann::json::parse(r->body).value("t", -1.0) : -1.0;
    };
    ASSERT_TRUE(c.Post("/control", R"({"speed": "fast"})", "application/json"));

    // A page that reads everything, as long as the run goes.
    std::atomic<bool> done{false};
    std::atomic<std::size_t> serial_events{0};
    std::thread page([&] {
        httplib::Client p("127.0.0.1", port);
        p.Get("/events", [&](const char* data, std::size_t n) {
            if (std::string_view(data, n).find("\"serial\"") != std::string_view::npos) ++serial_events;
            return !done;
        });
    });
    // Memory once the run is in its stride, and again after much more virtual time.
    auto at_time = [&](double t) {
        const auto limit = std::chrono::steady_clock::now() + 90s;
        while (virtual_time() < t && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(100ms);
        return virtual_time() >= t;
    };
    EXPECT_TRUE(at_time(10));
    const long early = resident_kb(pid);
    EXPECT_TRUE(at_time(60)) << "as fast as the host allows";
    const long late = resident_kb(pid);
    auto vcd = c.Get("/vcd");
    ASSERT_TRUE(vcd);
    EXPECT_EQ(vcd->body.rfind("$version", 0), 0u);
    done = true;
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    page.join();
    close(err[0]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 143) << status;
    EXPECT_GT(serial_events.load(), 100u) << "the page saw the serial traffic";
    // Kept whole, 50 s of this would be some 150 MB (the echoed bytes, their pin edges, the log).
    EXPECT_LT(late - early, 8 * 1024) << "kB grown from " << early << " kB over 50 s of virtual time";
}

}  // namespace
}  // namespace varnel::sim::test
