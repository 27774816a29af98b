// Running varnel-sim from a test, as a user does, with scene files written for the test.
#pragma once

#include <gtest/gtest.h>
#include <wordexp.h>

#include <fstream>
#include <string>
#include <vector>

#include "read_file.h"
#include "run_command.h"
#include "temp_folder.h"

namespace varnel::sim::test {

using Result = varnel::test::CommandResult;

// args as a shell would split them (quotes kept together), but no shell is started: one process a run.
inline Result sim(const std::string& args) {
    std::vector<std::string> argv{std::string(VARNEL_OUT_DIR) + "/varnel-sim"};
    wordexp_t words{};
    if (wordexp(args.c_str(), &words, WRDE_NOCMD | WRDE_UNDEF) != 0) return {-1, "cannot split: " + args};
    for (std::size_t i = 0; i < words.we_wordc; ++i) argv.emplace_back(words.we_wordv[i]);
    wordfree(&words);
    return varnel::test::run_program(argv);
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
