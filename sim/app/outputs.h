// The files a run writes: opened before the run, written as it goes, every write checked, and
// closed whole however the run ends.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.h"
#include "world/pin_recorder.h"

namespace varnel::sim {

// An output that cannot be opened or written; what() is "PATH: cannot be written: REASON".
class OutputError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Refuses an output that is one of the inputs or another output (the same file by device and
// inode, however it is named), before anything is truncated.
void refuse_overlaps(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs);

class OutputFile {
public:
    explicit OutputFile(std::string path);  // creates or truncates it; throws OutputError
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Queues bytes; flush() hands them to the system. Both throw OutputError when it refuses them.
    void write(std::string_view bytes);
    void flush();
    void close();
    const std::string& path() const noexcept { return path_; }
    int fd() const noexcept { return fd_; }
    std::string& buffer() noexcept { return buffer_; }

private:
    [[noreturn]] void fail(int error);
    std::string path_;
    int fd_ = -1;
    std::string buffer_;
};

// The board's signals as a VCD file, written as the run goes.
class VcdOutput {
public:
    // Opens the file; the dump begins with start().
    VcdOutput(const std::string& path, Time unit);
    // Opens it and starts it with what `pins` has recorded; takes their changes from now on.
    VcdOutput(const std::string& path, PinRecorder& pins, Time unit = kNs);
    ~VcdOutput();
    // The header with the signals' names and initial levels; throws OutputError.
    void start(const std::vector<PinRecorder::Signal>& signals);
    bool started() const noexcept { return started_; }
    void change(const PinRecorder::Change& c) { VcdWriter::append_change(file_.buffer(), last_, c, unit_); }
    void flush() { file_.flush(); }
    // Ends the dump at `end` and closes the file.
    void close(Time end);
    const std::string& path() const noexcept { return file_.path(); }

private:
    OutputFile file_;
    PinRecorder* pins_ = nullptr;
    Time unit_;
    Time last_ = 0;
    bool started_ = false;
};

}  // namespace varnel::sim
