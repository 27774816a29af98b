// The monitor console: the control vocabulary as lines of text ("distance 42", "press KEY1 0.3",
// "type hello\r", "fault disconnect 2", "reset", "pause", "time", "help"), each answered with one line.
// On the terminal (standard input, with readline's line editing and history) or on a Unix socket,
// where any number of programs may connect one after another or together.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace varnel::sim {

class LiveBoard;

class MonitorConsole {
public:
    // `where`: "stdio", or "unix:PATH".
    MonitorConsole(LiveBoard& live, std::string where);
    ~MonitorConsole();
    MonitorConsole(const MonitorConsole&) = delete;
    MonitorConsole& operator=(const MonitorConsole&) = delete;

    // Opens the terminal or the socket and serves on a thread of its own; throws std::runtime_error.
    void start();
    void stop();
    bool on_terminal() const noexcept { return where_ == "stdio"; }
    // Text (the board's serial output) shown above the prompt, whole lines at a time; any thread.
    void show(std::string_view text);
    // The answer to one line, as the console prints it.
    std::string answer(const std::string& line);

private:
    void serve_terminal();
    void serve_socket();
    void serve_client(int fd);
    void flush_shown();
    // Whether `fd` became readable within `ms` (-1: however long), false as soon as stop() is called.
    bool wait_readable(int fd, int ms) const;

    LiveBoard& live_;
    std::string where_;
    std::string path_;
    int listen_fd_ = -1;
    std::atomic<bool> stop_{false};
    int stopping_[2] = {-1, -1};  // a pipe that stop() writes to, waking every wait
    std::thread thread_;
    struct Client {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<Client> clients_;
    std::mutex shown_mutex_;
    std::string shown_;    // complete lines waiting to be printed
    std::string partial_;  // the line being received
};

}  // namespace varnel::sim
