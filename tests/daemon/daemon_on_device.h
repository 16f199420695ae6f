// The fixture of the device tests: the stand-in settings server, a thread of
// the test process serving in its private IPC namespace, and a simulated
// device (simulated_device.h) on which the test starts the real daemon.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "client_lines.h"
#include "simulated_device.h"
#include "stand_in_server.h"
#include "sync_transcript.h"

namespace daemon_test {

inline constexpr int32_t kServerNameCommand = 3;
inline constexpr int32_t kDaemonClientId = 7;
inline constexpr char kForced[] = "force sync signal\n";
inline constexpr char kDisabled[] = "ntp sync is disabled\n";
inline constexpr char kRefused[] = "[meridex] refused NTP server name\n";
inline constexpr char kNoServerName[] = "[meridex] settings server gave no NTP server name\n";

inline std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

using test_support::QueueLine;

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

    // Writes `settings`, starts the daemon and waits for its start-up sync
    // to `server` and one whole idle pass after it; `transcript` is then
    // all the daemon has written. Call it through ASSERT_NO_FATAL_FAILURE.
    void StartSyncedTo(const std::string& settings, const std::string& server,
                       std::string& transcript, const DaemonStart& start = {}) {
        device_.WriteSettings(settings);
        ASSERT_TRUE(device_.StartDaemon(start));
        transcript = QueueLine() + test_support::SyncTo(server);
        ASSERT_EQ(device_.AwaitTranscript(transcript), transcript);
        ASSERT_TRUE(device_.AwaitIdlePass());
    }

    // Forces a sync and waits until it has written `lines` and the daemon
    // has run one more whole idle pass; `transcript` (all the daemon had
    // written before) grows by the signal's line and `lines`. Call it
    // through ASSERT_NO_FATAL_FAILURE.
    void ForcedSync(const std::string& lines, std::string& transcript) {
        device_.Signal(SIGUSR1);
        transcript += kForced + lines;
        ASSERT_EQ(device_.AwaitTranscript(transcript), transcript);
        ASSERT_TRUE(device_.AwaitIdlePass());
    }

    // The server answers the next `count` requests with a failure.
    void FailNextRequests(int count) {
        for (int i = 0; i < count; ++i) {
            stand_in::ReplyPlan failed;
            failed.length = -1;
            server_.PushPlan(failed);
        }
    }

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
