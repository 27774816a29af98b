// The panel's control channel on the real image: the page, messages and their errors, the events a
// page sees, many pages at once and a page that never reads.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>

#include "panel_fixture.h"
#include "held_port.h"
#include "run_command.h"
#include "wait_until.h"

namespace varnel::sim::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

TEST_F(PanelTest, ServesThePageBuiltIntoTheProgram) {
    start();
    auto c = client();
    const struct {
        const char* path;
        int status;
        const char* type;
        const char* holds;
    } cases[] = {
        {"/", 200, "text/html", "<svg"},
        {"/index.html", 200, "text/html", "id=\"serial-out\""},
        {"/panel.js", 200, "text/javascript", "EventSource"},
        {"/panel.css", 200, "text/css", ".led"},
        {"/vcd", 200, "text/plain", "$enddefinitions"},
        {"/missing.js", 404, "text/plain", "not found"},
        {"/../etc/passwd", 404, "", ""},
    };
    // Asked as a browser asks, and answered uncompressed (compressing them cost more than it saves).
    const httplib::Headers browser{{"Accept-Encoding", "gzip, deflate, br, zstd"}};
    for (const auto& k : cases) {
        auto r = c->Get(k.path, browser);
        ASSERT_TRUE(r) << k.path;
        EXPECT_EQ(r->status, k.status) << k.path;
        EXPECT_NE(r->get_header_value("Content-Type").find(k.type), std::string::npos) << k.path;
        EXPECT_NE(r->body.find(k.holds), std::string::npos) << k.path;
        EXPECT_FALSE(r->has_header("Content-Encoding")) << k.path;
    }
    auto reply = c->Post("/control", browser, R"({"time": true})", "application/json");
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->has_header("Content-Encoding"));
    EXPECT_TRUE(json::parse(reply->body).contains("t"));
    // Nothing of the page comes from elsewhere.
    const std::string page = c->Get("/")->body + c->Get("/panel.js")->body + c->Get("/panel.css")->body;
    EXPECT_EQ(page.find("http://"), std::string::npos);
    EXPECT_EQ(page.find("https://"), std::string::npos);
}

TEST_F(PanelTest, MessagesDriveTheBoardAndItsEventsShowIt) {
    start();
    // The firmware's whole centimetres of a 10 cm echo (rounded down from the timer's ticks).
    const auto near10 = [](const json& e) { return e["report"].is_number() && e["report"] >= 9 && e["report"] <= 10; };
    // Within two cycles: the report, LED1 lit (its pin low) and the buzzer sounding (BEEP high).
    const auto events = events_until(
        [&](const auto& got) {
            return find_event(got, "report", near10) &&
                   shows_pin(got, "BEEP", 1) && shows_pin(got, "LED1", 0);
        },
        20s, [&] { EXPECT_EQ(post(R"({"distance": 10})").value("ok", false), true); });
    ASSERT_TRUE(find_event(events, "report", near10));
    EXPECT_TRUE(shows_pin(events, "LED1", 0));
    EXPECT_TRUE(shows_pin(events, "BEEP", 1));
    const json* strip = find_event(events, "strip");
    ASSERT_TRUE(strip);
    for (const char* s : {"TRIG", "ECHO", "TX"}) EXPECT_FALSE((*strip)["strip"][s]["edges"].empty()) << s;

    // A key press moves the threshold by one; the typed bytes come back as the echo.
    const auto later = events_until(
        [](const auto& got) {
            return find_event(got, "threshold", [](const json& e) { return e["threshold"] == 21; }) &&
                   find_event(got, "serial", [](const json& e) { return e["serial"].get<std::string>().find("hi") != std::string::npos; });
        },
        20s,
        [&] {
            EXPECT_TRUE(post(R"({"press": "KEY2", "hold": 0.6})").contains("ok"));
            EXPECT_TRUE(post(R"({"type": "hi"})").contains("ok"));
        });
    EXPECT_TRUE(find_event(later, "threshold", [](const json& e) { return e["threshold"] == 21; }));

    // Disconnected: "no echo", and the state says so.
    const auto cut = events_until(
        [](const auto& got) {
            return find_event(got, "report", [](const json& e) { return e["line"] == "no echo"; }) != nullptr;
        },
        20s, [&] { EXPECT_TRUE(post(R"({"fault": "disconnect"})").contains("ok")); });
    EXPECT_TRUE(find_event(cut, "report", [](const json& e) { return e["line"] == "no echo"; }));
    EXPECT_TRUE(find_event(cut, "state", [](const json& e) { return e["state"]["faults"]["disconnect"] == true; }));
    EXPECT_EQ(status, -1);  // still running
}

