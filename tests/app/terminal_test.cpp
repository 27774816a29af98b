// --serial stdio on a terminal: raw for the run (typed text shows once, as the board's echo), and
// every terminal setting as it was afterwards, however the run ends: by itself, Ctrl-C, SIGTERM,
// Ctrl-backslash; one-scene and live runs; suspended with Ctrl-Z (cooked) and continued (raw again).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "live_process.h"
#include "temp_folder.h"

namespace varnel::sim {
namespace {

using namespace std::chrono_literals;

const std::string kSim = std::string(VARNEL_OUT_DIR) + "/varnel-sim";
const std::string kElf = std::string(VARNEL_OUT_DIR) + "/varnel.elf";

// A program run on a new pseudo-terminal, as a person runs it in a terminal window: a shell
// command (bash -c), or a program started directly, as a shell's `exec` would.
class OnTerminal {
public:
    explicit OnTerminal(const std::string& command) : OnTerminal(std::vector<std::string>{"/bin/bash", "-c", command}) {}
    explicit OnTerminal(const std::vector<std::string>& argv) {
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // Terminals are opened side by side: each master is closed on exec, and no other thread
        // forks between its opening and that, so no run holds another's terminal.
        // The terminal's modes are read before the program starts: read after, they could already be
        // the program's own.
        static std::mutex opening;
        std::unique_lock lock(opening);
        int slave = -1;
        if (openpty(&master_, &slave, nullptr, nullptr, nullptr) != 0) return;
        tcgetattr(master_, &initial_);
        pid_ = fork();
        if (pid_ != 0) {
            fcntl(master_, F_SETFD, FD_CLOEXEC);
            close(slave);
        }
        lock.unlock();
        if (pid_ == 0) {
            close(master_);
            if (login_tty(slave) != 0) _exit(127);
            const rlimit no_core{0, 0};
            setrlimit(RLIMIT_CORE, &no_core);  // Ctrl-backslash leaves no core file behind
            execv(args[0], args.data());
            _exit(127);
        }
    }
    ~OnTerminal() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) close(master_);
    }
    bool started() const { return pid_ > 0; }
    // The modes the terminal had before the program started.
    const termios& initial_modes() const { return initial_; }
    pid_t pid() const { return pid_; }
    void type(const std::string& keys) { ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size())); }
    termios modes() const {
        termios t{};
        tcgetattr(master_, &t);
        return t;
    }
    // Reads what the terminal shows until `met` holds or `limit` passes.
    bool wait_until(const std::function<bool()>& met, std::chrono::milliseconds limit = 20s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!met() && std::chrono::steady_clock::now() < end) read_some(100);
        return met();
    }
    // ... until `text` has shown `times` times.
    bool wait_for(const std::string& text, int times = 1) {
        return wait_until([&] { return count(text) >= times; });
    }
    // How often `text` has shown (from byte `from` on).
    int count(const std::string& text, std::size_t from = 0) const {
        int n = 0;
        for (auto at = out_.find(text, from); at != std::string::npos; at = out_.find(text, at + 1)) ++n;
        return n;
    }
    const std::string& shown() const { return out_; }
    // The wait status once it has ended (reading on meanwhile, so that it never waits for us), or -1.
    int wait_end() {
        const int status = varnel::test::wait_status(pid_, 20s, [this] { read_some(10); });
        if (status != -1) pid_ = -1;
        return status;
    }

private:
    void read_some(int ms) {
        pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return;
        char buf[4096];
        const ssize_t n = read(master_, buf, sizeof buf);
        if (n > 0) out_.append(buf, static_cast<std::size_t>(n));
        else std::this_thread::sleep_for(std::chrono::milliseconds(1));  // it has ended: the caller looks again
    }

    pid_t pid_ = -1;
    int master_ = -1;
    termios initial_{};
    std::string out_;
};

