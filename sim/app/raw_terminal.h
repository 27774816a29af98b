// The terminal the serial line is typed on (--serial stdio on a terminal), in raw mode for the run:
// each key goes to the board as it is typed and shows once, by the board's echo (no local echo, no
// line editing; Enter sends CR, as serial terminal programs send it; Ctrl-S and Ctrl-Q are bytes).
// Ctrl-C, Ctrl-Z and Ctrl-backslash keep their meaning: they end or suspend the run (SIGINT, SIGTSTP,
// SIGQUIT). The settings come back however the run ends: at its end, at exit(), on a second Ctrl-C
// that ends it at once, on SIGQUIT or a crash, and while it is suspended (raw again when it
// continues in the foreground).
#pragma once

namespace varnel::sim {

class RawTerminal {
public:
    // Does nothing unless `enable`, standard input is a terminal and this program is in its
    // foreground (a background job leaves the terminal to the shell).
    explicit RawTerminal(bool enable);
    ~RawTerminal();
    RawTerminal(const RawTerminal&) = delete;
    RawTerminal& operator=(const RawTerminal&) = delete;
    bool active() const noexcept { return active_; }

private:
    static void release();
    bool active_ = false;
};

// Puts the terminal back as it was, if a RawTerminal changed it; async-signal-safe.
void restore_terminal() noexcept;

}  // namespace varnel::sim
