// Helpers shared by the settings client's core tests: kernel limits of the
// private IPC namespace that make queue or segment creation fail, a look at
// what lies in the queue, and threads blocked in a request.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "await.h"
#include "client/client_state.h"
#include "settings_client/settings_client.h"

namespace client_test {

// A guard against a hang, never a measure of speed (see await.h).
inline constexpr auto kWait = test_support::kGuardTimeout;

// Sets a System V limit of this process's (private) IPC namespace, e.g.
// "msgmni" or "shmmni", and puts the old value back when it goes.
class KernelLimit {
  public:
    KernelLimit(const std::string& name, const std::string& value)
        : path_("/proc/sys/kernel/" + name) {
        std::ifstream in(path_);
        std::getline(in, old_value_);
        Write(value);
    }
    ~KernelLimit() { Write(old_value_); }
    KernelLimit(const KernelLimit&) = delete;
    KernelLimit& operator=(const KernelLimit&) = delete;

  private:
    void Write(const std::string& value) {
        std::ofstream out(path_);
        out << value << "\n";
        out.close();
        ASSERT_TRUE(out) << "cannot write " << path_;
    }
    std::string path_;
    std::string old_value_;
};

// Messages waiting in a queue, and the pid of its last sender (0: none yet).
struct QueueStatus {
    uint64_t messages = 0;
    pid_t last_sender = 0;
};

inline QueueStatus StatusOf(int queue_id) {
    msqid_ds status{};
    EXPECT_EQ(msgctl(queue_id, IPC_STAT, &status), 0) << "queue " << queue_id;
    return {static_cast<uint64_t>(status.msg_qnum), status.msg_lspid};
}

inline pid_t ThreadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// Waits until thread `tid` of this process sleeps in the kernel (blocked in
// a receive or on a lock). False when it did not within kWait.
inline bool WaitUntilBlocked(pid_t tid) {
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(path);
        std::string line;
        std::getline(in, line);
        // "tid (name) S ...": the state follows the last ')'.
        const auto name_end = line.rfind(')');
        if (name_end != std::string::npos && line.size() > name_end + 2 &&
            line[name_end + 2] == 'S') {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Runs `call` (one that blocks, e.g. a request whose reply is held) on a
// thread of its own, which records its kernel thread id first, so that the
// test can wait until the call sleeps in the kernel. When the test leaves,
// also through a failed assertion, a thread not yet joined is released by
// `unblock` (e.g. the held reply let go) and joined.
class BlockingCall {
  public:
    template <typename Call, typename Unblock>
    BlockingCall(Call call, Unblock unblock)
        : unblock_(std::move(unblock)), thread_([this, call]() mutable {
              tid_ = ThreadId();
              call();
          }) {}
    ~BlockingCall() {
        if (!thread_.joinable()) return;
        unblock_();
        thread_.join();
    }
    BlockingCall(const BlockingCall&) = delete;
    BlockingCall& operator=(const BlockingCall&) = delete;

    // Waits until the call sleeps in the kernel; false when it did not
    // within kWait.
    bool WaitUntilBlocked() const {
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        while (tid_.load() == 0) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::yield();
        }
        return client_test::WaitUntilBlocked(tid_.load());
    }

    pthread_t native_handle() { return thread_.native_handle(); }
    // Waits for the call to return (the test has released it).
    void Join() { thread_.join(); }

  private:
    std::function<void()> unblock_;
    std::atomic<pid_t> tid_{0};
    std::thread thread_;  // last: it starts once the members above exist
};

inline const settings_client::ClientState& State() { return settings_client::client_state; }

}  // namespace client_test