bool same_modes(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

bool raw(const termios& t) { return !(t.c_lflag & (ICANON | ECHO)) && !(t.c_iflag & ICRNL) && (t.c_lflag & ISIG); }

struct Ending {
    const char* name;
    std::string options;
    const char* end;  // keys typed, or "TERM" for a SIGTERM, "" to let it end by itself
    int status;       // exit status, or -N for death by signal N
};

void run_and_end(const Ending& c) {
    SCOPED_TRACE(c.name);
    const varnel::test::TempFolder folder("varnel-terminal");
    const std::string sock = folder.file("monitor.sock");
    std::vector<std::string> argv{kSim};
    std::istringstream words(c.options);
    for (std::string word; words >> word;) argv.push_back(word == "unix:MONITOR" ? "unix:" + sock : word);
    argv.push_back(kElf);
    OnTerminal t(argv);
    ASSERT_TRUE(t.started());
    const termios before = t.initial_modes();
    ASSERT_TRUE(t.wait_for("distance:")) << t.shown();
    const termios during = t.modes();
    EXPECT_TRUE(raw(during)) << "Ctrl-C keeps ending the run; no local echo, no line editing";
    // Typed once, shown once: by the board's echo, not by the terminal as well. The terminal's own
    // echo would show first, and the board reads and echoes typed bytes within a 10 ms slice, so
    // at most one report comes between the two: two reports after the first "hi" and no second.
    t.type("hi");
    ASSERT_TRUE(t.wait_for("hi")) << t.shown();
    const std::size_t first = t.shown().find("hi");
    EXPECT_TRUE(t.wait_until([&] { return t.count("hi") >= 2 || t.count("distance:", first) >= 2; })) << t.shown();
    EXPECT_EQ(t.count("hi"), 1) << t.shown();
    if (std::string(c.end) == "TERM") kill(t.pid(), SIGTERM);
    else if (*c.end) t.type(c.end);
    const int status = t.wait_end();
    ASSERT_NE(status, -1) << "the run did not end";
    const bool at_once = std::string(c.end) == "\x03\x03" && WIFSIGNALED(status) && WTERMSIG(status) == SIGINT;
    if (at_once) {
        // ended by the second SIGINT, as the case allows
    } else if (c.status >= 0) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.status) << status << "\n" << t.shown();
    } else {
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == -c.status) << status;
    }
    EXPECT_TRUE(same_modes(t.modes(), before)) << "the terminal was left changed";
}

// The runs are paced to the wall clock (here at 8 times real time), so the cases run side by side,
// each on a terminal of its own. The run that ends by itself needs some 1.6 s of virtual time for
// what the test looks at; its 4 s leave the test some 0.3 s of wall time to spare on a busy machine.
// MONITOR stands for a socket's path.
TEST(Terminal, RawForTheRunAndEverySettingRestoredHoweverItEnds) {
    const Ending cases[] = {
        {"ends by itself", "--serial stdio --speed 8 --seconds 4", "", 0},
        {"Ctrl-C", "--serial stdio --speed 8", "\x03", 130},
        {"Ctrl-C twice", "--serial stdio --speed 8", "\x03\x03", 130},  // the second may end it at once, as SIGINT does
        {"SIGTERM", "--serial stdio --speed 8", "TERM", 143},
        {"Ctrl-backslash", "--serial stdio --speed 8", "\x1c", -SIGQUIT},
        {"live, Ctrl-C", "--panel 0 --serial stdio --speed 8", "\x03", 130},
        {"monitor, SIGTERM", "--monitor unix:MONITOR --serial stdio --speed 8", "TERM", 143},
    };
    std::vector<std::thread> runs;
    for (const Ending& c : cases) runs.emplace_back(run_and_end, std::cref(c));
    for (std::thread& r : runs) r.join();
}

TEST(Terminal, CookedWhileSuspendedAndRawAgainInTheForeground) {
    // A shell with job control, as in a terminal window: Ctrl-Z suspends the run, fg continues it.
    // Paced at 8 times real time: the next report after fg comes within 62 ms.
    OnTerminal t("set -m; " + kSim + " --serial stdio --speed 8 " + kElf + "; echo suspended; stty -a; fg; echo ended $?");
    ASSERT_TRUE(t.started());
    const termios before = t.initial_modes();
    ASSERT_TRUE(t.wait_for("distance:")) << t.shown();
    EXPECT_TRUE(raw(t.modes()));
    t.type("\x1a");
    ASSERT_TRUE(t.wait_for("suspended")) << t.shown();
    ASSERT_TRUE(t.wait_for("extproc")) << t.shown();  // the last of what stty shows
    EXPECT_NE(t.shown().find(" icanon "), std::string::npos) << t.shown();
    EXPECT_NE(t.shown().find(" echo "), std::string::npos) << t.shown();
    const int reports = t.count("distance:");
    ASSERT_TRUE(t.wait_for("distance:", reports + 1)) << "it runs again";
    EXPECT_TRUE(raw(t.modes()));
    t.type("\x03");
    ASSERT_TRUE(t.wait_for("ended 130")) << t.shown();
    EXPECT_TRUE(same_modes(t.modes(), before));
}

}  // namespace
}  // namespace varnel::sim
