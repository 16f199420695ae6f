// The fixture of the device tests: the stand-in settings server, a thread of
// the test process serving in its private IPC namespace, and a simulated
// device (simulated_device.h) on which the test starts the real daemon.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "simulated_device.h"
#include "stand_in_server.h"

namespace daemon_test {

inline constexpr int32_t kServerNameCommand = 3;
inline constexpr int32_t kDaemonClientId = 7;
inline constexpr char kForced[] = "force sync signal\n";
inline constexpr char kDisabled[] = "ntp sync is disabled\n";
inline constexpr char kRefused[] = "[meridex] refused NTP server name\n";
inline constexpr char kNoServerName[] = "[meridex] settings server gave no NTP server name\n";

inline std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

inline std::string QueueLine(int queue_id) { return "queue id:" + std::to_string(queue_id) + "\n"; }

// True when this process's IPC namespace is not the one of the process that
// started it (the test main leaves the runner's namespace at start-up): only
// then may a test change the namespace's IPC limits.
inline bool InPrivateIpcNamespace() {
    struct stat own;
    struct stat parent;
    const std::string parent_ns = "/proc/" + std::to_string(getppid()) + "/ns/ipc";
    return stat("/proc/self/ns/ipc", &own) == 0 && stat(parent_ns.c_str(), &parent) == 0 &&
           own.st_ino != parent.st_ino;
}

class DaemonOnDevice : public testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(server_.Start()); }

    std::string QueueLine() const { return daemon_test::QueueLine(server_.queue_id()); }

    void StartDaemon(const DaemonStart& start = {}) { ASSERT_TRUE(device_.StartDaemon(start)); }

    // Every request the daemon made must be the field-2 read of client 7.
    void ExpectServerNameRequests(size_t count) const {
        const auto requests = server_.Requests();
        ASSERT_EQ(requests.size(), count);
        for (const auto& request : requests) {
            EXPECT_EQ(request.mtype, 1);
            EXPECT_EQ(request.command, kServerNameCommand);
            EXPECT_EQ(request.source, kDaemonClientId);
            EXPECT_EQ(request.reserved, 0);
            EXPECT_EQ(request.length, 0);
            EXPECT_EQ(request.offset, 0);
            EXPECT_EQ(request.text_size, 20);
        }
    }

    stand_in::StandInServer server_;
    SimulatedDevice device_;
};

}  // namespace daemon_test
