// Division by a divisor fixed in advance, by a multiplication and two shifts instead of a division
// instruction: the core turns cycles into picoseconds at every register access.
#pragma once

#include <cstdint>

namespace varnel::sim {

// Exact for every 64-bit dividend and every divisor from 1 to 2^32 - 1 (Granlund and Montgomery's
// method for unsigned division: m = floor(2^64 * (2^l - d) / d) + 1 with l = ceil(log2 d), then
// q = (t + ((n - t) >> 1)) >> (l - 1) with t the high half of m * n; no shift of 1 when l is 0).
class Divider {
public:
    constexpr Divider() : Divider(1) {}
    explicit constexpr Divider(std::uint32_t d) {
        unsigned l = 0;
        while ((std::uint64_t{1} << l) < d) ++l;
        const unsigned __int128 wide = static_cast<unsigned __int128>((std::uint64_t{1} << l) - d) << 64;
        m_ = static_cast<std::uint64_t>(wide / d) + 1;
        sh1_ = l < 1 ? l : 1;
        sh2_ = l < 1 ? 0 : l - 1;
    }
    constexpr std::uint64_t divide(std::uint64_t n) const {
        const auto t = static_cast<std::uint64_t>((static_cast<unsigned __int128>(m_) * n) >> 64);
        return (t + ((n - t) >> sh1_)) >> sh2_;
    }

private:
    std::uint64_t m_ = 1;
    unsigned sh1_ = 0, sh2_ = 0;
};

}  // namespace varnel::sim