TEST_F(PanelTest, BadMessagesGetAnErrorAndChangeNothing) {
    start();
    EXPECT_TRUE(post(R"({"distance": 33})").contains("ok"));
    const std::pair<const char*, const char*> bad[] = {
        {"", "not a JSON message"},
        {"{\"distance\": ", "not a JSON message"},
        {R"({"distance": 5000})", "distance: must be between 0 and 1000"},
        {R"({"warp": 9})", "exactly one of"},
        {R"({"press": "KEY7"})", "press: must be"},
        {"\xff\xfe\x00garbage", "not a JSON message"},
        {R"({"temperature": 1e400})", "out of range"},
        {R"({"fault": "bus_error", "address": "0x20000000"})", "not a register of a chip peripheral"},
    };
    auto c = client();
    for (const auto& [body, says] : bad) {
        auto r = c->Post("/control", std::string(body), "application/json");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400) << body;
        EXPECT_NE(json::parse(r->body).value("error", "").find(says), std::string::npos) << body << " -> " << r->body;
    }
    auto huge = c->Post("/control", std::string(1 << 20, '['), "application/json");
    ASSERT_TRUE(huge);
    EXPECT_NE(huge->status, 200);  // over the size limit: refused before it is parsed
    // The first state a stream gets may be from just before the last message: look at a later one,
    // which a message makes the board send at once.
    const auto events = events_until(
        [](const auto& got) {
            return std::count_if(got.begin(), got.end(), [](const json& e) { return e.contains("state"); }) >= 2;
        },
        20s, [&] { post(R"({"time": true})"); });
    const auto last = std::find_if(events.rbegin(), events.rend(), [](const json& e) { return e.contains("state"); });
    ASSERT_NE(last, events.rend());
    EXPECT_EQ((*last)["state"]["distance"], 33.0);
}

// The pace a speed message sets, over a stretch of wall time: a paced board is never ahead of its
// schedule by more than the slice it runs between looks (and the one a message wakes it for), and
// keeps up with it on a host that is not overloaded (half of it at least, whatever the load).
// Two boards side by side, each through two of the paces one after the other: every pace is set
// over the one before it in the list, the first ones over the real time a board starts at.
TEST_F(PanelTest, ASpeedPacesTheBoardToThatManyTimesTheWallClock) {
    using Clock = std::chrono::steady_clock;
    struct Case {
        const char* message;
        double speed;  // 0: as fast as the host allows
    };
    const Case cases[] = {{R"({"speed": 8})", 8}, {R"({"speed": "realtime"})", 1}, {R"({"speed": 0.5})", 0.5},
                          {R"({"speed": "fast"})", 0}};
    constexpr double kSlices = 0.02;  // s of virtual time
    const auto paces = [&](const LivePanel& board, std::size_t first) {
        for (std::size_t i = first; i < first + 2; ++i) {
            const Case& c = cases[i];
            SCOPED_TRACE(c.message);
            const auto w0 = Clock::now();
            const json set = board.post(c.message);  // its time is where the new pace starts from
            ASSERT_TRUE(set.contains("t")) << set;
            std::this_thread::sleep_for(150ms);
            const double t1 = board.post(R"({"time": true})").value("t", -1.0);
            const double wall = std::chrono::duration<double>(Clock::now() - w0).count();
            const double ran = t1 - set["t"].get<double>();
            if (c.speed > 0) {
                EXPECT_LE(ran, c.speed * wall + kSlices) << "ahead of the wall clock: " << ran << " s in " << wall << " s";
                EXPECT_GE(ran, 0.5 * c.speed * wall - kSlices) << ran << " s in " << wall << " s";
            } else {
                EXPECT_GT(ran, 16 * wall) << "not faster than the paced runs: " << ran << " s in " << wall << " s";
            }
        }
    };
    start(/*fast=*/false);
    LivePanel second;
    second.start(/*fast=*/false);
    std::thread later([&] { paces(second, 2); });
    paces(*this, 0);
    later.join();
    // The state tells the pace set last, and a number as the number.
    EXPECT_TRUE(second.post(R"({"speed": 4})").contains("ok"));
    const auto events = second.events_until([](const auto& got) {
        return find_event(got, "state", [](const json& e) { return e["state"]["speed"] == 4; }) != nullptr;
    });
    const json* state = find_event(events, "state", [](const json& e) { return e["state"]["speed"] == 4; });
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)["state"]["fast"], false);
}

