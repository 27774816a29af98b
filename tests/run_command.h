// Runs a shell command from a test and collects what it prints.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace varnel::test {

struct CommandResult {
    int status;       // exit status, -1 if it could not be started
    std::string out;  // standard output and standard error together
};

inline CommandResult run_command(const std::string& command) {
    CommandResult r{-1, {}};
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    while (std::size_t n = fread(buf, 1, sizeof buf, p)) r.out.append(buf, n);
    r.status = WEXITSTATUS(pclose(p));
    return r;
}

}  // namespace varnel::test
