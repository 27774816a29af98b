// Unicorn 2.0.1 calls a sole block hook straight from each block's generated code, as a helper call
// made when the block is translated (uc_add_inline_hook, from the translator's loop) with the
// engine, the block's address, its size and the user data as constants. The board's hook first
// looks up what it keeps for the block's address, on every block; here the helper call made at
// translation passes the hook's own argument instead of the engine (the address of what the hook
// keeps for that block), so that each run of the block finds it at once.
//
// The translator's loop is wrapped to know the block being translated, and Unicorn's registration of
// the helper to pass that argument (-Wl,--wrap, sim/CMakeLists.txt). Both reach into Unicorn's
// structures as 2.0.1 has them; should the arguments handed over not lie in the translator's
// context as expected, the hook is called as registered.
#include "unicorn/block_hook.h"

#include <atomic>

#ifdef VARNEL_UNICORN_UNWRAPPED

// Another Unicorn than the one the wraps were made for: the hook is called as registered.
void varnel::sim::unicorn::call_block_hook_at(void*, BlockHookAt, BlockHookFirst) {}

#else

#include <cstddef>

extern "C" {
struct uc_struct;
// Unicorn 2.0.1's struct hook (uc_priv.h), of which the callback and the user data are read here.
struct hook {
    int type, insn, refs, op, op_flags;
    bool to_delete;
    std::uint64_t begin, end;
    void* callback;
    void* user_data;
};
void __real_uc_add_inline_hook_arm(uc_struct* uc, hook* hk, void** args, int args_len);
void __real_translator_loop_arm(const void* ops, void* db, void* cpu, void* tb, int max_insns);
// TCG's constants are temporaries named by their offset in the translator's context.
std::uintptr_t tcg_const_i64_arm(void* tcg_ctx, std::int64_t value);
void tcg_temp_free_internal_arm(void* tcg_ctx, void* temp);
}

namespace {

// Unicorn 2.0.1 (Debian's build): uc_struct's tcg_ctx and the size of the TCGContext it points to.
constexpr std::size_t kTcgCtxOffset = 0x2c0, kTcgContextSize = 0x9f50;

std::atomic<void*> hooked{nullptr};
std::atomic<varnel::sim::unicorn::BlockHookAt> hook_at{nullptr};
std::atomic<varnel::sim::unicorn::BlockHookFirst> hook_first{nullptr};

// The guest address of the block being translated on this thread (its TranslationBlock's first field).
thread_local bool translating = false;
thread_local std::uint32_t translating_pc = 0;

bool in_context(const void* p, const char* ctx) {
    const char* c = static_cast<const char*>(p);
    return c >= ctx && c < ctx + kTcgContextSize;
}

}  // namespace

void varnel::sim::unicorn::call_block_hook_at(void* hook, BlockHookAt at, BlockHookFirst first) {
    void* none = nullptr;
    if (hooked.load(std::memory_order_acquire) || !at || !first) return;
    hook_at.store(at, std::memory_order_relaxed);
    hook_first.store(first, std::memory_order_relaxed);
    hooked.compare_exchange_strong(none, hook, std::memory_order_release);
}

extern "C" void __wrap_translator_loop_arm(const void* ops, void* db, void* cpu, void* tb, int max_insns) {
    translating = true;
    translating_pc = *static_cast<const std::uint32_t*>(tb);
    __real_translator_loop_arm(ops, db, cpu, tb, max_insns);
    translating = false;
}

extern "C" void __wrap_uc_add_inline_hook_arm(uc_struct* uc, hook* hk, void** args, int args_len) {
    void* const wanted = hooked.load(std::memory_order_acquire);
    char* const ctx = *reinterpret_cast<char**>(reinterpret_cast<char*>(uc) + kTcgCtxOffset);
    // Called with the engine, the address, the size and the user data.
    if (!wanted || hk->callback != wanted || !translating || args_len != 4 || !in_context(args[0], ctx) ||
        !in_context(args[3], ctx)) {
        __real_uc_add_inline_hook_arm(uc, hk, args, args_len);
        return;
    }
    const auto at = hook_at.load(std::memory_order_relaxed);
    void* const first_value = hook_first.load(std::memory_order_relaxed)(hk->user_data, translating_pc);
    void* const first = ctx + tcg_const_i64_arm(ctx, static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(first_value)));
    void* call_args[4] = {first, args[1], args[2], args[3]};
    // The helper is registered under the hook's callback: `at` for this call only.
    hk->callback = reinterpret_cast<void*>(at);
    __real_uc_add_inline_hook_arm(uc, hk, call_args, 4);
    hk->callback = wanted;
    tcg_temp_free_internal_arm(ctx, first);
}

#endif  // VARNEL_UNICORN_UNWRAPPED
