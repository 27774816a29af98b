// Running varnel-sim from a test, as a user does, with scene files written for the test.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "read_file.h"
#include "run_command.h"

namespace varnel::sim::test {

using Result = varnel::test::CommandResult;

inline Result sim(const std::string& args) {
    return varnel::test::run_command(std::string(VARNEL_OUT_DIR) + "/varnel-sim " + args);
}

// Writes `text` to a file of that name in the test's temporary folder; returns its path.
inline std::string scene_file(const std::string& name, const std::string& text) {
    const std::string path = testing::TempDir() + "/" + name;
    std::ofstream(path) << text;
    return path;
}

inline std::string slurp(const std::string& path) { return varnel::test::read_file(path); }

}  // namespace varnel::sim::test