// A socket that asks for the event stream and then never reads, with a tiny receive buffer.
int never_reading_stream(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int small = 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
    const std::string req = "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    (void)!::write(fd, req.data(), req.size());
    return fd;
}

TEST_F(PanelTest, ManyPagesAndOneThatNeverReadsLeaveTheBoardRunning) {
    start(/*fast=*/true);
    std::vector<int> slow;
    for (int i = 0; i < 3; ++i) slow.push_back(never_reading_stream(server->port()));
    // 20 pages at once, each reading for a while and then going away.
    std::vector<std::thread> pages;
    std::atomic<int> with_reports{0};
    for (int i = 0; i < 20; ++i)
        pages.emplace_back([&] {
            const auto got = events_until([](const auto& g) { return find_event(g, "report") != nullptr; }, 30s);
            if (find_event(got, "report")) ++with_reports;
        });
    for (auto& p : pages) p.join();
    EXPECT_EQ(with_reports.load(), 20);

    // With the never-reading streams still open (their queues full), the board runs on and answers.
    const double t0 = post(R"({"time": true})").value("t", -1.0);
    double t1 = t0;
    EXPECT_TRUE(varnel::test::wait_until([&] { return (t1 = post(R"({"time": true})").value("t", -1.0)) - t0 > 0.5; }, 10s, 5ms))
        << "the board did not run on: " << t0 << " s, then " << t1 << " s";
    const auto events = events_until([](const auto& g) { return find_event(g, "report") != nullptr; });
    EXPECT_TRUE(find_event(events, "report"));
    for (int fd : slow) ::close(fd);
    // The pages that went away are let go of (none left but the ones still closing).
    varnel::test::wait_until([&] { return live->events().readers() == 0; }, 10s, 5ms);
    EXPECT_EQ(live->events().readers(), 0u);
}

