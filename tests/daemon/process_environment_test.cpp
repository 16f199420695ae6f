// What the daemon inherits from whoever starts it, on the simulated device
// with the real daemon: closed standard descriptors and a blocked signal
// mask (a careless wrapper or supervisor), and the place of PID 1 in a PID
// namespace of its own (a container's entry point), where the orphans of
// its programs become its children and signals with their default action
// never arrive. Each test shows that the syncs, the status file and the
// way to end the daemon survive it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon_on_device.h"
#include "file_text.h"
#include "sync_status_text.h"
#include "sync_transcript.h"

namespace {

using daemon_test::ChildrenOf;
using daemon_test::DaemonOnDevice;
using daemon_test::DaemonStart;
using daemon_test::FakeProgram;
using daemon_test::ProcessState;
using test_support::Await;
using test_support::AwaitCount;
using test_support::ParseSyncStatus;
using test_support::ReadFile;
using test_support::SyncTo;

constexpr char kPool[] = "pool.ntp.org";
constexpr char kStatus[] = "run/ntpsyncd.status";

// Whether `text` is exactly what a synced sync leaves in the status file:
// the five lines of the pass it names, then a step (the fake client moves no
// clock, so its value is near zero).
bool IsSyncedStatus(const std::string& text) {
    const auto status = ParseSyncStatus(text);
    if (!status) return false;
    const std::string time = std::to_string(status->attempt);
    const std::string head = "attempt " + time +
                             "\noutcome synced\nserver pool.ntp.org\nclient_status 0\n" +
                             "last_synced " + time + "\nstep ";
    return text.compare(0, head.size(), head) == 0 && !status->step.empty() &&
           status->step_seconds > -0.5 && status->step_seconds < 0.5;
}

// Where descriptor `fd` of process `pid` leads; empty when it is closed.
std::string DescriptorTarget(pid_t pid, int fd) {
    char target[PATH_MAX];
    const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    const ssize_t length = readlink(link.c_str(), target, sizeof target);
    return length > 0 ? std::string(target, static_cast<size_t>(length)) : std::string();
}

// --- Closed standard descriptors and a blocked mask -----------------------------

// An NTP client that appends the numbers of its open descriptors to
// /opt/zarvik/descriptors, one line a run ("0 1 2"), leaving out the shell's
// own descriptor of this script; it prints nothing.
constexpr char kDescriptorReporter[] =
    "#!/bin/sh\n"
    "fds=\n"
    "for fd in /proc/self/fd/*; do\n"
    "  [ -e \"$fd\" ] || continue\n"          // the listing's own, closed by now
    "  [ \"$fd\" -ef \"$0\" ] && continue\n"  // the shell's copy of this script
    "  fds=\"$fds ${fd##*/}\"\n"
    "done\n"
    "echo \"${fds# }\" >>/opt/zarvik/descriptors\n";

struct StartState {
    const char* name;
    std::vector<int> closed_descriptors;
    std::vector<int> blocked_signals;
};

void PrintTo(const StartState& s, std::ostream* out) { *out << s.name; }

class CarelessStart : public DaemonOnDevice, public testing::WithParamInterface<StartState> {};

// A storm of SIGUSR1 forces sync after sync while a reader reads the status
// file: with a standard descriptor closed, the daemon's own files and pipes
// would take its number, and the signal's line would land in them. The storm
// lasts a few syncs, however long they take here; what is checked is what a
// storm must never do (a torn or wrong status, a program given the daemon's
// descriptors, a forced sync lost, the daemon ended), never how many syncs
// fit into a time.
TEST_P(CarelessStart, KeepsTheStatusWholeGivesItsProgramsTheStandardDescriptorsAndEndsOnSigterm) {
    constexpr size_t kSyncs = 5;
    const StartState& s = GetParam();
    device_.WriteSettings("enable 1\nDHCP 1\n");
    device_.WriteProgram("zarvik/ntpclient", kDescriptorReporter);
    DaemonStart start;
    start.closed_descriptors = s.closed_descriptors;
    start.blocked_signals = s.blocked_signals;
    StartDaemon(start);
    const std::string status_path = device_.ScratchPath(kStatus);
    ASSERT_TRUE(Await([&] { return ParseSyncStatus(ReadFile(status_path)).has_value(); }));

    // Descriptors 0-2 of the daemon: what was closed is /dev/null now, what
    // was open is as it was.
    const pid_t daemon = device_.daemon_pid();
    const std::string transcript = device_.ScratchPath("transcript");
    const std::string given[] = {"/dev/null", transcript, transcript};
    for (int fd = 0; fd <= 2; ++fd) {
        bool closed = false;
        for (const int c : s.closed_descriptors) closed = closed || c == fd;
        EXPECT_EQ(DescriptorTarget(daemon, fd), closed ? "/dev/null" : given[fd])
            << "descriptor " << fd;
    }

    std::atomic<bool> running{true};
    std::atomic<size_t> reads{0};
    std::atomic<size_t> bad_reads{0};
    std::string first_bad;
    std::thread reader([&] {
        while (running) {
            const std::string text = ReadFile(status_path);
            ++reads;
            if (!IsSyncedStatus(text)) {
                if (bad_reads++ == 0) first_bad = text;
            }
        }
    });
    std::thread storm([&] {
        while (running) {
            device_.Signal(SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    const std::string descriptors = device_.ScratchPath("zarvik/descriptors");
    const auto runs_so_far = [&] {
        const std::string runs = ReadFile(descriptors);
        return static_cast<size_t>(std::count(runs.begin(), runs.end(), '\n'));
    };
    const bool stormed = AwaitCount(runs_so_far, kSyncs);
    running = false;
    storm.join();
    reader.join();
    ASSERT_TRUE(stormed) << "the syncs stopped during the storm, after " << runs_so_far();
    // The last signals may force one more sync; then the daemon rests.
    ASSERT_TRUE(device_.AwaitIdlePass());
    ASSERT_TRUE(device_.AwaitIdlePass());
    // The storm left no forced sync behind: one more signal gives one sync.
    const size_t after_storm = runs_so_far();
    device_.Signal(SIGUSR1);
    ASSERT_TRUE(Await([&] { return runs_so_far() > after_storm; }))
        << "no sync for a SIGUSR1 after the storm";
    ASSERT_TRUE(device_.AwaitIdlePass());
    EXPECT_EQ(runs_so_far(), after_storm + 1);

    EXPECT_EQ(bad_reads.load(), 0u) << "of " << reads.load() << " reads; the first:\n" << first_bad;
    const std::string last = ReadFile(status_path);
    EXPECT_TRUE(IsSyncedStatus(last)) << last;
    // Every NTP client had 0, 1 and 2 open, and nothing else of the daemon's.
    std::istringstream runs(ReadFile(descriptors));
    size_t run_count = 0;
    for (std::string line; std::getline(runs, line); ++run_count) {
        ASSERT_EQ(line, "0 1 2") << "run " << run_count;
    }
    EXPECT_GE(run_count, kSyncs);

    device_.Signal(SIGTERM);
    const int wait_status = device_.AwaitWaitStatus();
    EXPECT_TRUE(wait_status >= 0 && WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == SIGTERM)
        << "SIGTERM did not end the daemon";
}

INSTANTIATE_TEST_SUITE_P(
    States, CarelessStart,
    testing::Values(StartState{"StandardErrorClosed", {2}, {}},
                    StartState{"OutputAndErrorClosed", {1, 2}, {}},
                    StartState{"AllThreeClosed", {0, 1, 2}, {}}, StartState{"InputClosed", {0}, {}},
                    StartState{"TerminatingSignalsBlocked", {}, {SIGTERM, SIGHUP, SIGINT}}),
    [](const testing::TestParamInfo<StartState>& param_info) {
        return std::string(param_info.param.name);
    });

// --- PID 1 of a PID namespace -------------------------------------------------------

DaemonStart AsFirstProcess() {
    DaemonStart start;
    start.pid_namespace = true;
    return start;
}

// True when every child of `pid` is a zombie (or it has none).
bool OnlyZombieChildren(pid_t pid) {
    for (const pid_t child : ChildrenOf(pid)) {
        if (ProcessState(child) != 'Z') return false;
    }
    return true;
}

TEST_F(DaemonOnDevice, AsPid1ItReapsWhatItsProgramsLeaveBehindAndEndsOnSigtermWith143) {
    constexpr int kSyncs = 8;
    // Each run leaves two jobs behind that end a second later: orphans,
    // which become the daemon's children. One stays in the process group
    // and session the client had, the other left them (setsid), so a reaper
    // that waits only for its own process group misses it.
    device_.WriteProgram("zarvik/ntpclient",
                         FakeProgram("ntpclient",
                                     "(sleep 1 </dev/null >/dev/null 2>&1 &)\n"
                                     "(setsid sleep 1 </dev/null >/dev/null 2>&1 &)\n"));
    std::string expected;
    ASSERT_NO_FATAL_FAILURE(StartSyncedTo("enable 1\nDHCP 1\n", kPool, expected, AsFirstProcess()));
    for (int i = 1; i < kSyncs; ++i) ASSERT_NO_FATAL_FAILURE(ForcedSync(SyncTo(kPool), expected));

    // Once every job has ended, one more sync (without a job) reaps them all.
    const pid_t daemon = device_.daemon_pid();
    ASSERT_TRUE(Await([&] { return OnlyZombieChildren(daemon); }));
    device_.WriteProgram("zarvik/ntpclient", FakeProgram("ntpclient"));
    ASSERT_NO_FATAL_FAILURE(ForcedSync(SyncTo(kPool), expected));
    EXPECT_EQ(ChildrenOf(daemon).size(), 0u) << "zombies left";
    EXPECT_EQ(device_.Transcript(), expected);

    device_.Signal(SIGTERM);
    EXPECT_EQ(device_.AwaitExit(), 128 + SIGTERM);
}

// A job that outlives the NTP client (its streams redirected) becomes the
// daemon's child; the daemon does not wait for it.
TEST_F(DaemonOnDevice, AsPid1ItRunsHwclockAndWritesTheStatusWhileAJobOfTheClientRuns) {
    device_.WriteProgram("zarvik/ntpclient",
                         FakeProgram("ntpclient", "sleep 600 </dev/null >/dev/null 2>&1 &\n"));
    std::string expected;
    ASSERT_NO_FATAL_FAILURE(StartSyncedTo("enable 1\nDHCP 1\n", kPool, expected, AsFirstProcess()));
    ASSERT_NO_FATAL_FAILURE(ForcedSync(SyncTo(kPool), expected));

    const auto status = ParseSyncStatus(ReadFile(device_.ScratchPath(kStatus)));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->outcome, "synced");
    const std::vector<pid_t> jobs = ChildrenOf(device_.daemon_pid());
    ASSERT_EQ(jobs.size(), 2u) << "the jobs of both syncs run on";
    for (const pid_t job : jobs) EXPECT_NE(ProcessState(job), 'Z');
    EXPECT_EQ(device_.Transcript(), expected);
}

struct EndingSignal {
    const char* name;
    int signal_number;
};

void PrintTo(const EndingSignal& e, std::ostream* out) { *out << e.name; }

class Pid1EndingSignal : public DaemonOnDevice, public testing::WithParamInterface<EndingSignal> {};

// The kernel never brings a signal with its default action to PID 1 of a
// namespace, not even from outside; the daemon ends all the same, also when
// it inherited the three ignored and blocked.
TEST_P(Pid1EndingSignal, EndsTheDaemonWith128PlusItsNumber) {
    const int signal_number = GetParam().signal_number;
    DaemonStart start = AsFirstProcess();
    start.ignored_signals = {SIGTERM, SIGINT, SIGHUP};
    start.blocked_signals = {SIGTERM, SIGINT, SIGHUP};
    std::string expected;
    ASSERT_NO_FATAL_FAILURE(StartSyncedTo("enable 1\nDHCP 1\n", kPool, expected, start));
    device_.Signal(signal_number);
    EXPECT_EQ(device_.AwaitExit(), 128 + signal_number);
    EXPECT_EQ(device_.Transcript(), expected);
}

INSTANTIATE_TEST_SUITE_P(Signals, Pid1EndingSignal,
                         testing::Values(EndingSignal{"SIGTERM", SIGTERM},
                                         EndingSignal{"SIGINT", SIGINT},
                                         EndingSignal{"SIGHUP", SIGHUP}),
                         [](const testing::TestParamInfo<EndingSignal>& param_info) {
                             return std::string(param_info.param.name);
                         });

}  // namespace
