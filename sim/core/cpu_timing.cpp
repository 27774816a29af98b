// Block timing: cycles charged per translation block, the block hook, virtual time.
#include "core/cpu.h"

#include <algorithm>
#include <bit>

#include "core/cpu_internal.h"

namespace varnel::sim {
using namespace cpu_detail;

// ----------------------------------------------------------------------------------- block timing

inline std::uint32_t* Cpu::info_slot(std::uint32_t address) {
    if (std::uint32_t off = address - kFlashBase; off < kFlashSize) return &flash_info_[off >> 1];
    if (address < kFlashSize) return &flash_info_[address >> 1];
    if (std::uint32_t s = address - kSramBase; s < kSramSize) return &sram_info_[s >> 1];
    return &other_info_[address];
}

void Cpu::set_run_to(std::uint32_t address) {
    if (run_to_slot_) *run_to_slot_ &= ~kRunTo;
    run_to_ = address;
    run_to_slot_ = address == kNoRunTo ? nullptr : info_slot(address);
    if (run_to_slot_) *run_to_slot_ |= kRunTo;
}

std::uint32_t Cpu::info_at(std::uint32_t address) const {
    if (std::uint32_t off = address - kFlashBase; off < kFlashSize) return flash_info_[off >> 1];
    if (address < kFlashSize) return flash_info_[address >> 1];
    if (std::uint32_t s = address - kSramBase; s < kSramSize) return sram_info_[s >> 1];
    const auto it = other_info_.find(address);
    return it != other_info_.end() ? it->second : 0;
}

bool Cpu::block_seen(std::uint32_t address, std::uint32_t size, std::uint32_t instructions) const {
    const std::uint32_t info = info_at(address);
    return (info & (kValid | kSizeMask)) == (kValid | size) && ((info >> kCountShift) & 0xFFF) == instructions;
}

std::uint32_t Cpu::last_block_end() const {
    // The block that ran last keeps its info until a block of another size runs at its address,
    // which then is the last one.
    const std::uint32_t info = info_at(last_block_);
    return last_block_ + ((info & kValid) ? (info & kSizeMask) : 0);
}

[[gnu::noinline]] std::uint32_t Cpu::decode_block(std::uint32_t address, std::uint32_t size) const {
    std::uint32_t count = 0;
    std::uint16_t first = 0;
    for (std::uint32_t off = 0; off < size; ++count) {
        const std::uint16_t h = code_halfword(address + off);
        if (off == 0) first = h;
        off += insn_length(h);
    }
    if (count == 0) count = 1;
    std::uint32_t info = kValid | (size & kSizeMask) | (std::min<std::uint32_t>(count, 0xFFF) << kCountShift);
    if (size == 2 && first == 0xE7FE) info |= kSelfLoop;  // b .
    return info;
}

inline void Cpu::hooked_block(std::uint32_t info, void* first, std::uint64_t address, std::uint32_t size, void* self) {
    Cpu& c = *static_cast<Cpu*>(self);
    // (info & hot_mask_) == (kValid | size), size being below kValid: one instruction fewer.
    if (__builtin_expect(((info & c.hot_mask_) ^ size) != kValid || c.cycles_ >= c.hook_stop_, 0)) {
        on_block_slow(first, address, size, self);
        return;
    }
    const std::uint32_t n = (info >> kCountShift) & 0xFFF;
    c.cycles_ += n + 2;
    c.instructions_ += n;
    c.last_block_ = static_cast<std::uint32_t>(address);  // its end is in its info (last_block_end())
}

void Cpu::on_block(uc_engine* uc, std::uint64_t address, std::uint32_t size, void* self) {
    // The common case costs one table load, two compares and three stores: the block is known and
    // needs nothing looked at (no self-loop, no loop head to try while fast-forward is on), and no
    // stop is due. Blocks outside flash and SRAM always take the slow path, entered with the hook's
    // own arguments so that the fast path keeps them where they came.
    Cpu& c = *static_cast<Cpu*>(self);
    const auto a = static_cast<std::uint32_t>(address);
    std::uint32_t info = 0;
    if (std::uint32_t off = a - kFlashBase; off < kFlashSize) info = c.flash_info_[off >> 1];
    else if (a < kFlashSize) info = c.flash_info_[a >> 1];
    else if (std::uint32_t s = a - kSramBase; s < kSramSize) info = c.sram_info_[s >> 1];
    hooked_block(info, uc, address, size, self);
}

void* Cpu::block_info_slot(void* self, std::uint64_t address) {
    Cpu& c = *static_cast<Cpu*>(self);
    const auto a = static_cast<std::uint32_t>(address);
    if (a - kFlashBase < kFlashSize || a < kFlashSize || a - kSramBase < kSramSize) return c.info_slot(a);
    return const_cast<std::uint32_t*>(&kNoInfo);  // never written: the slow path finds the block's own
}

void Cpu::on_block_at(void* slot, std::uint64_t address, std::uint32_t size, void* self) {
    // on_block's fast path with the info slot given: the slots of flash and SRAM stay where they are
    // for the engine's life.
    hooked_block(*static_cast<const std::uint32_t*>(slot), slot, address, size, self);
}

[[gnu::noinline]] void Cpu::on_block_slow(void*, std::uint64_t address, std::uint32_t size, void* self) {
    static_cast<Cpu*>(self)->block_hook_slow(static_cast<std::uint32_t>(address), size);
}

[[gnu::noinline]] void Cpu::block_hook_slow(std::uint32_t a, std::uint32_t size) {
    hot_mask_ |= head_mask_;  // loop heads are looked at again from here on
    std::uint32_t* slot = info_slot(a);
    if ((*slot & (kValid | kSizeMask)) != (kValid | size)) {
        *slot = decode_block(a, size) | (*slot & (kHead | kNoLoop)) | (slot == run_to_slot_ ? kRunTo : 0);
        loops_.forget();  // a kept loop may count this block
        mark_loop_head(a, size);
        if (a - kSramBase < kSramSize) sram_code_ = true;
    }
    const std::uint32_t info = *slot;
    bool run = true;
    pc_seen_ = a;
    try {
        if (cycles_ >= (stepping_ ? step_next_stop_ : next_stop_) || attention_ || (info & (kSelfLoop | kRunTo)) != 0) {
            run = block_slow(a, info);
        } else if (predicate_ && (predicate_reads_core_ || predicate_recheck_)) {
            // A predicate that reads nothing of the core is looked at again only after what can change it.
            predicate_recheck_ = false;
            run = !(*predicate_)();
            if (!run && stop_ == Stop::None) request_stop(Stop::Predicate);
        }
        if (run && stepping_) run = debugger_step_block(a, info);
    } catch (...) {
        capture_error();
        run = false;
    }
    pc_seen_ = 0;
    if (!run) {  // stopped or redirected: the block has not run
        if (stop_ != Stop::None) stopped_at_ = a;
        return;
    }
    hook_stop_ = attention_ || (predicate_ && (predicate_reads_core_ || predicate_recheck_)) ? 0 : next_stop_;
    // Reached by a backward branch: perhaps the head of a busy-wait loop.
    if (fast_ && (info & (kHead | kSelfLoop)) == kHead && !attention_ && (!predicate_ || !predicate_reads_core_)) {
        if (cycles_ + kMinSkipCycles < next_stop_) try_fast_forward(a);
        // The next stop is too near for a skip, and stays so until the hook next takes its slow path
        // (it comes no later than that stop): until then loop heads need not take it. An iteration
        // of a delay loop just before an event costs the fast path's compares, not the slow path's.
        else if (hook_stop_ == next_stop_) hot_mask_ &= ~kHead;
    }
    const std::uint32_t n = (info >> kCountShift) & 0xFFF;
    cycles_ += n + 2;
    instructions_ += n;
    last_block_ = a;
}

void Cpu::mark_loop_head(std::uint32_t address, std::uint32_t size) {
    // The last instruction of the block: a direct branch back into code at or before it makes its
    // target a loop head that fast-forward may try.
    std::uint32_t last = address;
    for (std::uint32_t pc = address; pc < address + size; pc += insn_length(code_halfword(pc))) last = pc;
    const std::optional<std::uint32_t> target = direct_branch_target(*this, last);
    if (!target || *target > last) return;
    std::uint32_t& head = *info_slot(*target);
    if (!(head & kNoLoop)) head |= kHead;
}

bool Cpu::block_slow(std::uint32_t address, std::uint32_t info) {
    if (stop_ != Stop::None) {
        // Asked for from the interrupt hook, where Unicorn does not always honour it: stop here,
        // before the block runs.
        uc_emu_stop(uc_);
        return false;
    }
    if (debug_resume_) {
        // The rest of a block a debugger stopped in: charged when the block began.
        debug_resume_ = false;
        const std::uint32_t n = (info >> kCountShift) & 0xFFF;
        cycles_ -= n + 2;
        instructions_ -= n;
        return true;
    }
    attention_ = false;
    catch_up();
    if (reset_requested_) {
        request_stop(Stop::Reset);
        return false;
    }
    if (cycles_ >= deadline_cycles_) {
        request_stop(Stop::Deadline);
        return false;
    }
    predicate_recheck_ = false;
    if (predicate_ && (*predicate_)()) {
        request_stop(Stop::Predicate);
        return false;
    }
    // Masks only raise the execution priority: an exception that cannot pre-empt the active ones
    // needs no look at PRIMASK, BASEPRI and FAULTMASK.
    if (const int best = model_.best_pending(); best && model_.preempts(best, model_.active_priority())) {
        if (enter_unless_masked(best, address)) return false;
        // Held off only by PRIMASK/BASEPRI/FAULTMASK, which change without telling: look every block.
        attend();
    }
    plan_next_stop();
    if (info & kSelfLoop) {
        if (current_exception() != 0) {
            if (selfloop_address_ == address && selfloop_mark_ == cycles_) {
                halt("halted in " + name(address));
                return false;
            }
            selfloop_address_ = address;
            selfloop_mark_ = cycles_ + 3;
        } else if (fast_ && next_stop_ > cycles_ + 3 && may_skip(address, address + 2, false)) {
            // Nothing changes while thread code spins on itself: skip to the next stop, charging
            // the iterations it would have run (the hook charges the last one).
            const std::uint64_t k = (next_stop_ - cycles_ + 2) / 3;
            cycles_ += 3 * (k - 1);
            instructions_ += k - 1;
        }
    }
    return true;
}

// --------------------------------------------------------------------------------- fast-forward

[[gnu::noinline]] void Cpu::try_fast_forward(std::uint32_t head) {
    static constexpr int kIds[14] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,  UC_ARM_REG_R4,
                                     UC_ARM_REG_R5, UC_ARM_REG_R6, UC_ARM_REG_R7,  UC_ARM_REG_R8,  UC_ARM_REG_R9,
                                     UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12, UC_ARM_REG_APSR_NZCV};
    std::uint32_t* slot = info_slot(head);
    // While the debugger lets no such loop be skipped (a polling loop under a watchpoint), analysing
    // it at every pass would only be thrown away: it runs block by block. Its last analysis says
    // whether it reads memory.
    if (debugger_ && debugger_refuses_skip((*slot & kReads) != 0)) return;
    // A loop that reads memory stops at the next event: when that is too near for a skip, analysing
    // the loop again would cost more than running it (a polling loop between a serial line's bit edges).
    if (*slot & kReads) {
        const auto t = scheduler_.next_time();
        if (t && *t <= time_at(cycles_ + kMinSkipCycles)) return;
    }
    LoopRegs regs;
    std::uint32_t read_mask = 0;  // the registers in `regs` read from the core (the others are 0)
    // The flags and the registers in `mask`, in one call.
    auto read = [&](std::uint32_t mask, bool flags) {
        int ids[14];
        void* ptrs[14];
        int n = 0;
        for (std::uint32_t m = mask; m; m &= m - 1) {
            const int i = std::countr_zero(m);
            ids[n] = kIds[i], ptrs[n++] = &regs.r[static_cast<std::size_t>(i)];
        }
        if (flags) ids[n] = kIds[13], ptrs[n++] = &regs.nzcv;
        if (regs_)  // straight from Unicorn's register file (unicorn/registers.h)
            for (int k = 0; k < n; ++k) *static_cast<std::uint32_t*>(ptrs[k]) = regs_.read(ids[k]);
        else
            uc_reg_read_batch(uc_, ids, ptrs, n);
        read_mask |= mask;
    };
    // A loop entered again needs only the registers its kept pass reads or changes (a delay loop: its
    // counter), unless they no longer fit that pass: a new analysis then takes them all.
    const std::uint32_t needed = loops_.registers(head);
    // A kept pass longer than the time to the next stop (an outer loop near an interrupt) plans no
    // pass of it: the registers are not read for that. (Whether a loop is skipped or run, the run
    // is the same.)
    if (loops_.kept_pass_cycles() > next_stop_ - cycles_ - 1) return;
    read(needed, true);
    // A kept pass that fits these registers plans straight from what it keeps; any other loop is
    // analysed with all the registers.
    const bool fitted = needed != LoopPlanner::kAllRegs && loops_.fits(regs);
    if (needed != LoopPlanner::kAllRegs && !fitted) read(LoopPlanner::kAllRegs & ~needed, false);
    // The head block must still start before the next stop, where events and interrupts are looked at.
    LoopVerdict v;
    bool never = false;
    const LoopPlan* plan = nullptr;
    if (fitted) {
        plan = loops_.plan_fitted(*this, regs, next_stop_ - cycles_ - 1, never);
    } else {
        v = loops_.plan(*this, head, regs, next_stop_ - cycles_ - 1);
        never = v.never;
        if (v.plan) plan = &*v.plan;
    }
    if (never) *slot = (*slot & ~kHead) | kNoLoop;
    if (plan) *slot = plan->loads ? *slot | kReads : *slot & ~kReads;
    if (plan && plan->loads) {
        // A loop that reads memory may read what a quiet event changes: it stops at every event.
        const auto t = scheduler_.next_time();
        const std::uint64_t any = t ? std::max(cycles_for(*t), cycles_) : next_stop_;
        if (any < next_stop_) {
            v = any > cycles_ + kMinSkipCycles ? loops_.replan(*this, any - cycles_ - 1) : LoopVerdict{};
            plan = v.plan ? &*v.plan : nullptr;
        }
    }
    if (!plan || !may_skip(plan->lo, plan->hi, plan->loads)) return;
    // Only what the passes changed is written back (a delay loop: its counters). A register not read
    // is one the kept pass neither reads nor changes.
    RegWrites w(regs_);
    for (std::uint32_t m = read_mask; m; m &= m - 1)
        if (const int i = std::countr_zero(m); plan->after.r[static_cast<std::size_t>(i)] != regs.r[static_cast<std::size_t>(i)])
            w.add(kIds[i], plan->after.r[static_cast<std::size_t>(i)]);
    if (plan->after.nzcv != regs.nzcv) w.add(UC_ARM_REG_APSR_NZCV, plan->after.nzcv);
    w.write(uc_);
    cycles_ += plan->cycles;
    instructions_ += plan->instructions;
    skipped_ += plan->instructions;
}

