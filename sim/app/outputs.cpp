/*
 * Checks that no output is the same regular file as an input or another output, then writes each
 * output through a buffered descriptor that throws OutputError when an open, write or close fails.
 * VcdOutput streams a PinRecorder's signals. Its constructor writes the header and the changes
 * recorded so far, flushes them, and then subscribes to later changes; its destructor
 * unsubscribes. Callers flush between slices and call close(end), which appends the end of the
 * dump before closing.
 */
#include "app/outputs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "world/pin_recorder.h"

namespace varnel::sim {

namespace {

// A path that stat() cannot read counts as no overlap. So does a file that is not regular, such as
// a terminal, so two outputs naming the same device pass.
bool same_regular_file(const std::string& a, const std::string& b) {
    struct stat sa{}, sb{};
    if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
    return S_ISREG(sa.st_mode) && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

void refuse_overlaps(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs) {
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        for (const std::string& in : inputs)
            if (same_regular_file(outputs[i], in))
                throw OutputError(outputs[i] + ": is an input of the run (" + in + "); refusing to overwrite it");
        for (std::size_t j = 0; j < i; ++j)
            if (same_regular_file(outputs[i], outputs[j]))
                throw OutputError(outputs[i] + ": is given as two outputs");
    }
}

OutputFile::OutputFile(std::string path) : path_(std::move(path)) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) fail(errno);
}

OutputFile::~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
}

void OutputFile::fail(int error) {
    throw OutputError(path_ + ": cannot be written: " + std::strerror(error));
}

void OutputFile::write(std::string_view bytes) {
    buffer_.append(bytes);
    // Bytes only queue until 64 KiB gather; a smaller write reaches the file at the next flush()
    // or close().
    if (buffer_.size() >= 64 * 1024) flush();
}

void OutputFile::flush() {
    std::size_t done = 0;
    while (done < buffer_.size()) {
        const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Cleared before throwing, so a later close() does not retry the bytes that failed.
            buffer_.clear();
            fail(errno);
        }
        if (n == 0) fail(EIO);
        done += static_cast<std::size_t>(n);
    }
    buffer_.clear();
}

void OutputFile::close() {
    if (fd_ < 0) return;
    flush();
    const int fd = fd_;
    // The descriptor is marked closed before ::close, so the destructor never closes it twice,
    // even when fail() throws.
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) fail(errno);
}

VcdOutput::VcdOutput(const std::string& path, Time unit) : file_(path), unit_(unit) {}

VcdOutput::VcdOutput(const std::string& path, PinRecorder& pins, Time unit) : file_(path), pins_(&pins), unit_(unit) {
    start(pins.signals());
    for (const auto& c : pins.changes()) change(c);
    file_.flush();
    pins.on_change([this](const PinRecorder::Change& c) { change(c); }, false);
}

VcdOutput::~VcdOutput() {
    if (pins_) pins_->on_change(nullptr, false);
}

void VcdOutput::start(const std::vector<PinRecorder::Signal>& signals) {
    file_.buffer() = VcdWriter::header(signals, unit_);
    started_ = true;
    file_.flush();  // a file that cannot take the header fails now, before the run
}

void VcdOutput::close(Time end) {
    if (started_) VcdWriter::append_end(file_.buffer(), last_, end, unit_);
    file_.close();
}

}  // namespace varnel::sim