// The /vcd window once more changes have come than it holds: the last kVcdWindow of them, at their
// nanosecond, with the levels after all the earlier ones as its start.
TEST(LiveVcd, TheWindowHoldsTheLastChangesWithTheLevelsBeforeThem) {
    LiveOptions o;
    o.board.elf = firmware_elf();
    o.board.distance_cm = 100.0;
    o.fast = true;
    // Typed bytes, each echoed: some 90 000 changes of RX and TX a virtual second.
    SceneEvent typed;
    typed.kind = SceneEvent::Kind::Serial;
    typed.at = 100 * kMs;
    typed.bytes = std::make_shared<const std::string>(60'000, 'x');
    o.scene.events.push_back(typed);
    LiveBoard live(o);
    std::vector<PinRecorder::Change> all;
    // The board is paused once its changes pass 4 s: the listener tells the test when they do.
    std::promise<void> four_seconds;
    live.on_pin_change([&, told = false](const PinRecorder::Change& c) mutable {
        all.push_back(c);
        if (!told && c.when >= 4 * kSec) four_seconds.set_value(), told = true;
    });
    std::thread runner([&] { live.run(); });
    EXPECT_EQ(four_seconds.get_future().wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(live.request({{"pause", true}}).contains("ok"));  // no change comes after this
    const std::string vcd = live.vcd();
    live.stop();
    runner.join();

    ASSERT_GT(all.size(), LiveBoard::kVcdWindow);
    const std::size_t first = all.size() - LiveBoard::kVcdWindow;
    std::vector<PinRecorder::Signal> start = live.board().pins().signals();
    for (std::size_t i = 0; i < first; ++i) start[static_cast<std::size_t>(all[i].signal)].initial = all[i].level;
    std::string want = VcdWriter::header(start, kNs, all[first - 1].when);
    Time last = all[first - 1].when / kNs;
    for (std::size_t i = first; i < all.size(); ++i) VcdWriter::append_change(want, last, all[i]);
    const auto differ = std::mismatch(want.begin(), want.end(), vcd.begin(), vcd.end());
    EXPECT_EQ(differ.first, want.end()) << "differs at byte " << differ.first - want.begin() << " of " << want.size()
                                        << ": " << vcd.substr(static_cast<std::size_t>(differ.second - vcd.begin()), 80);
    // Then only the board's time at the end.
    const std::string rest = vcd.size() > want.size() ? vcd.substr(want.size()) : "";
    EXPECT_TRUE(rest.empty() || (rest[0] == '#' && rest.find('\n') == rest.size() - 1)) << rest.substr(0, 80);
}

// A board that is never run: these tests only start and stop servers on it.
class PanelServerStop : public ::testing::Test {
protected:
    static LiveOptions options() {
        LiveOptions o;
        o.board.elf = firmware_elf();
        return o;
    }
    LiveBoard live{options()};
};

// A run that ends at once (a signal, a reader gone) stops the server before its thread has begun to
// listen: the stop is heard all the same.
TEST_F(PanelServerStop, RightAfterTheStartIsHeard) {
    std::promise<void> done;
    std::thread starts([&] {
        for (int i = 0; i < 40; ++i) {
            PanelServer server(live, PanelAddress{"127.0.0.1", 0});
            server.start();
            server.stop();
        }
        done.set_value();
    });
    if (done.get_future().wait_for(30s) != std::future_status::ready) {
        ADD_FAILURE() << "a stop right after the start hangs";
        std::fflush(stdout);
        std::_Exit(1);  // the thread is stuck in its join
    }
    starts.join();
}

// A second board asking for a port another board's panel listens on is refused: it does not share it.
TEST_F(PanelServerStop, APortAnotherPanelHoldsIsInUse) {
    PanelServer first(live, PanelAddress{"127.0.0.1", 0});
    first.start();
    PanelServer second(live, PanelAddress{"127.0.0.1", first.port()});
    try {
        second.start();
        ADD_FAILURE() << "two panels listen on port " << first.port();
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("cannot listen on 127.0.0.1:" + std::to_string(first.port())),
                  std::string::npos) << e.what();
    }
}

// A page keeps its connection open between requests, as browsers do: a stop (Ctrl-C on the run)
// does not wait for it to go idle long enough (the library's 5 s) before it ends.
TEST_F(PanelServerStop, AConnectionKeptOpenDoesNotHoldIt) {
    PanelServer server(live, PanelAddress{"127.0.0.1", 0});
    server.start();
    httplib::Client page("127.0.0.1", server.port());
    page.set_keep_alive(true);
    ASSERT_TRUE(page.Get("/"));
    const auto from = std::chrono::steady_clock::now();
    server.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - from, 3s) << "the stop waited for the page's idle connection";
}

TEST(PanelCli, PortInUseIsAClearErrorAndOtherwiseTheRunEndsWhenToldTo) {
    // Hold a loopback port, then ask the panel for it.
    varnel::test::HeldPort held;
    ASSERT_TRUE(held.held());
    const std::string port = std::to_string(held.port());
    const std::string sim = std::string(VARNEL_OUT_DIR) + "/varnel-sim";
    // The three runs side by side: they share nothing but the held port, which only the first asks for.
    auto in_use = std::async(std::launch::async, [&] { return varnel::test::run_program({sim, "--panel", port, "--cycles", "1", firmware_elf()}); });
    auto bad_run = std::async(std::launch::async, [&] { return varnel::test::run_program({sim, "--panel", "127.0.0.1:http", firmware_elf()}); });
    // A bare --panel takes the default address; a free port ends after the cycles asked for.
    auto ok_run = std::async(std::launch::async, [&] {
        return varnel::test::run_program({sim, "--panel", "0", "--speed", "8", "--cycles", "2", firmware_elf()});
    });
    const auto r = in_use.get();
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("cannot listen on 127.0.0.1:" + port), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("distance"), std::string::npos);  // nothing ran
    held.release();

    const auto bad = bad_run.get();
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.out.find("the port must be a number"), std::string::npos) << bad.out;

    const auto ok = ok_run.get();
    EXPECT_EQ(ok.status, 0) << ok.out;
    EXPECT_NE(ok.out.find("panel: http://127.0.0.1:"), std::string::npos) << ok.out;
    EXPECT_NE(ok.out.find("distance:100 cm"), std::string::npos) << ok.out;
}

}  // namespace
}  // namespace varnel::sim::test
