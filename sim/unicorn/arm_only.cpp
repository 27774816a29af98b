// Stand-ins for the entry points of Unicorn's other architectures. Debian's libunicorn.a holds them
// all, and its uc.c refers to each one's set-up and context register access, so every program
// linking it would take in all of them: some 10 MB of code and 57 000 relocations that the loader
// applies at each start of a position-independent program (about 5 ms here). The board opens ARM
// only; these definitions, linked as objects ahead of the archive, keep the other architectures'
// objects out. Should the archive ever bring one in anyway, the link fails on a duplicate symbol.
#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void not_built_in() {
    std::fputs("varnel: Unicorn was linked with its ARM architecture only\n", stderr);
    std::abort();
}

}  // namespace

#define VARNEL_NO_ARCH(arch)                                                                       \
    extern "C" void arch##_uc_init(void*) { not_built_in(); }                                      \
    extern "C" int arch##_context_reg_read(void*, unsigned*, void**, int) { not_built_in(); }      \
    extern "C" int arch##_context_reg_write(void*, unsigned*, void* const*, int) { not_built_in(); }

VARNEL_NO_ARCH(x86)
VARNEL_NO_ARCH(arm64)
VARNEL_NO_ARCH(m68k)
VARNEL_NO_ARCH(mips)
VARNEL_NO_ARCH(mipsel)
VARNEL_NO_ARCH(mips64)
VARNEL_NO_ARCH(mips64el)
VARNEL_NO_ARCH(ppc)
VARNEL_NO_ARCH(ppc64)
VARNEL_NO_ARCH(riscv32)
VARNEL_NO_ARCH(riscv64)
VARNEL_NO_ARCH(s390)
VARNEL_NO_ARCH(sparc)
VARNEL_NO_ARCH(sparc64)
VARNEL_NO_ARCH(tricore)
