// A file's whole content, for tests that look at what a run wrote.
#pragma once

#include <fstream>
#include <iterator>
#include <string>

namespace varnel::test {

inline std::string read_file(const std::string& path) {
    std::ifstream f(path);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace varnel::test
