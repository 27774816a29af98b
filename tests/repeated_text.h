// Text of megabytes written to a file without a string as big in memory: each new page of such a
// string costs a page fault (some 12 us here; 16 MB is 4096 of them), and the test checks the file,
// not the writer.
#pragma once

#include <algorithm>
#include <cstddef>
#include <ostream>
#include <string>

namespace varnel::test {

// Writes `n` copies of `c` to `out`, from a block of 64 KB.
inline std::ostream& put_repeated(std::ostream& out, std::size_t n, char c) {
    const std::string block(std::min<std::size_t>(n, 1 << 16), c);
    for (std::size_t left = n; left > 0; left -= std::min(left, block.size()))
        out.write(block.data(), static_cast<std::streamsize>(std::min(left, block.size())));
    return out;
}

}  // namespace varnel::test
