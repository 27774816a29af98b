// Files read whole (firmware images) or a piece at a time (scenes): all of a file, however its size
// shows, and no more than the bound.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "core/input_file.h"
#include "temp_folder.h"

namespace varnel::sim {
namespace {

std::string read_in_pieces(const std::string& path, std::size_t max_size) {
    InputFileReader reader(path, max_size);
    return std::string(reader.begin(), reader.end());
}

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
    for (const auto read : {read_input_file, read_in_pieces}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.bound);
            try {
                const std::string got = read(path, c.bound);
                EXPECT_EQ(c.refusal, nullptr) << "read " << got.size() << " bytes";
                EXPECT_EQ(got, whole);
            } catch (const std::runtime_error& e) {
                ASSERT_NE(c.refusal, nullptr) << e.what();
                EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
            }
        }
    }
}

// Read a piece at a time, a file is all there across the pieces' seams, its last byte included.
TEST(InputFile, PiecesJoinUpToTheWholeFile) {
    const varnel::test::TempFolder folder("varnel-input-file");
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65'535}, std::size_t{65'536},
                                   std::size_t{65'537}, std::size_t{200'003}}) {
        SCOPED_TRACE(size);
        std::string text(size, '\0');
        for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>(i * 7 + i / 251);
        const std::string path = folder.file("piece.bin");
        std::ofstream(path, std::ios::binary) << text;
        EXPECT_EQ(read_in_pieces(path, size), text);
    }
}

}  // namespace
}  // namespace varnel::sim
