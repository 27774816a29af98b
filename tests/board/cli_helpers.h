// Running varnel-sim from a test, as a user does, with scene files written for the test.
#pragma once

#include <gtest/gtest.h>
#include <wordexp.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "read_file.h"
#include "run_command.h"
#include "temp_folder.h"

namespace varnel::sim::test {

using Result = varnel::test::CommandResult;

// varnel-sim's command line for `args` split as a shell would split them (quotes kept together),
// empty if they cannot be split.
inline std::vector<std::string> sim_argv(const std::string& args) {
    std::vector<std::string> argv{std::string(VARNEL_OUT_DIR) + "/varnel-sim"};
    wordexp_t words{};
    if (wordexp(args.c_str(), &words, WRDE_NOCMD | WRDE_UNDEF) != 0) return {};
    for (std::size_t i = 0; i < words.we_wordc; ++i) argv.emplace_back(words.we_wordv[i]);
    wordfree(&words);
    return argv;
}

// args as a shell would split them, but no shell is started: one process a run.
inline Result sim(const std::string& args) {
    const std::vector<std::string> argv = sim_argv(args);
    if (argv.empty()) return {-1, "cannot split: " + args};
    return varnel::test::run_program(argv);
}

// Runs that share nothing (no file one writes is read or written by another), as sim() runs each,
// two at a time: the results in the order of `runs`. Most of such a run is its process's start and
// end; two at once take some 0.7 of the wall time of one after the other, while more at once only
// cost more CPU time (their page faults wait for each other on this virtual machine).
inline std::vector<Result> sims(const std::vector<std::string>& runs) {
    std::vector<std::vector<std::string>> argvs;
    for (const std::string& r : runs) argvs.push_back(sim_argv(r));  // wordexp is not for threads
    std::vector<Result> results(runs.size(), Result{-1, {}});
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        for (std::size_t i; (i = next++) < runs.size();)
            results[i] = argvs[i].empty() ? Result{-1, "cannot split: " + runs[i]} : varnel::test::run_program(argvs[i]);
    };
    std::vector<std::thread> workers;
    for (std::size_t w = 0; w < std::min<std::size_t>(2, runs.size()); ++w) workers.emplace_back(work);
    for (std::thread& w : workers) w.join();
    return results;
}

// A test whose files (scenes, logs, reports) are in a folder of its own, apart from the same test
// of a suite that runs beside this one on the machine; the folder goes with the test.
class CliTest : public testing::Test {
protected:
    std::string temp_path(const std::string& name) const { return folder_.file(name); }

    // Writes `text` to a file of that name (temp_path); returns its path.
    std::string scene_file(const std::string& name, const std::string& text) const {
        const std::string path = temp_path(name);
        std::ofstream(path) << text;
        return path;
    }

private:
    varnel::test::TempFolder folder_{"varnel-cli"};
};

inline std::string slurp(const std::string& path) { return varnel::test::read_file(path); }

}  // namespace varnel::sim::test
