// Waiting in a test for what another process or thread does: the condition is looked at every
// `every` until it holds, for `limit` at most.
#pragma once

#include <chrono>
#include <thread>

namespace varnel::test {

// Whether `done()` came to hold within `limit`.
template <class Done>
bool wait_until(Done done, std::chrono::milliseconds limit, std::chrono::milliseconds every) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(every);
    }
}

}  // namespace varnel::test
