// gdb-multiarch in batch mode as the tests start it: no init files, under a time limit, on the real
// image, connected to a gdb server on loopback; and the points where such a gdb meets the test.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "run_command.h"
#include "temp_folder.h"
#include "wait_until.h"

namespace varnel::test {

// gdb loads its Python modules at every start, compiled from source unless their bytecode is kept:
// it is kept in the build tree (and never beside the system's files), so only the first start
// compiles them. That was 40 % of the CPU time of gdb's start-up.
inline const std::string kGdbPythonCache = VARNEL_SOURCE_DIR "/build/gdb-python-cache";

// gdb's options (-ex options and the like), in order; `+` puts two lists one after the other.
struct GdbArgs {
    std::vector<std::string> args;
};
inline GdbArgs operator+(GdbArgs a, const GdbArgs& b) {
    a.args.insert(a.args.end(), b.args.begin(), b.args.end());
    return a;
}

// `commands` as gdb's -ex options.
inline GdbArgs gdb_ex(const std::vector<std::string>& commands) {
    GdbArgs out;
    for (const std::string& c : commands) out.args.insert(out.args.end(), {"-ex", c});
    return out;
}

// Runs gdb-multiarch on `elf` with `gdb_options`, first connected to 127.0.0.1:`port` (none if 0),
// ended after `limit_s` seconds at most; what it printed, standard error included. gdb is started
// directly, without a shell or a timeout process.
inline CommandResult gdb_batch(int port, const GdbArgs& gdb_options, const std::string& elf, int limit_s = 120) {
    std::vector<std::string> argv{"gdb-multiarch", "-batch", "-nx", "-ex", "set confirm off"};
    if (port) argv.insert(argv.end(), {"-ex", "target remote 127.0.0.1:" + std::to_string(port)});
    argv.insert(argv.end(), gdb_options.args.begin(), gdb_options.args.end());
    argv.push_back(elf);
    // gdb's `shell` commands run in /bin/sh rather than the user's shell.
    RunOptions options = within(std::chrono::seconds(limit_s));
    options.env = {"SHELL=/bin/sh", "PYTHONDONTWRITEBYTECODE=", "PYTHONPYCACHEPREFIX=" + kGdbPythonCache};
    return run_program(argv, options);
}

// Waits (at most 20 s) until `path` exists.
inline bool file_appears(const std::string& path) {
    return wait_until([&] { return ::access(path.c_str(), F_OK) == 0; }, std::chrono::seconds(20),
                      std::chrono::milliseconds(5));
}

// A point where gdb meets the test: gdb says it has come there, then holds the board (at most 30 s)
// until the test lets it go on. gdb waits on a FIFO, without polling: it opens it for reading
// (without waiting for a writer) and waits until the test has opened it for writing and closed it,
// which shows as a hang-up. Both are done by gdb's own Python, without a process.
class Meeting {
public:
    explicit Meeting(const std::string& name)
        : folder_("varnel-gdb-meeting"), reached_(folder_.file(name + ".reached")), go_(folder_.file(name + ".go")) {
        ::mkfifo(go_.c_str(), 0600);
    }
    Meeting(const Meeting&) = delete;
    Meeting& operator=(const Meeting&) = delete;

    // gdb's commands for it.
    GdbArgs in_gdb() const {
        return gdb_ex({"python open(\"" + reached_ + "\", \"w\").close()",
                       "python import os, select; fd = os.open(\"" + go_ +
                           "\", os.O_RDONLY | os.O_NONBLOCK); select.select([fd], [], [], 30); os.close(fd)"});
    }
    // True once gdb has come there (within 20 s).
    bool reached() const { return file_appears(reached_); }
    // Lets gdb go on once it waits (within 20 s).
    void release() const {
        const bool opened = wait_until(
            [this] {
                const int fd = ::open(go_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd < 0) return false;
                ::close(fd);
                return true;
            },
            std::chrono::seconds(20), std::chrono::milliseconds(5));
        if (!opened) ADD_FAILURE() << "gdb never waited at " << go_;
    }

private:
    TempFolder folder_;
    std::string reached_, go_;
};

}  // namespace varnel::test
