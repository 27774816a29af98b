// gdb-multiarch in batch mode as the tests start it: no init files, under a time limit, on the real
// image, connected to a gdb server on loopback.
#pragma once

#include <string>
#include <vector>

namespace varnel::test {

// gdb loads its Python modules at every start, compiled from source unless their bytecode is kept:
// it is kept in the build tree (and never beside the system's files), so only the first start
// compiles them. That is about a quarter of gdb's start-up.
inline const std::string kGdbPythonCache = VARNEL_SOURCE_DIR "/build/gdb-python-cache";

// `commands` as gdb's -ex options, each quoted for the shell.
inline std::string gdb_ex(const std::vector<std::string>& commands) {
    std::string out;
    for (const std::string& c : commands) out += "-ex '" + c + "' ";
    return out;
}

// The shell command that runs gdb-multiarch on `elf` with `options` (-ex options and the like),
// first connected to 127.0.0.1:`port` (none if 0), ended after `limit_s` seconds at most.
inline std::string gdb_batch(int port, const std::string& options, const std::string& elf, int limit_s = 120) {
    std::string cmd = "PYTHONDONTWRITEBYTECODE= PYTHONPYCACHEPREFIX=" + kGdbPythonCache + " timeout " +
                      std::to_string(limit_s) + " gdb-multiarch -batch -nx -ex 'set confirm off' ";
    if (port) cmd += "-ex 'target remote 127.0.0.1:" + std::to_string(port) + "' ";
    return cmd + options + elf;
}

}  // namespace varnel::test
