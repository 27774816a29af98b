// The command line of varnel-sim, checked whole before anything runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/scene_runner.h"

namespace varnel::sim {

// Fills `o` from the command line. Returns the exit status when the program is to end at once:
// 0 after --help, 1 after a command-line error (the message is on stderr then).
std::optional<int> parse_options(int argc, char** argv, RunOptions& o);

// The checks behind the numeric options; each throws std::invalid_argument naming the option.
double checked_number(const std::string& option, const std::string& text, double min, double max);
std::uint64_t checked_count(const std::string& option, const std::string& text, std::uint64_t max);

}  // namespace varnel::sim
