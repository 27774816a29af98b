// Runs a program from a test and collects what it prints. Programs are started directly, never
// through a shell: on the machines the suite runs on a process start costs some milliseconds.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace varnel::test {

struct CommandResult {
    int status;       // exit status, -1 if it could not be started
    std::string out;  // standard output and (unless RunOptions leaves it to the test) standard error
};

// How run_program starts the program: with NAME=VALUE entries added to the environment, standard
// input opened from a file or a descriptor of the test's (its file description shared; inherited
// when neither is given), standard error with standard output, into a file of its own or left to
// the test's, and ended with SIGKILL after `limit` (never when zero), as timeout(1) would. With
// `enough`, the test stops reading (its end of the pipe closed, as a reader such as head(1) that
// goes away) once `enough` holds for what was read, and then waits for the program's end.
struct RunOptions {
    std::vector<std::string> env;
    std::string input;
    int input_fd = -1;
    bool stderr_too = true;
    std::string stderr_file;  // when not stderr_too
    std::chrono::milliseconds limit{0};
    std::function<bool(const std::string& out)> enough;
};

// Only a time limit.
inline RunOptions within(std::chrono::milliseconds limit) {
    RunOptions o;
    o.limit = limit;
    return o;
}

// Runs argv[0] (looked up on PATH) with these arguments, without a shell in between (nor a
// timeout process: the limit is kept here).
inline CommandResult run_program(const std::vector<std::string>& argv, const RunOptions& options = {}) {
    CommandResult r{-1, {}};
    int fds[2];
    if (argv.empty() || pipe2(fds, O_CLOEXEC) != 0) return r;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!options.input.empty()) posix_spawn_file_actions_addopen(&actions, 0, options.input.c_str(), O_RDONLY, 0);
    if (options.input_fd >= 0) posix_spawn_file_actions_adddup2(&actions, options.input_fd, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    if (options.stderr_too) posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    else if (!options.stderr_file.empty())
        posix_spawn_file_actions_addopen(&actions, 2, options.stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> env;
    for (const std::string& e : options.env) env.push_back(const_cast<char*>(e.c_str()));
    for (char** e = environ; *e; ++e) {  // the test's own, less those given a value here
        const std::string_view entry(*e);
        const auto same_name = [&](const std::string& added) {
            const std::size_t n = added.find('=') + 1;
            return entry.substr(0, n) == std::string_view(added).substr(0, n);
        };
        if (std::none_of(options.env.begin(), options.env.end(), same_name)) env.push_back(*e);
    }
    env.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        r.out = argv[0] + ": cannot be started";
        return r;
    }
    const auto end = std::chrono::steady_clock::now() + options.limit;
    bool killed = false;
    char buf[4096];
    for (;;) {
        if (options.limit.count() > 0) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                kill(pid, SIGKILL);
                killed = true;
                break;
            }
            pollfd p{fds[0], POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;  // time to look again
        }
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n > 0) r.out.append(buf, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR) break;
        if (options.enough && options.enough(r.out)) break;
    }
    close(fds[0]);  // a program still writing now finds no reader
    int status = 0;
    pid_t got;
    while ((got = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (got == pid) r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (killed) r.out += "\n[" + argv[0] + ": ended after " + std::to_string(options.limit.count()) + " ms]";
    return r;
}

}  // namespace varnel::test
