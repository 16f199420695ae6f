// The real ntpsyncd binary on a simulated device (see simulated_device.h),
// with the stand-in settings server answering field 2 (command 3) in the
// test's private IPC namespace. Every test compares the whole transcript:
// the daemon's exact lines and the exact commands, in order.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "daemon_on_device.h"
#include "long_name.h"
#include "sync_transcript.h"

namespace {

using daemon_test::Bytes;
using daemon_test::DaemonOnDevice;
using daemon_test::kDisabled;
using daemon_test::kForced;
using daemon_test::kNoServerName;
using daemon_test::kRefused;
using daemon_test::kServerNameCommand;
using daemon_test::SimulatedDevice;
using test_support::LongName;
using test_support::SyncTo;

bool Exists(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

TEST_F(DaemonOnDevice, SyncsAtStartUpAndAgainOnSigusr1) {
    server_.SetReply(kServerNameCommand, Bytes("time.example.com"));
    std::string expected;
    ASSERT_NO_FATAL_FAILURE(
        StartSyncedTo("enable 1\nDHCP 0\ntimezone CET-1CEST\n", "time.example.com", expected));
    EXPECT_EQ(device_.Transcript(), expected) << "no second sync without a signal";

    ASSERT_NO_FATAL_FAILURE(ForcedSync(SyncTo("time.example.com"), expected));
    EXPECT_EQ(device_.Transcript(), expected);
    ExpectServerNameRequests(2);
}

TEST_F(DaemonOnDevice, ReadsTheSettingsFileAfreshAtEverySync) {
    server_.SetReply(kServerNameCommand, Bytes("ntp.example.net"));
    std::string expected;
    ASSERT_NO_FATAL_FAILURE(StartSyncedTo("DHCP 1\nenable 1\n", "pool.ntp.org", expected));

    // A file that has gone keeps the values read last.
    device_.RemoveSettings();
    ASSERT_TRUE(device_.AwaitIdlePass());
    ASSERT_NO_FATAL_FAILURE(ForcedSync(SyncTo("pool.ntp.org"), expected));

    device_.WriteSettings("enable 0\n");
    ASSERT_TRUE(device_.AwaitIdlePass());
    ASSERT_NO_FATAL_FAILURE(ForcedSync(kDisabled, expected));

    device_.WriteSettings("ENABLE 1\ndhcp 0\n");
    ASSERT_TRUE(device_.AwaitIdlePass());
    ASSERT_NO_FATAL_FAILURE(ForcedSync(SyncTo("ntp.example.net"), expected));
    EXPECT_EQ(device_.Transcript(), expected);
    ExpectServerNameRequests(1);  // DHCP and disabled syncs never ask
}

TEST_F(DaemonOnDevice, Sigusr1WhileTheServerNameRequestWaitsIsAbsorbedByThatSync) {
    device_.WriteSettings("enable 1\n");
    stand_in::ReplyPlan held;
    held.hold = true;
    server_.PushPlan(held);
    server_.SetReply(kServerNameCommand, Bytes("time.example.com"));
    StartDaemon();

    ASSERT_TRUE(server_.WaitForRequests(1, daemon_test::kGuardTimeout));
    ASSERT_TRUE(device_.AwaitBlockedIn("msgrcv"));
    device_.Signal(SIGUSR1);
    const std::string interrupted = QueueLine() + kForced;
    ASSERT_EQ(device_.AwaitTranscript(interrupted), interrupted);

    server_.Release();
    const std::string expected = interrupted + SyncTo("time.example.com");
    ASSERT_EQ(device_.AwaitTranscript(expected), expected);
    ASSERT_TRUE(device_.AwaitIdlePass());
    EXPECT_EQ(device_.Transcript(), expected) << "the signal must not cause a second sync";
    ExpectServerNameRequests(1);
}

// One start-up sync per case: settings file, the server's answer to field 2,
// and what the transcript must show after the queue line.
struct SyncCase {
    const char* name;
    const char* settings;  // nullptr: no settings file
    std::string reply;     // bytes the server holds for field 2
    int failures;          // requests answered with a failure before the bytes
    // With CANARY standing for the canary file's path and QUEUE for the
    // queue line written when the daemon registers again.
    std::string expected;
    size_t requests;
};

std::vector<SyncCase> SyncCases() {
    const char* stored = "enable 1\nDHCP 0\n";
    return {
        {"NoSettingsFile", nullptr, "ntp.example.net", 0, kDisabled, 0},
        {"Disabled", "enable 0\nDHCP 0\n", "ntp.example.net", 0, kDisabled, 0},
        {"DisabledByAWord", "enable on\n", "ntp.example.net", 0, kDisabled, 0},
        {"Dhcp", "enable 1\nDHCP 1\n", "ntp.example.net", 0, SyncTo("pool.ntp.org"), 0},
        {"StoredName", stored, "ntp.example.net", 0, SyncTo("ntp.example.net"), 1},
        {"StoredAddress", stored, "2001:db8::123", 0, SyncTo("2001:db8::123"), 1},
        {"LongestHostName", stored, LongName(253), 0, SyncTo(LongName(253)), 1},
        // The server holds more than 256 bytes: the daemon gets 256 without
        // a NUL and takes all of them, which is too long for a host name.
        {"FullBufferWithoutNul", stored, LongName(300), 0, kRefused, 1},
        {"NulInside", stored, std::string("ntp.example.net\0;touch CANARY", 29), 0,
         SyncTo("ntp.example.net"), 1},
        {"EmptyName", stored, "", 0, SyncTo(""), 1},
        // A failed request makes the daemon register again and ask once more.
        {"NameAtTheSecondRequest", stored, "ntp.example.net", 1,
         "QUEUE" + SyncTo("ntp.example.net"), 2},
        {"NoNameFromTheServer", stored, "ntp.example.net", 2, std::string("QUEUE") + kNoServerName,
         2},
        {"CommandSubstitution", stored, "$(touch CANARY)", 0, kRefused, 1},
        {"Backquotes", stored, "`touch CANARY`", 0, kRefused, 1},
        {"Semicolon", stored, "ntp.example.net;touch CANARY", 0, kRefused, 1},
        {"AndList", stored, "ntp.example.net&&touch CANARY", 0, kRefused, 1},
        {"Pipe", stored, "x|touch CANARY", 0, kRefused, 1},
        {"NewLine", stored, "ntp.example.net\ntouch CANARY", 0, kRefused, 1},
        {"Redirection", stored, "x>CANARY", 0, kRefused, 1},
        {"ExtraArguments", stored, "-i 1 -h x", 0, kRefused, 1},
        {"OptionAsName", stored, "-d", 0, kRefused, 1},
    };
}

void PrintTo(const SyncCase& c, std::ostream* out) { *out << c.name; }

class StartUpSync : public DaemonOnDevice, public testing::WithParamInterface<SyncCase> {};

std::string Replace(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

TEST_P(StartUpSync, ShowsExactlyTheExpectedLinesAndCommands) {
    const SyncCase& c = GetParam();
    const std::string canary = device_.ScratchPath("canary");
    if (c.settings != nullptr) device_.WriteSettings(c.settings);
    server_.SetReply(kServerNameCommand, Bytes(Replace(c.reply, "CANARY", canary)));
    FailNextRequests(c.failures);
    StartDaemon();

    const std::string expected = QueueLine() + Replace(c.expected, "QUEUE", QueueLine());
    ASSERT_EQ(device_.AwaitTranscript(expected), expected);
    ASSERT_TRUE(server_.WaitForHandled(c.requests, daemon_test::kGuardTimeout));
    // One more pass: whatever the sync could still have run has run now.
    ASSERT_TRUE(device_.AwaitIdlePass());
    EXPECT_EQ(device_.Transcript(), expected);
    EXPECT_FALSE(Exists(canary)) << "a shell ran the server name";
    ExpectServerNameRequests(c.requests);
}

INSTANTIATE_TEST_SUITE_P(Cases, StartUpSync, testing::ValuesIn(SyncCases()),
                         [](const testing::TestParamInfo<SyncCase>& param_info) {
                             return std::string(param_info.param.name);
                         });

// SettingsClientInit failures, caused by limits of the private IPC namespace:
// the daemon ends with status 255 after the settings client's lines, and
// nothing else happens.
struct InitFailure {
    const char* limit;  // in /proc/sys/kernel
    const char* lines;
};

void PrintTo(const InitFailure& failure, std::ostream* out) { *out << failure.limit; }

class InitFailureOnDevice : public testing::TestWithParam<InitFailure> {};

TEST_P(InitFailureOnDevice, EndsWithStatus255) {
    // The limit below is changed for this namespace only; never for the
    // machine's own.
    ASSERT_TRUE(daemon_test::InPrivateIpcNamespace());
    {
        std::ofstream limit(std::string("/proc/sys/kernel/") + GetParam().limit);
        limit << "0\n";
        limit.close();
        ASSERT_TRUE(limit) << "cannot set " << GetParam().limit;
    }
    SimulatedDevice device;
    device.WriteSettings("enable 1\nDHCP 1\n");
    ASSERT_TRUE(device.StartDaemon());
    EXPECT_EQ(device.AwaitExit(), 255);
    EXPECT_EQ(device.Transcript(), GetParam().lines);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, InitFailureOnDevice,
    testing::Values(InitFailure{"shmmni", "Error:Share Memory init fail\n"},
                    InitFailure{"msgmni", "Creat queue id:-1\nqueue id:-1\nError:Msg_Init fail\n"}),
    [](const testing::TestParamInfo<InitFailure>& param_info) {
        return std::string(param_info.param.limit);
    });

}  // namespace
