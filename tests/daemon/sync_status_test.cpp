// The sync status file /var/run/ntpsyncd.status, written by the real daemon
// on the simulated device: its content after each kind of sync, the
// "last_synced" it carries over failed syncs, its atomic replacement while a
// reader reads it during a storm of forced syncs, and what the daemon does
// when /var/run cannot take it or something was planted at its names.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "daemon_on_device.h"
#include "daemon_under_test.h"
#include "file_text.h"
#include "sync_status_text.h"
#include "sync_transcript.h"

namespace {

using daemon_test::Bytes;
using daemon_test::DaemonOnDevice;
using daemon_test::kDisabled;
using daemon_test::kServerNameCommand;
using daemon_test::RunDirectory;
using test_support::Await;
using test_support::ParseSyncStatus;
using test_support::ReadFile;
using test_support::SyncStatusText;
using test_support::SyncTo;
using test_support::WriteFile;

constexpr char kStatus[] = "run/ntpsyncd.status";
constexpr char kTemporary[] = "run/ntpsyncd.status.tmp";
constexpr char kPool[] = "pool.ntp.org";
constexpr char kDoNotTouch[] = "DO NOT TOUCH\n";

bool Exists(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

// Permission bits and type of the file itself (a link is not followed).
mode_t FileMode(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0 ? info.st_mode : 0;
}

class SyncStatusOnDevice : public DaemonOnDevice {
  protected:
    std::string Scratch(const std::string& name) const { return device_.ScratchPath(name); }

    // The status file as the test reads it; fails the test when it is not
    // exactly the six well-formed lines.
    SyncStatusText Status() const {
        const std::string text = ReadFile(Scratch(kStatus));
        const std::optional<SyncStatusText> status = ParseSyncStatus(text);
        EXPECT_TRUE(status.has_value()) << "malformed status file:\n" << text;
        return status.value_or(SyncStatusText{});
    }

    std::string expected_;
};

// --- The status after one sync, for every outcome -------------------------------

struct StatusCase {
    const char* name;
    const char* settings;
    std::string reply;   // what the server holds for field 2
    int failures;        // requests answered with a failure first
    const char* client;  // the NTP client: nullptr the fake, "" none at all
    const char* outcome;
    const char* server;
    int client_status;
    bool step;  // a value after "step" (the client ran), or the key alone
};

void PrintTo(const StatusCase& c, std::ostream* out) { *out << c.name; }

class StatusOfOneSync : public SyncStatusOnDevice,
                        public testing::WithParamInterface<StatusCase> {};

TEST_P(StatusOfOneSync, NamesTheOutcomeTheServerTheClientsExitStatusAndTheStep) {
    const StatusCase& c = GetParam();
    device_.WriteSettings(c.settings);
    server_.SetReply(kServerNameCommand, Bytes(c.reply));
    FailNextRequests(c.failures);
    if (c.client == nullptr) {
        // the fake that prints its arguments and exits with 0
    } else if (c.client[0] == '\0') {
        std::filesystem::remove(Scratch("zarvik/ntpclient"));
    } else {
        device_.WriteProgram("zarvik/ntpclient", c.client);
    }

    const std::time_t before = std::time(nullptr);
    // A umask that would leave the owner alone able to read the file.
    daemon_test::DaemonStart start;
    start.umask = 0277;
    StartDaemon(start);
    ASSERT_TRUE(device_.AwaitIdlePass());
    const std::time_t after = std::time(nullptr);

    const SyncStatusText status = Status();
    EXPECT_EQ(status.outcome, c.outcome);
    EXPECT_EQ(status.server, c.server);
    EXPECT_EQ(status.client_status, c.client_status);
    EXPECT_GE(status.attempt, before);
    EXPECT_LE(status.attempt, after);
    EXPECT_EQ(status.last_synced, std::string(c.outcome) == "synced" ? status.attempt : 0);
    // The fakes leave the clock alone: a step near zero, or none at all.
    EXPECT_EQ(!status.step.empty(), c.step) << "step '" << status.step << "'";
    EXPECT_LT(std::abs(status.step_seconds), 0.5) << status.step;
    EXPECT_EQ(FileMode(Scratch(kStatus)), S_IFREG | 0644);
    EXPECT_FALSE(Exists(Scratch(kTemporary)));
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, StatusOfOneSync,
    testing::Values(StatusCase{"Disabled", "enable 0\n", "ntp.example.net", 0, nullptr, "disabled",
                               "", -1, false},
                    StatusCase{"NoServerName", "enable 1\n", "ntp.example.net", 2, nullptr,
                               "no-server-name", "", -1, false},
                    // A refused name never reaches the file: it could forge lines.
                    StatusCase{"RefusedName", "enable 1\n", "x\noutcome synced", 0, nullptr,
                               "refused-name", "", -1, false},
                    StatusCase{"ClientNotRun", "enable 1\nDHCP 1\n", "", 0, "", "client-not-run",
                               kPool, -1, false},
                    StatusCase{"ClientExitedWith3", "enable 1\nDHCP 1\n", "", 0,
                               "#!/bin/sh\nexit 3\n", "client-failed", kPool, 3, true},
                    StatusCase{"ClientEndedBySignal", "enable 1\nDHCP 1\n", "", 0,
                               "#!/bin/sh\nkill -TERM $$\n", "client-failed", kPool, -1, true},
                    StatusCase{"SyncedWithThePool", "enable 1\nDHCP 1\n", "", 0, nullptr, "synced",
                               kPool, 0, true},
                    StatusCase{"SyncedWithTheStoredName", "enable 1\n", "ntp.example.net", 0,
                               nullptr, "synced", "ntp.example.net", 0, true},
                    StatusCase{"SyncedWithAnEmptyName", "enable 1\n", "", 0, nullptr, "synced", "",
                               0, true}),
    [](const testing::TestParamInfo<StatusCase>& param_info) {
        return std::string(param_info.param.name);
    });

// --- Over several syncs ------------------------------------------------------------

TEST_F(SyncStatusOnDevice, LastSyncedKeepsTheLatestSyncThatWorked) {
    ASSERT_NO_FATAL_FAILURE(StartSyncedTo("enable 1\nDHCP 1\n", kPool, expected_));
    const SyncStatusText first = Status();
    ASSERT_EQ(first.outcome, "synced");
    ASSERT_EQ(first.last_synced, first.attempt);

    device_.WriteProgram("zarvik/ntpclient", "#!/bin/sh\nexit 1\n");
    ASSERT_NO_FATAL_FAILURE(
        ForcedSync("[meridex] sync to NTP pool.ntp.org\nhwclock [-uw]\n", expected_));
    const SyncStatusText failed = Status();
    EXPECT_EQ(failed.outcome, "client-failed");
    EXPECT_EQ(failed.client_status, 1);
    EXPECT_GE(failed.attempt, first.attempt);
    EXPECT_EQ(failed.last_synced, first.attempt);

    device_.WriteSettings("enable 0\n");
    ASSERT_NO_FATAL_FAILURE(ForcedSync(kDisabled, expected_));
    const SyncStatusText disabled = Status();
    EXPECT_EQ(disabled.outcome, "disabled");
    EXPECT_EQ(disabled.server, "");
    EXPECT_EQ(disabled.last_synced, first.attempt);

    // Every idle pass above took a second: this sync's clock reading is a
    // later one.
    device_.WriteSettings("enable 1\nDHCP 1\n");
    device_.WriteProgram("zarvik/ntpclient", "#!/bin/sh\nexit 0\n");
    ASSERT_NO_FATAL_FAILURE(
        ForcedSync("[meridex] sync to NTP pool.ntp.org\nhwclock [-uw]\n", expected_));
    const SyncStatusText again = Status();
    EXPECT_EQ(again.outcome, "synced");
    EXPECT_GT(again.attempt, first.attempt);
    EXPECT_EQ(again.last_synced, again.attempt);
    EXPECT_EQ(device_.Transcript(), expected_) << "the status must add no line";
}

// The status is written as soon as the NTP client has ended: an hwclock
// that never returns (an RTC that never answers) holds the daemon, not the
// status. In a PID namespace of its own, so that hwclock ends with it.
TEST_F(SyncStatusOnDevice, IsWrittenBeforeAnHwclockThatNeverReturns) {
    device_.WriteSettings("enable 1\nDHCP 1\n");
    device_.WriteProgram("bin/hwclock", daemon_test::FakeProgram("hwclock") + "exec sleep 600\n");
    daemon_test::DaemonStart start;
    start.pid_namespace = true;
    StartDaemon(start);
    const std::string expected = QueueLine() + SyncTo(kPool);
    ASSERT_EQ(device_.AwaitTranscript(expected), expected);

    ASSERT_TRUE(Await([&] { return ParseSyncStatus(ReadFile(Scratch(kStatus))).has_value(); }))
        << "no status while hwclock runs";
    const SyncStatusText status = Status();
    EXPECT_EQ(status.outcome, "synced");
    EXPECT_EQ(status.server, kPool);
    EXPECT_EQ(status.client_status, 0);
    EXPECT_EQ(status.last_synced, status.attempt);
    EXPECT_EQ(device_.Transcript(), expected);
}

// A reader that reads the file over and over while SIGUSR1 forces one sync
// after another must only ever find a whole status: the old one or the new.
TEST_F(SyncStatusOnDevice, AReaderNeverSeesAPartOfTheFileDuringAStormOfSyncs) {
    // Each sync replaces the file once while the reader reads it hundreds of
    // times, so a dozen syncs catch a writer that is not atomic many times
    // over. The storm lasts that many syncs however long they take here (on
    // an emulated ARM kernel about half a second each); only syncs that stop
    // coming fail it.
    constexpr size_t kSyncs = 12;
    device_.WriteSettings("enable 1\nDHCP 1\n");
    // Exit statuses 0, 1 and 2 by turns: successive files differ.
    device_.WriteProgram("zarvik/ntpclient", "#!/bin/sh\nexit $(($$ % 3))\n");
    StartDaemon();
    const std::string status_path = Scratch(kStatus);
    ASSERT_TRUE(Await([&] { return Exists(status_path); }));

    std::atomic<bool> running{true};
    std::atomic<size_t> reads{0};
    std::atomic<size_t> bad_reads{0};
    std::string first_bad;
    std::set<std::string> seen;
    std::thread reader([&] {
        while (running) {
            const std::string text = ReadFile(status_path);
            ++reads;
            if (!ParseSyncStatus(text)) {
                if (bad_reads++ == 0) first_bad = text;
                continue;
            }
            seen.insert(text);
        }
    });
    std::thread storm([&] {
        while (running) {
            device_.Signal(SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    const auto syncs_so_far = [&] {
        const std::string transcript = device_.Transcript();
        size_t syncs = 0;
        for (size_t at = transcript.find("hwclock"); at != std::string::npos;
             at = transcript.find("hwclock", at + 1)) {
            ++syncs;
        }
        return syncs;
    };
    const bool stormed = test_support::AwaitCount(syncs_so_far, kSyncs);
    running = false;
    storm.join();
    reader.join();
    ASSERT_TRUE(stormed) << "the syncs stopped during the storm, after " << syncs_so_far();
    ASSERT_TRUE(device_.AwaitIdlePass()) << "the daemon did not come to rest after the storm";

    EXPECT_EQ(bad_reads.load(), 0u) << "of " << reads.load() << " reads; the first:\n" << first_bad;
    EXPECT_GT(seen.size(), 1u) << "the file never changed while it was read";
    EXPECT_FALSE(Exists(Scratch(kTemporary)));
    RecordProperty("reads", static_cast<int>(reads.load()));
    RecordProperty("different_files_read", static_cast<int>(seen.size()));
}

// --- The step: a client that moves the wall clock -------------------------------

// The daemon runs with a wall clock of its own (tests/support/wall_clock_shim.c,
// preloaded): the fake NTP client moves it by what the test planned for
// that sync, and the status must give that step, sign and size, to the
// microsecond. The shim holds the two clocks of each reading together, so
// the step is exact however slow the machine; the real clock is never
// touched.
TEST_F(SyncStatusOnDevice, TheStepIsWhatTheClientMovedTheWallClockBy) {
    const struct {
        int64_t nanoseconds;
        const char* step;
    } moves[] = {
        {1234567891000, "1234.567891"},    // forward
        {-3600000250000, "-3600.000250"},  // back by an hour and a little
        {0, "0.000000"},                   // not moved
        {-500000, "-0.000500"},            // back by less than a second
        {999999500, "1.000000"},           // rounded up into the next second
        {-400, "0.000000"},                // rounds to no step, and no sign
    };
    device_.WriteSettings("enable 1\nDHCP 1\n");
    device_.WriteProgram(
        "zarvik/ntpclient",
        daemon_test::FakeProgram(
            "ntpclient", "mv -f /opt/zarvik/next_offset /opt/zarvik/wall_offset 2>/dev/null\n"));
    daemon_test::DaemonStart start;
    start.environment = {std::string("LD_PRELOAD=") + kWallClockShim,
                         "NTPSYNCD_TEST_WALL_OFFSET_FILE=/opt/zarvik/wall_offset"};
    // AddressSanitizer would refuse a library preloaded ahead of its own.
    const char* const asan_options = std::getenv("ASAN_OPTIONS");
    start.environment.push_back(std::string("ASAN_OPTIONS=") +
                                (asan_options != nullptr ? asan_options : "") +
                                ":verify_asan_link_order=0");
    StartDaemon(start);
    const auto syncs = [&] {
        const std::string transcript = device_.Transcript();
        size_t count = 0;
        for (size_t at = transcript.find("hwclock"); at != std::string::npos;
             at = transcript.find("hwclock", at + 1)) {
            ++count;
        }
        return count;
    };
    ASSERT_TRUE(Await([&] { return syncs() == 1; }));
    ASSERT_TRUE(device_.AwaitIdlePass());
    EXPECT_EQ(Status().step, "0.000000") << "the start-up sync, the clock not moved";

    int64_t offset = 0;
    for (const auto& move : moves) {
        SCOPED_TRACE(move.step);
        offset += move.nanoseconds;
        // Placed whole, for the next client to put in the shim's place.
        ASSERT_TRUE(WriteFile(Scratch("zarvik/next_offset.new"), std::to_string(offset)));
        std::filesystem::rename(Scratch("zarvik/next_offset.new"), Scratch("zarvik/next_offset"));
        const size_t before = syncs();
        device_.Signal(SIGUSR1);
        ASSERT_TRUE(Await([&] { return syncs() > before; })) << "no sync for SIGUSR1";
        ASSERT_TRUE(device_.AwaitIdlePass());
        const SyncStatusText status = Status();
        EXPECT_EQ(status.outcome, "synced");
        EXPECT_EQ(status.step, move.step);
        EXPECT_FALSE(Exists(Scratch("zarvik/next_offset"))) << "the client did not run";
    }
}

// --- When the status cannot be written ----------------------------------------------

struct UnwritableCase {
    const char* name;
    RunDirectory run_directory;
    std::function<void(const std::string& run)> plant;  // in the scratch "run"
    // What must be in the daemon's /var/run afterwards (nullptr: no check).
    const char* listing;
};

void PrintTo(const UnwritableCase& c, std::ostream* out) { *out << c.name; }

class UnwritableStatus : public SyncStatusOnDevice,
                         public testing::WithParamInterface<UnwritableCase> {};

// The names in a directory, sorted, one a line.
std::string Listing(const std::string& directory) {
    std::set<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
        names.insert(entry.path().filename().string());
    }
    std::string listing;
    for (const std::string& name : names) listing += name + "\n";
    return listing;
}

TEST_P(UnwritableStatus, ChangesNothingAboutSyncingAndWritesNoLine) {
    const UnwritableCase& c = GetParam();
    if (c.plant) c.plant(Scratch("run"));
    daemon_test::DaemonStart start;
    start.run_directory = c.run_directory;
    ASSERT_NO_FATAL_FAILURE(StartSyncedTo("enable 1\nDHCP 1\n", kPool, expected_, start));
    ASSERT_NO_FATAL_FAILURE(ForcedSync(SyncTo(kPool), expected_));
    EXPECT_EQ(device_.Transcript(), expected_);
    if (c.listing != nullptr) {
        EXPECT_EQ(Listing(device_.DaemonPath("/var/run")), c.listing);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnwritableStatus,
    testing::Values(UnwritableCase{"NoVarRun", RunDirectory::kMissing, nullptr, nullptr},
                    UnwritableCase{"ReadOnly", RunDirectory::kReadOnly, nullptr, ""},
                    // A full file system takes the new file but not its text: the cut
                    // file is removed, never renamed into place.
                    UnwritableCase{"Full", RunDirectory::kFull, nullptr, "filler\n"},
                    UnwritableCase{"StatusNameIsADirectory", RunDirectory::kWritable,
                                   [](const std::string& run) {
                                       std::filesystem::create_directory(run + "/ntpsyncd.status");
                                   },
                                   "ntpsyncd.status\n"},
                    UnwritableCase{"TemporaryNameIsADirectory", RunDirectory::kWritable,
                                   [](const std::string& run) {
                                       std::filesystem::create_directory(run +
                                                                         "/ntpsyncd.status.tmp");
                                   },
                                   "ntpsyncd.status.tmp\n"}),
    [](const testing::TestParamInfo<UnwritableCase>& param_info) {
        return std::string(param_info.param.name);
    });

// --- What is found at the file's names ---------------------------------------------

struct FoundCase {
    const char* name;
    const char* at;  // "ntpsyncd.status" or "ntpsyncd.status.tmp" in the run directory
    // What is there: a link to "canary" (holding kDoNotTouch), a link to the
    // missing "through-link", or a stale file.
    enum { kLinkToCanary, kDanglingLink, kStaleFile } what;
};

void PrintTo(const FoundCase& c, std::ostream* out) { *out << c.name; }

class FoundAtTheNames : public SyncStatusOnDevice, public testing::WithParamInterface<FoundCase> {};

TEST_P(FoundAtTheNames, IsReplacedAndNothingIsWrittenThroughALink) {
    const FoundCase& c = GetParam();
    const std::string canary = Scratch("canary");
    const std::string through_link = Scratch("through-link");
    const std::string planted = Scratch(std::string("run/") + c.at);
    ASSERT_TRUE(WriteFile(canary, kDoNotTouch));
    switch (c.what) {
        case FoundCase::kLinkToCanary:
            ASSERT_EQ(symlink(canary.c_str(), planted.c_str()), 0);
            break;
        case FoundCase::kDanglingLink:
            ASSERT_EQ(symlink(through_link.c_str(), planted.c_str()), 0);
            break;
        case FoundCase::kStaleFile:
            ASSERT_TRUE(WriteFile(planted, "attempt 17"));  // cut short by a power cut
            break;
    }
    ASSERT_NO_FATAL_FAILURE(StartSyncedTo("enable 1\nDHCP 1\n", kPool, expected_));

    EXPECT_EQ(Status().outcome, "synced");
    EXPECT_EQ(FileMode(Scratch(kStatus)), S_IFREG | 0644) << "the status must be a file";
    EXPECT_FALSE(Exists(Scratch(kTemporary)));
    EXPECT_EQ(ReadFile(canary), kDoNotTouch);
    EXPECT_FALSE(Exists(through_link)) << "a file was created through the link";
    EXPECT_EQ(device_.Transcript(), expected_);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FoundAtTheNames,
    testing::Values(FoundCase{"LinkAtTheTemporaryName", "ntpsyncd.status.tmp",
                              FoundCase::kLinkToCanary},
                    FoundCase{"DanglingLinkAtTheTemporaryName", "ntpsyncd.status.tmp",
                              FoundCase::kDanglingLink},
                    FoundCase{"StaleTemporaryFile", "ntpsyncd.status.tmp", FoundCase::kStaleFile},
                    FoundCase{"LinkAtTheStatusName", "ntpsyncd.status", FoundCase::kLinkToCanary}),
    [](const testing::TestParamInfo<FoundCase>& param_info) {
        return std::string(param_info.param.name);
    });

}  // namespace