// ------------------------------------------------------------------------------------------- time

std::uint64_t Cpu::cycles_for(Time t) const {
    if (t <= epoch_time_) return epoch_cycles_;
    if (t == cycles_for_time_) return cycles_for_cycles_;
    cycles_for_time_ = t;
    cycles_for_cycles_ = first_cycle_at(t);
    return cycles_for_cycles_;
}

std::uint64_t Cpu::first_cycle_at(Time t) const {
    if (t - epoch_time_ >= 1ull << 62) {  // near the end of the time range: time_at could overflow
        const unsigned __int128 num = static_cast<unsigned __int128>(t - epoch_time_) * hz_;
        return epoch_cycles_ + static_cast<std::uint64_t>((num + kSec - 1) / kSec);
    }
    // The first cycle c with time_at(c) >= t, i.e. ceil((t - epoch) * hz / kSec): estimated in floating
    // point, then made exact against time_at, which needs no 128-bit division.
    const double estimate = static_cast<double>(t - epoch_time_) * (static_cast<double>(hz_) / static_cast<double>(kSec));
    std::uint64_t c = epoch_cycles_ + static_cast<std::uint64_t>(estimate);
    while (time_at(c) < t) ++c;
    while (c > epoch_cycles_ && time_at(c - 1) >= t) --c;
    return c;
}

