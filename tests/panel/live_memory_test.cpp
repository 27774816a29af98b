// A live run left going: as fast as the host allows, the serial line busy both ways, a page reading
// every event. What the session keeps (pin changes for /vcd, the serial line, the world's history)
// stays bounded however long it runs.
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string_view>

#include "live_process.h"
#include "panel_fixture.h"
#include "temp_folder.h"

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

// The latest virtual time ("t") in the events a page has read, for waiting on the run by what it
// tells instead of asking over and over.
class SeenTime {
public:
    // Takes the largest "t" of the events in a piece of the stream (one cut at the piece's end waits
    // for the next piece).
    void read(std::string_view text) {
        double latest = -1;
        for (auto at = text.find("\"t\":"); at != std::string_view::npos; at = text.find("\"t\":", at + 4)) {
            double t = 0;
            const char* end = text.data() + text.size();
            const auto [past, ec] = std::from_chars(text.data() + at + 4, end, t);
            if (ec == std::errc{} && past != end && (*past == ',' || *past == '}')) latest = std::max(latest, t);
        }
        if (latest < 0) return;
        {
            std::lock_guard lock(mutex_);
            if (latest <= t_) return;
            t_ = latest;
            // The waiter is woken once, when the time it waits for has come (not at every piece).
            if (t_ < awaited_) return;
        }
        changed_.notify_all();
    }
    // Waits up to `most` for the events to reach `t`; whether they have.
    bool wait_for(double t, std::chrono::milliseconds most) {
        std::unique_lock lock(mutex_);
        awaited_ = t;
        return changed_.wait_for(lock, most, [&] { return t_ >= t; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    double t_ = -1;
    double awaited_ = 0;
};

TEST(LiveRun, LongFastRunWithSerialTrafficKeepsItsMemoryBounded) {
    // Typed bytes all the way (10 MB at the line's 11 520 bytes a second), each echoed back.
    const varnel::test::TempFolder folder("varnel-live-memory");
    const std::string scene = folder.file("typing.json");
    {
        std::ofstream file(scene);
        file << R"({"events": [{"at": 0.1, "type": ")";
        const std::string piece(100'000, 'x');
        for (int i = 0; i < 100; ++i) file << piece;
        file << "\"}]}";
    }

    reuse_freed_memory_at_once();
    varnel::test::SimProcess sim({"--panel", "0", "--speed", "fast", "--scene", scene, firmware_elf()});
    const int port = sim.find("panel: http://127.0.0.1:([0-9]+)/");
    ASSERT_GT(port, 0) << sim.said();
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(10, 0);

    // A page that reads everything, as long as the run goes.
    std::atomic<bool> done{false};
    std::atomic<std::size_t> serial_events{0};
    SeenTime seen;
    std::thread page([&] {
        httplib::Client p("127.0.0.1", port);
        p.Get("/events", [&](const char* data, std::size_t n) {
            const std::string_view text(data, n);
            if (text.find("\"serial\"") != std::string_view::npos) ++serial_events;
            seen.read(text);
            return !done;
        });
    });
    // Waits for the page to see virtual time `t` (asking the board itself now and then, should the
    // page's stream stall); whether the board has got there.
    auto at_time = [&](double t) {
        const auto limit = std::chrono::steady_clock::now() + 90s;
        while (!seen.wait_for(t, 100ms) && varnel::test::virtual_time(c) < t && std::chrono::steady_clock::now() < limit) {
        }
        return varnel::test::virtual_time(c) >= t;
    };
    // Memory once the run is in its stride, and again after much more virtual time.
    EXPECT_TRUE(at_time(10));
    const long early = resident_kb(sim.pid());
    EXPECT_TRUE(at_time(60)) << "as fast as the host allows";
    // There: the board is paused, so that it does not run on while the test looks at it.
    const auto paused = c.Post("/control", R"({"pause": true})", "application/json");
    EXPECT_GE(paused ? nlohmann::json::parse(paused->body).value("t", -1.0) : -1.0, 60.0) << "paused at 60 s or later";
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
