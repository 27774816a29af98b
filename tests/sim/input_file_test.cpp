// Files read whole (scenes, firmware images): all of a file, however its size shows, and no more
// than the bound.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "core/input_file.h"

namespace varnel::sim {
namespace {

// A file of the kernel's says it is empty (st_size 0) and holds some kilobytes: it is read to its
// end all the same, and refused once it passes the bound while being read.
TEST(InputFile, AFileLongerThanItsSizeSaysIsReadWholeOrRefusedAtTheBound) {
    const std::string path = "/proc/self/environ";  // the same text at every read of this process
    std::ifstream in(path, std::ios::binary);
    const std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(whole.size(), 64u) << "the test needs an environment of some size";
    struct Case {
        std::size_t bound;
        const char* refusal;  // none: read whole
    };
    const Case cases[] = {{1 << 20, nullptr}, {whole.size(), nullptr}, {whole.size() - 1, "is larger than"}, {16, "is larger than 16 bytes"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bound);
        try {
            const std::string got = read_input_file(path, c.bound);
            EXPECT_EQ(c.refusal, nullptr) << "read " << got.size() << " bytes";
            EXPECT_EQ(got, whole);
        } catch (const std::runtime_error& e) {
            ASSERT_NE(c.refusal, nullptr) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
        }
    }
}

}  // namespace
}  // namespace varnel::sim
