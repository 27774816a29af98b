// The register file of a Unicorn 2.0.1 ARM engine, found at run time rather than from Unicorn's
// private headers: its CPU state is the one Unicorn passes to the MRS helper (wrapped at link time,
// -Wl,--wrap, sim/CMakeLists.txt), the general registers are its first 16 words, and each other
// register is the one word that a write through the API changes from one chosen value to another.
// Every access is then checked against the API, reads and writes both ways; a write of xPSR by
// the whole state it leaves, word for word. Anything unexpected leaves the file empty.
#include "unicorn/registers.h"

#ifdef VARNEL_UNICORN_UNWRAPPED

namespace varnel::sim::unicorn {
RegisterFile RegisterFile::attach(uc_engine*) { return {}; }
void RegisterFile::set_xpsr(std::uint32_t) noexcept {}
}  // namespace varnel::sim::unicorn

#else

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <span>
#include <vector>

extern "C" {
std::uint32_t __real_helper_v7m_mrs_arm(void* env, std::uint32_t reg);
void arm_rebuild_hflags_arm(void* env);
void write_v7m_exception_arm(void* env, std::uint32_t exception);  // switches SP as the mode needs
}

namespace {
thread_local void** wanted_env = nullptr;  // set while attach() asks for the CPU state
}

extern "C" std::uint32_t __wrap_helper_v7m_mrs_arm(void* env, std::uint32_t reg) {
    if (wanted_env) [[unlikely]] {
        *wanted_env = env;
        wanted_env = nullptr;
    }
    return __real_helper_v7m_mrs_arm(env, reg);
}

namespace varnel::sim::unicorn {

void RegisterFile::set_xpsr(std::uint32_t v) noexcept {
    // What the API's write of xPSR and then of APSR_NZCV leaves (checked in attach()): GE stays.
    std::uint32_t* f = flags_;
    f[kNf] = v & 0xF000'0000u;
    f[kZf] = ~v & (1u << 30);
    f[kCf] = (v >> 29) & 1u;
    f[kVf] = (v << 3) & 0x8000'0000u;
    f[kQf] = (v >> 27) & 1u;
    f[kThumb] = (v >> 24) & 1u;
    f[kCondexec] = ((v >> 25) & 3u) | ((v >> 8) & 0xFCu);
    write_v7m_exception_arm(env_, v & 0x1FFu);
    arm_rebuild_hflags_arm(env_);
}

class Finder {
public:
    explicit Finder(uc_engine* uc) : uc_(uc) {}
    RegisterFile find();

private:
    RegisterFile search();

    // Words left uninitialised until read into.
    template <typename T>
    struct Uninitialised : std::allocator<T> {
        template <typename U>
        struct rebind {
            using other = Uninitialised<U>;
        };
        template <typename U>
        void construct(U* p) noexcept {
            ::new (static_cast<void*>(p)) U;
        }
    };
    using Words = std::vector<std::uint32_t, Uninitialised<std::uint32_t>>;
    static constexpr std::size_t kScanBytes = 8192;   // the CPU state's registers lie well within
    static constexpr std::ptrdiff_t kFlagWords = 8;

    uc_engine* uc_;
    std::uint8_t* env_ = nullptr;
    std::size_t words_ = 0;
    Words initial_;
    bool inside_ = false;  // the scan ends within the CPU state
    bool ok_ = true;

