/*
 * Turns lines of text into control requests for the live board and answers each with one line. It
 * serves either standard input, through readline's callback interface when that is a terminal, or
 * a Unix socket with one thread per client. start() launches the serving thread. stop() sets the
 * flag, writes a byte into the pipe so every poll returns, then joins the serving thread and all
 * client threads. Board output reaches the terminal through show(), which queues whole lines under
 * a mutex, and flush_shown(), which the terminal loop calls before each wait.
 */
#include "monitor/monitor_console.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <readline/history.h>
#include <readline/readline.h>

#include <nlohmann/json.hpp>

#include "board/control.h"
#include "board/live.h"

namespace varnel::sim {

namespace {

constexpr int kPollMs = 100;  // how often the terminal's console shows the board's lines
constexpr std::size_t kMaxLine = 64 * 1024;  // a longer line is refused and the client dropped
// Once this many live socket clients are connected, each new connection gets one error line and is
// closed.
constexpr std::size_t kMaxClients = 16;
constexpr const char* kPrompt = "varnel> ";

// readline's callback interface takes a plain function: the one console on the terminal.
MonitorConsole* g_terminal_console = nullptr;

// Sends the whole string, retrying after partial sends and EINTR. MSG_NOSIGNAL makes a closed peer
// give an error instead of SIGPIPE. Any other error or a zero-byte send returns false.
bool write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

// Accepts only "stdio" or "unix:" followed by at least one character: "unix:/tmp/m" gives path_
// "/tmp/m", while a bare "unix:" (size 5) throws.
MonitorConsole::MonitorConsole(LiveBoard& live, std::string where) : live_(live), where_(std::move(where)) {
    if (where_ != "stdio") {
        if (where_.rfind("unix:", 0) != 0 || where_.size() == 5)
            throw std::runtime_error("--monitor " + where_ + ": must be stdio or unix:PATH");
        path_ = where_.substr(5);
    }
    // The pipe is nonblocking, so a stop() that finds it full fails its write instead of blocking.
    if (::pipe2(stopping_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
}

MonitorConsole::~MonitorConsole() {
    stop();
    ::close(stopping_[0]);
    ::close(stopping_[1]);
}

bool MonitorConsole::wait_readable(int fd, int ms) const {
    pollfd p[2] = {{fd, POLLIN, 0}, {stopping_[0], POLLIN, 0}};
    // Gives false when the stop pipe holds anything, even if fd is readable too; a timeout or a
    // poll error also gives false.
    return ::poll(p, 2, ms) > 0 && p[1].revents == 0 && p[0].revents != 0;
}

// Strips trailing CR/LF, and a blank line gets an empty answer, which callers do not print. help,
// quit and exit are compared with everything from the first non-blank character on, so "help "
// with a trailing space goes to the parser instead.
std::string MonitorConsole::answer(const std::string& raw) {
    std::string line = raw;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) return "";
    const std::string first = line.substr(line.find_first_not_of(" \t"));
    if (first == "help") return monitor_help();
    if (first == "quit" || first == "exit") {
        live_.stop();
        return "bye";
    }
    nlohmann::json message;
    try {
        // A line the parser rejects becomes an error answer and never reaches the board.
        message = monitor_line_to_message(line);
    } catch (const ControlError& e) {
        return std::string("error: ") + e.what();
    }
    const nlohmann::json reply = live_.request(message);
    if (reply.contains("error")) return "error: " + reply["error"].get<std::string>();
    char text[64];
    const double t = reply.value("t", 0.0);
    // A time query prints only the board time, 1.5 giving "1.500000 s"; any other request gives
    // "ok at 1.500000 s". A reply without t shows 0.
    if (message.contains("time")) std::snprintf(text, sizeof text, "%.6f s", t);
    else std::snprintf(text, sizeof text, "ok at %.6f s", t);
    return text;
}

void MonitorConsole::start() {
    if (on_terminal()) {
        thread_ = std::thread([this] { serve_terminal(); });
        return;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path needs room for a terminating zero; addr was zero-filled, so the copy need not add
    // one.
    if (path_.size() >= sizeof addr.sun_path) throw std::runtime_error("--monitor " + where_ + ": the path is too long");
    path_.copy(addr.sun_path, path_.size());
    // A socket left by an earlier run is replaced; any other file is left alone.
    struct stat st{};
    // lstat examines the path itself, so a symbolic link, even one pointing at a socket, is
    // refused.
    if (::lstat(path_.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) throw std::runtime_error("--monitor " + where_ + ": the path exists and is not a socket");
        ::unlink(path_.c_str());
    }
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const mode_t old = ::umask(0077);  // only this user may drive the board
    const bool ok = listen_fd_ >= 0 && ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                    ::listen(listen_fd_, 4) == 0;
    ::umask(old);
    if (!ok) {
        // errno is saved before close() can overwrite it.
        const std::string why = std::strerror(errno);
        if (listen_fd_ >= 0) ::close(listen_fd_);
        listen_fd_ = -1;
        throw std::runtime_error("--monitor " + where_ + ": cannot listen (" + why + ")");
    }
    thread_ = std::thread([this] { serve_socket(); });
}

// A second call finds no joinable thread, an empty client list and listen_fd_ at -1, so it only
// writes another byte.
void MonitorConsole::stop() {
    stop_ = true;
    // Every wait sees the byte at once (none reads it): the threads end now, not at their next look.
    [[maybe_unused]] const ssize_t n = ::write(stopping_[1], "", 1);
    if (thread_.joinable()) thread_.join();
    // Client threads are joined whether finished or not; the pipe byte wakes any waiting in poll.
    for (auto& c : clients_) c.thread.join();
    clients_.clear();
    // The socket file is removed only when this object was listening.
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        listen_fd_ = -1;
        ::unlink(path_.c_str());
    }
}

// Keeps everything up to the last newline as shown lines: "a\nb" queues "a\n" and keeps "b" for
// the next call.
void MonitorConsole::show(std::string_view text) {
    std::lock_guard lock(shown_mutex_);
    partial_.append(text);
    const auto end = partial_.rfind('\n');
    if (end == std::string::npos) {
        // A partial line longer than kMaxLine with no newline is dropped.
        if (partial_.size() > kMaxLine) partial_.clear();
        return;
    }
    // While shown_ already holds kMaxLine bytes or more, new complete lines are discarded,
    // bounding memory when nothing flushes.
    if (shown_.size() < kMaxLine) shown_.append(partial_, 0, end + 1);
    partial_.erase(0, end + 1);
}

void MonitorConsole::flush_shown() {
    std::string text;
    {
        std::lock_guard lock(shown_mutex_);
        // Swapping empties shown_ under the lock, so printing happens outside it and show()
        // callers never wait on stdout.
        text.swap(shown_);
    }
    if (text.empty()) return;
    // The board's lines end in CR LF; on the terminal they go above the line being edited.
    std::string clean;
    for (char c : text)
        if (c != '\r') clean.push_back(c);
    const bool editing = isatty(STDIN_FILENO);
    // Erases the prompt and edited text, prints above them, then rl_on_new_line and rl_redisplay
    // draw them again.
    if (editing) rl_clear_visible_line();
    std::fwrite(clean.data(), 1, clean.size(), stdout);
    std::fflush(stdout);
    if (editing) {
        rl_on_new_line();
        rl_redisplay();
    }
}

void MonitorConsole::serve_terminal() {
    const bool editing = isatty(STDIN_FILENO);
    std::string pending;  // without a terminal: the line read so far
    if (editing) {
        g_terminal_console = this;
        stifle_history(1000);  // a console left open for days keeps the last lines only
        // rl_callback_read_char runs this handler on this thread with each complete line, which
        // readline allocates and the handler frees.
        rl_callback_handler_install(kPrompt, [](char* line) {
            MonitorConsole* self = g_terminal_console;
            if (!line) {  // Ctrl-D: the run ends
                std::fputs("\n", stdout);
                self->live_.stop();
                // The loop below sees the flag once this callback returns.
                self->stop_ = true;
                return;
            }
            if (*line) add_history(line);
            const std::string a = self->answer(line);
            std::free(line);
            if (!a.empty()) std::printf("%s\n", a.c_str());
        });
    }
    while (!stop_) {
        flush_shown();
        // A timeout loops back, so board output still appears every kPollMs with no keystrokes.
        if (!wait_readable(STDIN_FILENO, kPollMs)) continue;
        if (editing) {
            rl_callback_read_char();
            continue;
        }
        char buf[4096];
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {  // end of input: the run ends
            live_.stop();
            break;
        }
        pending.append(buf, static_cast<std::size_t>(n));
        // Answers complete lines in order: "time\nreset\npa" answers two and keeps "pa".
        for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
            const std::string a = answer(pending.substr(0, nl));
            pending.erase(0, nl + 1);
            if (!a.empty()) std::printf("%s\n", a.c_str());
            std::fflush(stdout);
        }
        // A line growing past kMaxLine without a newline is dropped unanswered.
        if (pending.size() > kMaxLine) pending.clear();
    }
    // Prints board output queued after the final wait.
    flush_shown();
    if (editing) {
        rl_callback_handler_remove();
        g_terminal_console = nullptr;
    }
}

void MonitorConsole::serve_socket() {
    while (!stop_) {
        // Waits with no timeout: only a connection or the stop pipe wakes it.
        if (!wait_readable(listen_fd_, -1)) continue;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Finished clients are joined and removed before counting, so only live ones count against
        // kMaxClients.
        std::erase_if(clients_, [](Client& c) {
            if (!c.done->load()) return false;
            c.thread.join();
            return true;
        });
        if (clients_.size() >= kMaxClients) {
            write_all(fd, "error: too many monitor clients\n");
            ::close(fd);
            continue;
        }
        // The flag is shared, so the client thread can mark itself finished while serve_socket
        // still owns its thread object.
        auto done = std::make_shared<std::atomic<bool>>(false);
        clients_.push_back(Client{std::thread([this, fd, done] {
                                      serve_client(fd);
                                      *done = true;
                                  }),
                                  done});
    }
}

void MonitorConsole::serve_client(int fd) {
    std::string pending;
    bool open = true;
    while (open && !stop_) {
        if (!wait_readable(fd, -1)) continue;
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
        // Stops answering once a write fails.
        for (auto nl = pending.find('\n'); open && nl != std::string::npos; nl = pending.find('\n')) {
            std::string a = answer(pending.substr(0, nl));
            pending.erase(0, nl + 1);
            if (!a.empty()) open = write_all(fd, a + "\n");
        }
        // Only the unanswered remainder counts: a client sending 64 KiB without a newline gets an
        // error and is disconnected.
        if (pending.size() > kMaxLine) {
            write_all(fd, "error: line too long\n");
            break;
        }
    }
    ::close(fd);
}

}  // namespace varnel::sim
