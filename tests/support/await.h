// Waiting for a condition that another process or thread brings about, and
// for a count that grows (syncs, requests) without asking how fast it grows.
#pragma once

#include <chrono>
#include <cstddef>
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

// Polls `count` every millisecond until it reaches `target` (true). Fails
// (false) only when the count has not grown for `stall`: a slow, loaded or
// emulated machine takes longer to get there, only a count that stopped
// growing fails. A test asks for a small target: it is the least that shows
// the behaviour, never a rate.
template <typename Count>
bool AwaitCount(Count count, size_t target, std::chrono::milliseconds stall = kGuardTimeout) {
    size_t last = count();
    auto deadline = std::chrono::steady_clock::now() + stall;
    for (;;) {
        const size_t now = count();
        if (now >= target) return true;
        if (now != last) {
            last = now;
            deadline = std::chrono::steady_clock::now() + stall;
        } else if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace test_support
