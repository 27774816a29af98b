// A live board on the real image with the panel served on a free loopback port, and a client that
// reads its event stream.
#pragma once

#include <httplib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "board/live.h"
#include "panel/panel_server.h"

namespace varnel::sim::test {

inline std::string firmware_elf() { return std::string(VARNEL_OUT_DIR) + "/varnel.elf"; }

// The board, its panel server and the thread that runs it; stopped when it goes.
class LivePanel {
public:
    LivePanel() = default;
    LivePanel(const LivePanel&) = delete;
    LivePanel& operator=(const LivePanel&) = delete;
    ~LivePanel() { stop(); }

    void start(bool fast = true, std::optional<double> distance = 100.0) {
        LiveOptions o;
        o.board.elf = firmware_elf();
        o.board.distance_cm = distance;
        o.fast = fast;
        live = std::make_unique<LiveBoard>(o);
        server = std::make_unique<PanelServer>(*live, PanelAddress{"127.0.0.1", 0});
        server->start();
        runner = std::thread([this] { status = live->run(); });
    }
    void stop() {
        if (!live || !runner.joinable()) return;
        live->stop();
        runner.join();
        server->stop();
    }

    std::unique_ptr<httplib::Client> client() const {
        auto c = std::make_unique<httplib::Client>("127.0.0.1", server->port());
        c->set_read_timeout(10, 0);
        return c;
    }
    nlohmann::json post(const std::string& body) const {
        auto r = client()->Post("/control", body, "application/json");
        if (!r) return {{"error", "no answer"}};
        return nlohmann::json::parse(r->body);
    }
    // Reads the event stream until `done` says so for the events so far, or `limit` of wall time;
    // `then` runs once the stream is open (so that it sees everything `then` causes).
    std::vector<nlohmann::json> events_until(const std::function<bool(const std::vector<nlohmann::json>&)>& done,
                                             std::chrono::seconds limit = std::chrono::seconds(20),
                                             const std::function<void()>& then = {}) const {
        std::vector<nlohmann::json> got;
        bool open = false;
        std::string buffer;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        client()->Get("/events", [&](const char* data, std::size_t n) {
            buffer.append(data, n);
            for (auto end = buffer.find("\n\n"); end != std::string::npos; end = buffer.find("\n\n")) {
                const std::string block = buffer.substr(0, end);
                buffer.erase(0, end + 2);
                if (block.rfind("data: ", 0) == 0) got.push_back(nlohmann::json::parse(block.substr(6)));
            }
            if (!open && then) then();
            open = true;
            return !done(got) && std::chrono::steady_clock::now() < deadline;
        });
        return got;
    }

    std::unique_ptr<LiveBoard> live;
    std::unique_ptr<PanelServer> server;
    std::thread runner;
    int status = -1;
};

// A test with one such board (started by the test), stopped after the test.
class PanelTest : public ::testing::Test, protected LivePanel {
protected:
    void TearDown() override { stop(); }
};

// The first event in `events` that has `key` and satisfies `match`, or null.
inline const nlohmann::json* find_event(const std::vector<nlohmann::json>& events, const std::string& key,
                                        const std::function<bool(const nlohmann::json&)>& match = {}) {
    for (const auto& e : events)
        if (e.contains(key) && (!match || match(e))) return &e;
    return nullptr;
}

// True when the events show `pin` at `level`: a change, or a state taken since (a stream opened after
// the change sees only the state).
inline bool shows_pin(const std::vector<nlohmann::json>& events, const std::string& pin, int level) {
    for (const auto& e : events) {
        if (e.contains("pin") && e["pin"] == pin && e["level"] == level) return true;
        if (e.contains("state") && e["state"]["pins"][pin] == level) return true;
    }
    return false;
}

}  // namespace varnel::sim::test
