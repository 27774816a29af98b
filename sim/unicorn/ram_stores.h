// Guest stores to RAM without Unicorn's look for translated code on their page, while no code has
// been translated from memory a store can reach (ram_stores.cpp).
#pragma once

#include <cstdint>

namespace varnel::sim::unicorn {

// Declares [base, base + size) memory that guest stores cannot reach (mapped without write
// permission in every engine of the process): code translated from there never needs dropping
// because of a guest store. Code translated from anywhere else sends every later store of the process
// back through Unicorn's own look.
void code_is_read_only(std::uint64_t base, std::uint64_t size);

// True while no code has been translated from memory a store may reach: no guest store can meet
// translated code.
bool stores_meet_no_code();

}  // namespace varnel::sim::unicorn
