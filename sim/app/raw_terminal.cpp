#include "app/raw_terminal.h"

#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "app/signals.h"

namespace varnel::sim {

namespace {

// Plain data only: the signal handlers read it.
termios g_saved{};
termios g_raw_modes{};
volatile sig_atomic_t g_wanted = 0;  // a RawTerminal is active
volatile sig_atomic_t g_raw = 0;     // the terminal is in raw mode now

// Signals whose default action ends the program at once: the terminal is put back first. SIGINT,
// SIGTERM, SIGHUP and SIGPIPE end the run the ordinary way (signals.h), which restores it too.
constexpr int kFatal[] = {SIGQUIT, SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL};
struct sigaction g_old_fatal[sizeof kFatal / sizeof kFatal[0]]{};
struct sigaction g_old_tstp{}, g_old_cont{};

bool foreground() { return tcgetpgrp(STDIN_FILENO) == getpgrp(); }

void make_raw() noexcept {
    if (g_wanted && !g_raw && foreground() && tcsetattr(STDIN_FILENO, TCSANOW, &g_raw_modes) == 0) g_raw = 1;
}

extern "C" void restore_and_die(int sig) {
    const int saved = errno;
    restore_terminal();
    ::signal(sig, SIG_DFL);
    ::raise(sig);  // delivered as the handler returns: the program ends as by the signal
    errno = saved;
}

extern "C" void on_continue(int) {
    const int saved = errno;
    make_raw();
    errno = saved;
}

// Ctrl-Z: the shell gets its terminal back while the run is suspended.
extern "C" void on_suspend(int) {
    const int saved = errno;
    restore_terminal();
    ::signal(SIGTSTP, SIG_DFL);
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGTSTP);
    pthread_sigmask(SIG_UNBLOCK, &s, nullptr);
    ::raise(SIGTSTP);  // stops here until continued
    struct sigaction sa{};
    sa.sa_handler = on_suspend;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTSTP, &sa, nullptr);
    make_raw();
    errno = saved;
}

void catch_signal(int sig, void (*handler)(int), struct sigaction* old) {
    struct sigaction sa{};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(sig, &sa, old);
}

}  // namespace

void restore_terminal() noexcept {
    if (!g_raw) return;
    // From the background too (continued there after SIGSTOP): with SIGTTOU blocked the change is
    // made instead of stopping the program. TCSANOW: output nobody reads must not hold it up.
    sigset_t ttou, old;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    pthread_sigmask(SIG_BLOCK, &ttou, &old);
    tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    g_raw = 0;
}

RawTerminal::RawTerminal(bool enable) {
    if (!enable || g_wanted || !isatty(STDIN_FILENO) || !foreground() || tcgetattr(STDIN_FILENO, &g_saved) != 0)
        return;
    g_raw_modes = g_saved;
    g_raw_modes.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL | IEXTEN);  // ISIG stays
    g_raw_modes.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | IXON | ISTRIP);
    g_raw_modes.c_cc[VMIN] = 1;
    g_raw_modes.c_cc[VTIME] = 0;
    for (std::size_t i = 0; i < sizeof kFatal / sizeof kFatal[0]; ++i) catch_signal(kFatal[i], restore_and_die, &g_old_fatal[i]);
    catch_signal(SIGTSTP, on_suspend, &g_old_tstp);
    catch_signal(SIGCONT, on_continue, &g_old_cont);
    static bool registered = false;
    if (!registered) {
        registered = true;
        std::atexit([] { restore_terminal(); });  // exit() from anywhere
        before_abrupt_end(restore_terminal);      // a second Ctrl-C
    }
    g_wanted = 1;
    make_raw();
    active_ = g_raw;
    if (!active_) release();
}

RawTerminal::~RawTerminal() {
    if (active_) release();
}

void RawTerminal::release() {
    g_wanted = 0;
    restore_terminal();
    for (std::size_t i = 0; i < sizeof kFatal / sizeof kFatal[0]; ++i) sigaction(kFatal[i], &g_old_fatal[i], nullptr);
    sigaction(SIGTSTP, &g_old_tstp, nullptr);
    sigaction(SIGCONT, &g_old_cont, nullptr);
}

}  // namespace varnel::sim
