// varnel-sim started from a test as a separate process (standard input and output on /dev/null,
// standard error read by the test), for live runs that the test drives over their ports.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace varnel::test {

// The wait status of `pid` once it has ended, -1 if it has not within `limit`; `meanwhile` runs
// between looks (reading its output, so that it never waits for the test).
inline int wait_status(pid_t pid, std::chrono::seconds limit, const std::function<void()>& meanwhile) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return status;
        meanwhile();
    }
    return -1;
}

// The live board's virtual time as its panel tells it ({"time": true}), -1 without an answer.
inline double virtual_time(httplib::Client& panel) {
    auto r = panel.Post("/control", R"({"time": true})", "application/json");
    return r ? nlohmann::json::parse(r->body).value("t", -1.0) : -1.0;
}

class SimProcess {
public:
    explicit SimProcess(const std::vector<std::string>& args) {
        const std::string sim = std::string(VARNEL_OUT_DIR) + "/varnel-sim";
        std::vector<char*> argv{const_cast<char*>(sim.c_str())};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        int err[2];
        if (pipe2(err, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&files, err[1], STDERR_FILENO);
        if (posix_spawn(&pid_, sim.c_str(), &files, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&files);
        ::close(err[1]);
        err_ = err[0];
        fcntl(err_, F_SETFL, O_NONBLOCK);
    }
    ~SimProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (err_ >= 0) ::close(err_);
    }
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    pid_t pid() const { return pid_; }
    // The first number that `pattern`'s group 1 matches in what it has said on stderr (waiting up
    // to 20 s for it), or -1.
    int find(const std::string& pattern) {
        const std::regex re(pattern);
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            std::smatch m;
            if (std::regex_search(said_, m, re)) return std::stoi(m[1]);
            if (std::chrono::steady_clock::now() > limit || !read_some()) return -1;
        }
    }
    const std::string& said() {
        while (read_some(0)) {
        }
        return said_;
    }
    // Sends `signal` (if not 0) and returns the wait status, -1 if it does not end within 20 s.
    int end(int signal) {
        if (signal) kill(pid_, signal);
        const int status = wait_status(pid_, std::chrono::seconds(20), [this] { read_some(10); });
        if (status != -1) pid_ = -1;
        return status;
    }

private:
    // Reads what has come, waiting up to `wait_ms` for it (and no longer once it comes).
    bool read_some(int wait_ms = 50) {
        pollfd p{err_, POLLIN, 0};
        if (wait_ms > 0 && ::poll(&p, 1, wait_ms) == 0) return true;  // nothing yet
        char buf[4096];
        const ssize_t n = ::read(err_, buf, sizeof buf);
        if (n > 0) {
            said_.append(buf, static_cast<std::size_t>(n));
            return true;
        }
        if (n == 0) {  // it has closed stderr: ended, or about to be
            if (wait_ms > 0) usleep(1000);
            return false;
        }
        return wait_ms > 0;
    }

    pid_t pid_ = -1;
    int err_ = -1;
    std::string said_;
};

}  // namespace varnel::test