    // The scanned words as they are now, read without faulting (the first scan ends where memory
    // does), or copied once the scan is known to lie in the CPU state.
    Words snap() {
        Words w(words_ ? words_ : kScanBytes / 4);
        if (inside_) {
            std::memcpy(w.data(), env_, words_ * 4);
            return w;
        }
        std::array<iovec, kScanBytes / 4096 + 1> remote{};
        std::size_t n = 0;
        const std::size_t bytes = w.size() * 4;
        for (std::size_t at = 0; at < bytes && n < remote.size();) {
            const std::uintptr_t a = reinterpret_cast<std::uintptr_t>(env_) + at;
            const std::size_t len = std::min<std::size_t>(bytes - at, 4096 - a % 4096);
            remote[n++] = iovec{reinterpret_cast<void*>(a), len};
            at += len;
        }
        iovec local{w.data(), bytes};
        const ssize_t got = process_vm_readv(getpid(), &local, 1, remote.data(), n, 0);
        if (got <= 0) {
            ok_ = false;
            return {};
        }
        if (!words_) words_ = static_cast<std::size_t>(got) / 4;
        w.resize(std::min(w.size(), static_cast<std::size_t>(got) / 4));
        if (w.size() != words_) ok_ = false;
        return w;
    }
    // Puts back the words as attach() found them: with the scan ended just past the registers found
    // (all within the CPU state), those that changed are registers the API wrote.
    void restore() {
        if (inside_) std::memcpy(env_, initial_.data(), words_ * 4);
    }
    void put(int id, std::uint32_t v) {
        if (uc_reg_write(uc_, id, &v) != UC_ERR_OK) ok_ = false;
    }
    std::uint32_t get(int id) {
        std::uint32_t v = 0;
        if (uc_reg_read(uc_, id, &v) != UC_ERR_OK) ok_ = false;
        return v;
    }
    // Each probe's register is written with `a`, then `b`, then `a` again, all probes at once: its
    // word is the one that holds `expect_a`, `expect_b`, `expect_a` after those.
    struct Probe {
        int id;
        std::uint32_t a, b, expect_a, expect_b;
        std::uint32_t** found;
    };
    void locate(std::initializer_list<Probe> probes) {
        Words w[3];
        for (int round = 0; round < 3; ++round) {
            for (const Probe& p : probes) put(p.id, round == 1 ? p.b : p.a);
            w[round] = snap();
        }
        if (!ok_) return;
        for (const Probe& p : probes) {
            *p.found = nullptr;
            for (std::size_t i = 0; i < words_; ++i) {
                if (w[0][i] != p.expect_a || w[1][i] != p.expect_b || w[2][i] != p.expect_a) continue;
                if (*p.found) ok_ = false;  // not one word alone
                *p.found = reinterpret_cast<std::uint32_t*>(env_ + 4 * i);
            }
            if (!*p.found) ok_ = false;
        }
    }
    // The word besides R15 that a write of PC sets to PC, its 64-bit copy (the next word zero).
    std::uint32_t* pc_copy() {
        static constexpr std::uint32_t kPc[] = {0x0800'0101u, 0x0800'0201u, 0x0800'0101u};
        Words w[3];
        for (int round = 0; round < 3; ++round) {
            put(UC_ARM_REG_PC, kPc[round]);
            w[round] = snap();
        }
        if (!ok_) return nullptr;
        std::uint32_t* found = nullptr;
        for (std::size_t i = 16; i + 1 < words_; ++i) {
            bool match = true;
            for (int round = 0; round < 3; ++round) match = match && w[round][i] == (kPc[round] & ~1u) && w[round][i + 1] == 0;
            if (!match) continue;
            if (found) ok_ = false;
            found = reinterpret_cast<std::uint32_t*>(env_ + 4 * i);
        }
        if (!found) ok_ = false;
        return found;
    }
    // The state the API's write leaves, against the file's, from the same state `setup` makes.
    void same_write(const std::function<void()>& setup, const std::function<void()>& api,
                    const std::function<void()>& direct) {
        restore();
        setup();
        api();
        const Words by_api = snap();
        restore();
        setup();
        direct();
        if (snap() != by_api) ok_ = false;
    }
};

RegisterFile Finder::find() {
    // The registers as the API reads them, put back through it should the search fail half-way.
    static constexpr int kSaved[] = {UC_ARM_REG_XPSR,    UC_ARM_REG_CONTROL, UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI,
                                     UC_ARM_REG_FAULTMASK, UC_ARM_REG_MSP,   UC_ARM_REG_PSP,     UC_ARM_REG_R0,
                                     UC_ARM_REG_R1,      UC_ARM_REG_R2,      UC_ARM_REG_R3,      UC_ARM_REG_R4,
                                     UC_ARM_REG_R5,      UC_ARM_REG_R6,      UC_ARM_REG_R7,      UC_ARM_REG_R8,
                                     UC_ARM_REG_R9,      UC_ARM_REG_R10,     UC_ARM_REG_R11,     UC_ARM_REG_R12,
                                     UC_ARM_REG_LR,      UC_ARM_REG_SP,      UC_ARM_REG_PC};
    std::uint32_t saved[std::size(kSaved)];
    for (std::size_t i = 0; i < std::size(kSaved); ++i) saved[i] = get(kSaved[i]);
    const RegisterFile f = search();
    if (!f) {
        const std::uint32_t xpsr = saved[0];
        put(UC_ARM_REG_XPSR, xpsr & ~0x1FFu);  // thread mode first: CONTROL.SPSEL only changes there
        for (std::size_t i = 1; i < std::size(kSaved); ++i) put(kSaved[i], saved[i]);
        put(UC_ARM_REG_XPSR, xpsr);
        put(UC_ARM_REG_APSR_NZCV, xpsr & 0xF000'0000u);
    }
    return f;
}

RegisterFile Finder::search() {
    void* env = nullptr;
    wanted_env = &env;
    get(UC_ARM_REG_CONTROL);
    wanted_env = nullptr;
    if (!env || !ok_) return {};
    env_ = static_cast<std::uint8_t*>(env);
    initial_ = snap();
    if (!ok_ || words_ < 256) return {};

    RegisterFile f;
    f.env_ = env;
    f.gpr_ = static_cast<std::uint32_t*>(env);
    // The general registers, both ways.
    static constexpr int kGpr[] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,  UC_ARM_REG_R4,
                                   UC_ARM_REG_R5, UC_ARM_REG_R6, UC_ARM_REG_R7,  UC_ARM_REG_R8,  UC_ARM_REG_R9,
                                   UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR,
                                   UC_ARM_REG_PC};
    for (int i = 0; i < 16; ++i) {
        const std::uint32_t v = 0x2000'0100u + 0x0101'0010u * static_cast<std::uint32_t>(i);
        put(kGpr[i], v | 1u);  // PC: Thumb
        if (f.read(kGpr[i]) != (i == 15 ? v : v | 1u)) ok_ = false;
        if (i == 15) continue;
        f.write(kGpr[i], ~v);
        if (get(kGpr[i]) != ~v) ok_ = false;
    }
    f.pc64_ = pc_copy();
    constexpr std::uint32_t kT = 1u << 24;
    put(UC_ARM_REG_MSP, 0x2000'0400u);  // SPSEL then changes no stack pointer
    put(UC_ARM_REG_PSP, 0x2000'0400u);
    locate({{UC_ARM_REG_APSR_NZCV, 0, 1u << 29, 0, 1, &f.flags_},  // the carry flag, the flags' first word
            {UC_ARM_REG_BASEPRI, 0, 0x40, 0, 0x40, &f.basepri_},
            {UC_ARM_REG_CONTROL, 0, 2, 0, 2, &f.control_}});
    locate({{UC_ARM_REG_XPSR, kT | 3u, kT | 5u, 3, 5, &f.exception_}, {UC_ARM_REG_PRIMASK, 0, 1, 0, 1, &f.primask_}});
    locate({{UC_ARM_REG_FAULTMASK, 0, 1, 0, 1, &f.faultmask_}});
    if (!ok_) return {};
    // From here on the scan ends a little past the last register found: the words up to there are
    // the CPU state's own (the flags and Unicorn's cached state before, the system registers' other
    // banks and stack pointer among them), no other object's.
    std::size_t last = 0;
    for (const std::uint32_t* p :
         {f.flags_ + kFlagWords, f.pc64_ + 2, f.exception_, f.primask_, f.basepri_, f.faultmask_, f.control_})
        last = std::max(last, static_cast<std::size_t>(reinterpret_cast<const std::uint8_t*>(p) - env_) / 4);
    words_ = std::min(words_, last + 16);
    initial_.resize(words_);
    inside_ = true;
    restore();

    // Reads and writes of the other registers, each on a table of values and, for xPSR, in the
    // modes and stacks an exception entry and return leave.
    static constexpr std::uint32_t kXpsr[] = {kT,           kT | 0xF800'0000u, kT | 0x4000'0000u, kT | 0x2000'0000u,
                                              kT | 3u,      kT | 0x9000'000Bu, kT | 0x0600'FC00u, kT | 0x0200'0400u,
                                              0x1000'0000u, kT | 0x000F'0010u, kT | 0x0800'002Fu};
    const auto api_xpsr = [this](std::uint32_t v) {
        put(UC_ARM_REG_XPSR, v);
        put(UC_ARM_REG_APSR_NZCV, v & 0xF000'0000u);
    };
    // From thread mode on MSP every value; from a handler and from thread mode on PSP what a return
    // and an entry write.
    struct From {
        std::uint32_t xpsr;
        bool psp;
        std::span<const std::uint32_t> values;
    };
    static constexpr std::uint32_t kReturns[] = {kT, kT | 0x9000'000Bu, kT | 0x0600'FC00u};
    static constexpr std::uint32_t kEntries[] = {kT | 3u, kT | 0x9000'000Bu};
    for (const From& from : {From{kT, false, kXpsr}, From{kT | 11u, false, kReturns}, From{kT, true, kEntries}}) {
        const auto setup = [&] {
            put(UC_ARM_REG_MSP, 0x2000'0200u);
            put(UC_ARM_REG_PSP, 0x2000'0300u);
            if (from.psp) put(UC_ARM_REG_CONTROL, 2);
            api_xpsr(from.xpsr);
        };
        for (const std::uint32_t v : from.values) {
            same_write(setup, [&] { api_xpsr(v); }, [&] { f.set_xpsr(v); });
            if (f.xpsr() != get(UC_ARM_REG_XPSR) || f.read(UC_ARM_REG_IPSR) != get(UC_ARM_REG_IPSR)) ok_ = false;
        }
        if (from.xpsr != kT)
            same_write(setup, [&] { put(UC_ARM_REG_FAULTMASK, 0); }, [&] { f.write(UC_ARM_REG_FAULTMASK, 0); });
    }
    for (const std::uint32_t v : {0x0800'0101u, 0x0800'0100u, 0x2000'0041u}) {
        same_write([] {}, [&] { put(UC_ARM_REG_PC, v); }, [&] { f.set_pc(v); });
        if (f.read(UC_ARM_REG_PC) != get(UC_ARM_REG_PC) || f.xpsr() != get(UC_ARM_REG_XPSR)) ok_ = false;
    }
    put(UC_ARM_REG_PC, 0x0800'0101u);  // the engine's note of the Thumb state back to Thumb, as opened
    restore();
    for (const std::uint32_t v : {1u, 0u}) {
        put(UC_ARM_REG_PRIMASK, v);
        put(UC_ARM_REG_FAULTMASK, v);
        put(UC_ARM_REG_BASEPRI, v ? 0xE0u : 0u);
        put(UC_ARM_REG_CONTROL, v ? 2u : 0u);
        for (const int id : {UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK, UC_ARM_REG_CONTROL,
                             UC_ARM_REG_XPSR, UC_ARM_REG_IPSR})
            if (f.read(id) != get(id)) ok_ = false;
    }
    put(UC_ARM_REG_APSR, 0x000F'0000u);  // GE, which only a write of APSR sets
    if (f.xpsr() != get(UC_ARM_REG_XPSR)) ok_ = false;
    restore();
    if (!ok_ || snap() != initial_) return {};
    return f;
}

RegisterFile RegisterFile::attach(uc_engine* uc) { return Finder(uc).find(); }

}  // namespace varnel::sim::unicorn

#endif
