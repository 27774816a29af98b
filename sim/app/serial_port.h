// Where the board's serial line goes: standard input/output, a pseudo-terminal, or a file.
#pragma once

#include <string>

namespace varnel::sim {

class SerialPort {
public:
    // "stdio", "pty" (prints "serial: /dev/pts/N" on stderr) or a file name; throws if it cannot be opened.
    explicit SerialPort(const std::string& where);
    // A person may be typing: the run is paced to the wall clock.
    bool interactive() const { return interactive_; }
    void write(const std::string& bytes);
    // What arrived since the last call (nothing for a file).
    std::string read();

private:
    int in_ = -1;
    int out_ = -1;
    bool interactive_ = false;
    bool closed_ = false;
};

}  // namespace varnel::sim
