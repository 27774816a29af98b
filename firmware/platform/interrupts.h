// Masking the configurable interrupts around a few instructions that a handler must see as one step.
#pragma once

#include <cstdint>

namespace platform {

// PRIMASK set for the object's lifetime, then restored to what it was.
class InterruptLock {
public:
    InterruptLock() { asm volatile("mrs %0, primask\n\tcpsid i" : "=r"(saved_) : : "memory"); }
    ~InterruptLock() { asm volatile("msr primask, %0" : : "r"(saved_) : "memory"); }
    InterruptLock(const InterruptLock&) = delete;
    InterruptLock& operator=(const InterruptLock&) = delete;

private:
    std::uint32_t saved_;
};

}  // namespace platform
