// A folder of a test's own under /tmp, for what the programs it starts write. It goes, with all in
// it, at the end of its scope if the test has not failed (a failed test's is kept for a look):
// declared before the programs that write into it, it goes after they have been ended.
#pragma once

#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace varnel::test {

class TempFolder {
public:
    // /tmp/`prefix`-XXXXXX
    explicit TempFolder(const std::string& prefix) : path_("/tmp/" + prefix + "-XXXXXX") {
        if (!::mkdtemp(path_.data())) {
            ADD_FAILURE() << "cannot make " << path_;
            path_.clear();
        }
    }
    ~TempFolder() {
        std::error_code ec;
        if (!path_.empty() && !testing::Test::HasFailure()) std::filesystem::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& path() const { return path_; }
    // The path of `name` in it.
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

}  // namespace varnel::test
