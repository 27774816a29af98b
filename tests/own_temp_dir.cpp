// Every test program works in a temporary directory of its own, made when it starts and removed
// with all in it when it ends: testing::TempDir() names it. Tests of one tree run side by side
// (ctest -j), and trees on one machine too, so fixed file names in a shared /tmp would meet (two
// tests writing "huge.json" at once), and what a test leaves there would pile up.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace {

class OwnTempDir {
public:
    OwnTempDir() {
        const char* base = getenv("TMPDIR");
        std::string templ = std::string(base && *base ? base : "/tmp") + "/varnel-test-XXXXXX";
        if (!mkdtemp(templ.data())) return;  // TempDir() is then the shared one
        path_ = templ;
        setenv("TEST_TMPDIR", path_.c_str(), 1);
    }
    ~OwnTempDir() {
        // Only by the process that made it: a child forked by a test that ends with exit() leaves it.
        if (path_.empty() || getpid() != owner_) return;
        if (rmdir(path_.c_str()) == 0) return;  // most leave nothing
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    OwnTempDir(const OwnTempDir&) = delete;
    OwnTempDir& operator=(const OwnTempDir&) = delete;

private:
    std::string path_;
    pid_t owner_ = getpid();
};

const OwnTempDir own_temp_dir;

}  // namespace
