#include "app/parallel_runs.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/signals.h"

namespace varnel::sim {

namespace {

// On the pipe from a child: frames of a kind byte, a 4-byte little-endian length and the bytes.
constexpr char kSerial = 'S', kTrace = 'T', kResult = 'R';
constexpr std::size_t kHeader = 5;
// A child's output is sent in pieces of about this size, or as old as this, whichever comes first.
constexpr std::size_t kFlushAt = 16 * 1024;
constexpr auto kFlushAfter = std::chrono::milliseconds(200);
constexpr std::uint32_t kMaxFrame = 128 * 1024 * 1024;  // a result: a serial tail of at most 64 MB, its checks

// The child's end: output gathered into frames and written whole; a parent gone ends the writing.
class FrameWriter {
public:
    explicit FrameWriter(int fd) : fd_(fd) {}
    void add(char kind, std::string_view bytes) {
        std::string& b = kind == kSerial ? serial_ : trace_;
        b.append(bytes);
        const auto now = std::chrono::steady_clock::now();
        if (b.size() < kFlushAt && now < sent_ + kFlushAfter) return;
        flush(kSerial);
        flush(kTrace);
        sent_ = now;
    }
    void flush(char kind) {
        std::string& b = kind == kSerial ? serial_ : trace_;
        if (!b.empty()) frame(kind, b);
        b.clear();
    }
    void frame(char kind, std::string_view bytes) {
        const auto n = static_cast<std::uint32_t>(bytes.size());
        const char head[kHeader] = {kind, static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                                    static_cast<char>(n >> 24)};
        write_all(std::string_view(head, kHeader));
        write_all(bytes);
    }
    bool ok() const { return ok_; }

private:
    void write_all(std::string_view bytes) {
        for (std::size_t off = 0; ok_ && off < bytes.size();) {
            const ssize_t w = ::write(fd_, bytes.data() + off, bytes.size() - off);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) ok_ = false;
            else off += static_cast<std::size_t>(w);
        }
    }
    int fd_;
    bool ok_ = true;
    std::string serial_, trace_;
    std::chrono::steady_clock::time_point sent_ = std::chrono::steady_clock::now();
};

// Output of a scene that is not yet its turn, in an unlinked temporary file; once it is its turn
// (live), what was kept goes to the sink first and the rest straight after.
class Spool {
public:
    explicit Spool(const ParallelRuns::Sink& sink) : sink_(sink) {}
    ~Spool() {
        if (file_) std::fclose(file_);
    }
    Spool(const Spool&) = delete;
    Spool& operator=(const Spool&) = delete;

    void add(std::string_view bytes) {
        if (bytes.empty()) return;
        if (live_) {
            if (sink_) sink_(bytes);
            return;
        }
        if (!file_ && !(file_ = std::tmpfile()))
            throw std::runtime_error(std::string("cannot keep a scene's output until its turn: ") + std::strerror(errno));
        if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size())
            throw std::runtime_error(std::string("cannot keep a scene's output until its turn: ") + std::strerror(errno));
    }
    void go_live() {
        if (live_) return;
        live_ = true;
        if (!file_) return;
        std::rewind(file_);
        char buf[65536];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;)
            if (sink_) sink_(std::string_view(buf, n));
        std::fclose(file_);
        file_ = nullptr;
    }

private:
    const ParallelRuns::Sink& sink_;
    std::FILE* file_ = nullptr;
    bool live_ = false;
};

struct Output {
    Output(const ParallelRuns& r) : serial(r.serial), trace(r.trace_out) {}
    Spool serial, trace;
    std::unique_ptr<SceneResult> result;
    bool ended = false;  // the child's process has been waited for
};

struct Child {
    pid_t pid;
    int fd;
    std::size_t index;
    std::string data;  // at most one frame not yet complete
    bool bad = false;  // sent something that is not a frame
};

[[noreturn]] void run_child(const ParallelRuns& runs, std::size_t i, int fd) {
    FrameWriter out(fd);
    const ParallelRuns::Sink serial = [&](std::string_view b) { out.add(kSerial, b); };
    ParallelRuns::Sink trace;
    if (runs.trace) trace = [&](std::string_view b) { out.add(kTrace, b); };
    const SceneResult r = runs.run(i, serial, trace);
    out.flush(kSerial);
    out.flush(kTrace);
    // CBOR carries the serial log's bytes as they are (JSON text would want UTF-8).
    const std::vector<std::uint8_t> cbor = nlohmann::json::to_cbor(to_json(r));
    out.frame(kResult, std::string_view(reinterpret_cast<const char*>(cbor.data()), cbor.size()));
    _exit(out.ok() ? 0 : 1);
}

