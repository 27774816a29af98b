#include "app/signals.h"

#include <signal.h>

#include <csignal>

namespace varnel::sim {

namespace {

volatile std::sig_atomic_t caught = 0;
void (*volatile abrupt_hook)() noexcept = nullptr;

void on_end_signal(int signal) {
    if (signal == SIGPIPE) {
        // Every later write to the closed pipe raises it again: it only ever asks for the end.
        if (!caught) caught = signal;
        return;
    }
    if (caught && caught != SIGPIPE) {
        // A second request: leave as the default action would, outputs or not.
        if (abrupt_hook) abrupt_hook();
        ::signal(signal, SIG_DFL);
        ::raise(signal);
        return;
    }
    if (!caught) caught = signal;
}

constexpr int kEndSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

}  // namespace

void catch_end_signals() {
    struct sigaction sa{};
    sa.sa_handler = on_end_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int s : kEndSignals) sigaction(s, &sa, nullptr);
}

void before_abrupt_end(void (*hook)() noexcept) { abrupt_hook = hook; }

int end_signal() { return caught; }

void end_by(int signal) {
    if (!caught) caught = signal;
}

std::string signal_name(int signal) {
    switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    case SIGPIPE: return "SIGPIPE";
    default: return "signal " + std::to_string(signal);
    }
}

}  // namespace varnel::sim
