// The live panel: serves the page (built into the program), the board's events as Server-Sent
// Events at /events, control messages by POST at /control, the session's VCD at /vcd.
#pragma once

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace varnel::sim {

class LiveBoard;

struct PanelAddress {
    std::string host = "127.0.0.1";  // loopback unless told otherwise
    int port = 8080;
};

// "[HOST:]PORT" (a bare port listens on loopback); throws std::invalid_argument naming the problem.
PanelAddress parse_panel_address(const std::string& text);

class PanelServer {
public:
    static constexpr std::size_t kMaxStreams = 48;    // event streams open at once; more get 503
    static constexpr std::size_t kStreamQueue = 4096; // events queued for one stream before it misses some

    PanelServer(LiveBoard& live, PanelAddress address);
    ~PanelServer();
    PanelServer(const PanelServer&) = delete;
    PanelServer& operator=(const PanelServer&) = delete;

    // Binds the port and serves on threads of its own; throws std::runtime_error when it cannot listen.
    void start();
    void stop();
    int port() const noexcept { return port_; }
    std::string url() const;

private:
    void routes();

    LiveBoard& live_;
    PanelAddress address_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    std::atomic<bool> listened_{false};  // the listening thread is done
    int port_ = 0;
    int listen_fd_ = -1;
};

}  // namespace varnel::sim
