// A sole block hook called with an argument worked out once per translated block (block_hook.cpp).
#pragma once

#include <cstdint>

namespace varnel::sim::unicorn {

// What the generated code of a block passes first, in place of the engine: worked out from the
// hook's user data and the block's address when the block is translated.
using BlockHookFirst = void* (*)(void* user_data, std::uint64_t address);
using BlockHookAt = void (*)(void* first, std::uint64_t address, std::uint32_t size, void* user_data);

// From now on, where `hook` is an engine's sole block hook, the blocks translated call `at` instead,
// with `first(user_data, address)` as its first argument. Elsewhere (more than one block hook, or
// another Unicorn than the one this was made for) `hook` is called as registered, so both must do
// the same. One such pair per process; a second registration of another pair is ignored.
void call_block_hook_at(void* hook, BlockHookAt at, BlockHookFirst first);

}  // namespace varnel::sim::unicorn
