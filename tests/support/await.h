// Waiting for a condition that another process or thread brings about.
#pragma once

#include <chrono>
#include <thread>

namespace test_support {

// How long a test waits for something that should happen at once: far
// longer than any healthy run needs (also under emulation and sanitizers),
// so that only a real hang runs into it.
inline constexpr std::chrono::seconds kGuardTimeout{30};

// Polls `condition` every millisecond until it holds (true) or `timeout` has
// passed (false).
template <typename Condition>
bool Await(Condition condition, std::chrono::milliseconds timeout = kGuardTimeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace test_support