// Takes the complete frames the child has sent so far.
void read_frames(Child& c, Output& out) {
    std::size_t at = 0;
    while (!c.bad && c.data.size() - at >= kHeader) {
        const auto* h = reinterpret_cast<const unsigned char*>(c.data.data() + at);
        const std::uint32_t n = h[1] | h[2] << 8 | h[3] << 16 | static_cast<std::uint32_t>(h[4]) << 24;
        if (n > kMaxFrame) {
            c.bad = true;
            break;
        }
        if (c.data.size() - at - kHeader < n) break;
        const std::string_view bytes(c.data.data() + at + kHeader, n);
        switch (h[0]) {
        case kSerial: out.serial.add(bytes); break;
        case kTrace: out.trace.add(bytes); break;
        case kResult:
            try {
                out.result = std::make_unique<SceneResult>(result_from_json(nlohmann::json::from_cbor(bytes)));
            } catch (const std::exception&) {
                c.bad = true;
            }
            break;
        default: c.bad = true;
        }
        at += kHeader + n;
    }
    c.data.erase(0, at);
}

}  // namespace

void run_parallel(const ParallelRuns& runs) {
    std::vector<Child> active;
    std::vector<std::unique_ptr<Output>> outputs(runs.count);
    std::size_t next = 0, handed = 0;
    bool forwarded = false;
    // Hands on, in order, whatever is complete; the first scene not complete goes live.
    auto hand_on = [&] {
        while (handed < runs.count && outputs[handed]) {
            Output& out = *outputs[handed];
            out.serial.go_live();
            out.trace.go_live();
            if (!out.ended) return;
            runs.done(handed, std::move(*out.result));
            outputs[handed++].reset();
        }
    };
    while (handed < runs.count) {
        if (end_signal() && active.empty()) break;  // what has not started does not start now
        while (active.size() < runs.jobs && next < runs.count && !end_signal()) {
            int fds[2];
            if (pipe(fds) != 0) throw std::runtime_error("cannot start a process for a scene");
            std::cout.flush();
            std::cerr.flush();
            const pid_t pid = fork();
            if (pid < 0) throw std::runtime_error("cannot start a process for a scene");
            if (pid == 0) {
                ::close(fds[0]);
                run_child(runs, next, fds[1]);
            }
            ::close(fds[1]);
            outputs[next] = std::make_unique<Output>(runs);
            active.push_back(Child{pid, fds[0], next++, {}});
        }
        hand_on();
        std::vector<pollfd> polls;
        for (const Child& c : active) polls.push_back(pollfd{c.fd, POLLIN, 0});
        if (::poll(polls.data(), polls.size(), -1) < 0 && errno != EINTR) throw std::runtime_error("poll failed");
        if (const int sig = end_signal(); sig && !forwarded) {
            forwarded = true;  // the scenes running end as the run does, their outputs whole
            for (const Child& c : active) ::kill(c.pid, sig);
        }
        for (std::size_t k = active.size(); k-- > 0;) {
            if (!(polls[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            Child& c = active[k];
            Output& out = *outputs[c.index];
            char buf[65536];
            const ssize_t r = ::read(c.fd, buf, sizeof buf);
            if (r > 0) {
                c.data.append(buf, static_cast<std::size_t>(r));
                read_frames(c, out);
                if (!c.bad) continue;
                ::kill(c.pid, SIGKILL);  // not a child of ours any more
            } else if (r < 0 && errno == EINTR) {
                continue;
            }
            ::close(c.fd);
            int status = 0;
            waitpid(c.pid, &status, 0);
            if (!out.result || c.bad || !c.data.empty()) {
                const std::string why = c.bad               ? "the scene's process sent what is not a result"
                                        : WIFSIGNALED(status) ? "the scene's process died of signal " + std::to_string(WTERMSIG(status))
                                                              : "the scene's process ended without a result";
                out.result = std::make_unique<SceneResult>(runs.lost(c.index, why));
            }
            out.ended = true;
            active.erase(active.begin() + static_cast<std::ptrdiff_t>(k));
        }
        hand_on();
    }
}

}  // namespace varnel::sim
