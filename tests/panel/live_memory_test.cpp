// A live run left going: as fast as the host allows, the serial line busy both ways, a page reading
// every event. What the session keeps (pin changes for /vcd, the serial line, the world's history)
// stays bounded however long it runs.
#include <atomic>
#include <cstdlib>
#include <fstream>

#include "live_process.h"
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

// Under AddressSanitizer freed memory waits in a quarantine (256 MB) before it is used again, which
// reads here as growth of the run: the run under test reuses it at once. No effect otherwise.
void reuse_freed_memory_at_once() {
    const char* options = std::getenv("ASAN_OPTIONS");
    const std::string more = options && *options ? std::string(options) + ":" : std::string();
    ::setenv("ASAN_OPTIONS", (more + "quarantine_size_mb=0").c_str(), 1);
}

TEST(LiveRun, LongFastRunWithSerialTrafficKeepsItsMemoryBounded) {
    // Typed bytes all the way (10 MB at the line's 11 520 bytes a second), each echoed back.
    const std::string scene = ::testing::TempDir() + "/" + std::to_string(getpid()) + "-typing.json";
    std::ofstream(scene) << R"({"events": [{"at": 0.1, "type": ")" << std::string(10'000'000, 'x') << "\"}]}";

    reuse_freed_memory_at_once();
    varnel::test::SimProcess sim({"--panel", "0", "--scene", scene, firmware_elf()});
    const int port = sim.find("panel: http://127.0.0.1:([0-9]+)/");
    ASSERT_GT(port, 0) << sim.said();
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(10, 0);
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
        while (varnel::test::virtual_time(c) < t && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(100ms);
        return varnel::test::virtual_time(c) >= t;
    };
    EXPECT_TRUE(at_time(10));
    const long early = resident_kb(sim.pid());
    EXPECT_TRUE(at_time(60)) << "as fast as the host allows";
    const long late = resident_kb(sim.pid());
    auto vcd = c.Get("/vcd");
    ASSERT_TRUE(vcd);
    EXPECT_EQ(vcd->body.rfind("$version", 0), 0u);
    done = true;
    const int status = sim.end(SIGTERM);
    page.join();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 143) << status;
    EXPECT_GT(serial_events.load(), 100u) << "the page saw the serial traffic";
    // Kept whole, 50 s of this would be some 150 MB (the echoed bytes, their pin edges, the log).
    EXPECT_LT(late - early, 8 * 1024) << "kB grown from " << early << " kB over 50 s of virtual time";
}

}  // namespace
}  // namespace varnel::sim::test