void Cpu::set_hclk_hz(std::uint32_t hz) {
    if (hz == 0) throw CpuError("HCLK of 0 Hz");
    // A run's deadline is a time: in cycles it moves with the clock. (Taken back from its cycle
    // count it would move to the old clock's next edge.)
    const bool running = deadline_cycles_ > cycles_;
    const Time deadline = deadline_time_;
    epoch_time_ = now();
    epoch_cycles_ = cycles_;
    hz_ = hz;
    ps_q_ = kSec / hz;
    ps_r_ = kSec % hz;
    by_hz_ = Divider(hz);
    ps_limit_ = ps_r_ ? ~0ull / ps_r_ : ~0ull;
    cycles_for_time_ = 0;  // t > epoch_time_ >= 0 never matches it
    if (running) deadline_cycles_ = cycles_for(deadline);
    attend();  // the next stop, in cycles, has moved
}

void Cpu::plan_next_stop() {
    std::uint64_t n = deadline_cycles_;
    if (auto t = next_event_time()) n = std::min(n, cycles_for(*t));
    n = std::min(n, systick_.next_event_cycle());
    next_stop_ = n;
    if (stepping_) hold_for_step();
}

void Cpu::set_stepping(bool on) {
    if (on == stepping_) return;
    stepping_ = on;
    if (on) hold_for_step();
    else next_stop_ = step_next_stop_;
}
}  // namespace varnel::sim
