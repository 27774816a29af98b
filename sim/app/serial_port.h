// Where the board's serial line meets the host: standard input and output, a pseudo-terminal, or a
// file. Like a USB-serial adapter, the port never stops the board: output that nobody takes is kept
// up to kOutputBuffer bytes and then dropped (counted, and said once on stderr), and input is read
// only as fast as the line can carry it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace varnel::sim {

class OutputFile;

class SerialPort {
public:
    static constexpr std::size_t kOutputBuffer = 64 * 1024;

    explicit SerialPort(const std::string& where);  // throws std::runtime_error
    ~SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // A person may be typing: the run is paced to the wall clock.
    bool interactive() const noexcept { return interactive_; }
    // Hands bytes to the host as far as it takes them now; throws OutputError when a file refuses them.
    void write(std::string_view bytes);
    // Up to `max` bytes that have arrived, without waiting.
    std::string read(std::size_t max);
    // At the end of the run: writes what a file output still holds; says how much was dropped.
    void finish();
    std::uint64_t dropped() const noexcept { return dropped_; }
    // The file the output goes to, empty for stdio and pty.
    const std::string& file() const noexcept { return file_path_; }

private:
    void drain();

    int in_ = -1;
    int out_ = -1;          // a descriptor of our own, non-blocking
    bool own_in_ = false;   // close in_ at the end
    bool own_out_ = false;
    bool interactive_ = false;
    bool in_closed_ = false;
    std::unique_ptr<OutputFile> file_;
    std::string file_path_;
    std::string pending_;
    std::uint64_t dropped_ = 0;
};

}  // namespace varnel::sim
