// The real ntpsyncd on a simulated device while the system clock crosses
// 2038-01-19 03:14:08 UTC, where a signed 32-bit count of seconds overflows.
//
// It sets the clock of the whole machine, so it runs only in the disposable
// ARM guest of the ARM-kernel test stage (which sets NTPSYNCD_GUEST_CLOCK=1)
// and is not a CTest test.
//
// Every pass whose outcome is checked is pinned to a known clock reading:
// the test stops the sleeping daemon (SIGSTOP), waits until its one-second
// sleep is over, sets the clock with set-clock to a whole second X and lets
// the daemon go on (SIGCONT). The daemon then reads the clock at once, so its
// reading is X; the test confirms this afterwards by finding the clock still
// below X + 1 once the daemon sleeps again. A forced sync is the same with a
// SIGUSR1 sent while the daemon is stopped.
//
// The same table of steps runs at a base date just before the rollover and
// at an ordinary date: unforced syncs must come exactly when more than 3600 s
// have passed since the last sync's reading, across the rollover as well as
// before and after it, and forced syncs and a backward step of the clock must
// behave alike on both dates.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "file_text.h"
#include "guest_programs.h"
#include "simulated_device.h"
#include "stand_in_server.h"
#include "sync_status_text.h"

namespace {

using Clock = std::chrono::steady_clock;
using daemon_test::SimulatedDevice;

static_assert(sizeof(time_t) == 8, "the test reads and sets dates past 2038");

constexpr int32_t kServerNameCommand = 3;
constexpr auto kGuard = daemon_test::kGuardTimeout;
constexpr auto kPoll = std::chrono::milliseconds(5);
const char kServerName[] = "ntp.example.net";
const char kForced[] = "force sync signal\n";

// 2038-01-19 03:14:08 UTC: the first second that a signed 32-bit time_t
// cannot hold.
constexpr int64_t kRollover = int64_t{1} << 31;

std::string ReadFile(const std::string& path) {
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string Proc(pid_t pid, const char* name) {
    return ReadFile("/proc/" + std::to_string(pid) + "/" + name);
}

// Process state letter from /proc/PID/stat ('S' sleeping, 'T' stopped, ...).
char State(pid_t pid) {
    const std::string stat = Proc(pid, "stat");
    const size_t end = stat.rfind(") ");
    return end == std::string::npos || end + 2 >= stat.size() ? '?' : stat[end + 2];
}

// Times the process has blocked; unchanged while it stays blocked.
long VoluntarySwitches(pid_t pid) {
    std::istringstream status(Proc(pid, "status"));
    const std::string key = "voluntary_ctxt_switches:";
    for (std::string line; std::getline(status, line);) {
        if (line.compare(0, key.size(), key) == 0) return std::atol(line.c_str() + key.size());
    }
    return -1;
}

// The switch count while the daemon is asleep in its one-second sleep, or -1
// when it is not asleep there now.
long SleepingAt(pid_t pid) {
    const long before = VoluntarySwitches(pid);
    const bool asleep =
        State(pid) == 'S' && Proc(pid, "wchan").find("nanosleep") != std::string::npos;
    const long after = VoluntarySwitches(pid);
    return asleep && before == after ? before : -1;
}

template <typename Condition>
bool Await(Condition condition) {
    const auto deadline = Clock::now() + kGuard;
    while (!condition()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kPoll);
    }
    return true;
}

int64_t WallClock() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec;
}

// Sets the machine's clock through set-clock; false (with a message) when
// the helper failed.
bool SetClock(int64_t seconds) {
    const std::string text = std::to_string(seconds);
    const pid_t child = fork();
    if (child == 0) {
        execl(kSetClockProgram, kSetClockProgram, text.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string SyncTo(const std::string& name) {
    return "[meridex] sync to NTP " + name + "\nntpclient [-s] [-i] [10] [-h] [" + name +
           "]\nhwclock [-uw]\n";
}

// One pinned pass: the clock reads `at` seconds after the base when the pass
// begins; `forced` sends SIGUSR1 before it; `syncs` is the expected outcome.
struct Step {
    const char* what;
    int64_t at;
    bool forced;
    bool syncs;
};

// With the 2038 base, base + 67 is 03:14:07 and base + 68 is 03:14:08.
const Step kSteps[] = {
    {"forced sync (the last sync's reading is now +30)", 30, true, true},
    {"last second a 32-bit time_t holds", 67, false, false},
    {"first second past it", 68, false, false},
    {"3600 s after the forced sync", 3630, false, false},
    {"3601 s after it: unforced sync", 3631, false, true},
    {"3600 s after that", 7231, false, false},
    {"3601 s after it: unforced sync", 7232, false, true},
    {"forced sync again", 7242, true, true},
    {"clock stepped back by 10782 s, to before the rollover", -3540, false, false},
    {"3600 s after the step", 60, false, false},
    {"3601 s after it: unforced sync", 61, false, true},
    {"3600 s after that, past the rollover", 3661, false, false},
    {"3601 s after it: unforced sync", 3662, false, true},
    {"one second later", 3663, false, false},
};

struct BaseDate {
    const char* name;
    int64_t base;  // the clock when the daemon starts
};

void PrintTo(const BaseDate& date, std::ostream* out) { *out << date.name; }

class ClockAcross : public testing::TestWithParam<BaseDate> {
  protected:
    void SetUp() override {
        ASSERT_STREQ(std::getenv("NTPSYNCD_GUEST_CLOCK"), "1")
            << "this test sets the machine's clock: it runs only in the ARM-kernel stage's "
               "guest";
        saved_clock_ = WallClock();
        started_ = Clock::now();
        ASSERT_TRUE(server_.Start());
        server_.SetReply(kServerNameCommand, {kServerName, kServerName + sizeof kServerName - 1});
        device_.WriteSettings("enable 1\nDHCP 0\n");
    }

    // Puts the clock back where it would be had the test not moved it.
    void TearDown() override {
        if (!clock_moved_) return;
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started_);
        EXPECT_TRUE(SetClock(saved_clock_ + elapsed.count())) << "clock not restored";
    }

    bool MoveClock(int64_t seconds) {
        clock_moved_ = true;
        return SetClock(seconds);
    }

    pid_t daemon() const { return device_.daemon_pid(); }

    // Waits until the daemon is asleep with a switch count above `after`;
    // records when it was seen so.
    bool AwaitAsleep(long after) {
        return Await([&] {
            const long count = SleepingAt(daemon());
            if (count <= after) return false;
            asleep_count_ = count;
            asleep_seen_ = Clock::now();
            return true;
        });
    }

    // Runs one pass of the daemon whose clock reading is `reading` (sending
    // SIGUSR1 first when `forced`) and confirms that reading: a pass that
    // syncs (`syncs`) names it in the status file, however long its
    // programs took; one that does not only reads the clock and sleeps.
    void PinnedPass(int64_t reading, bool forced, bool syncs) {
        ASSERT_EQ(kill(daemon(), SIGSTOP), 0);
        ASSERT_TRUE(Await([&] { return State(daemon()) == 'T'; })) << "daemon did not stop";
        const long stopped_count = VoluntarySwitches(daemon());
        // The sleep began before it was seen; once a second (and a margin)
        // has passed since, it is over and the daemon reads the clock as
        // soon as it goes on.
        std::this_thread::sleep_until(asleep_seen_ + std::chrono::milliseconds(1100));
        ASSERT_TRUE(MoveClock(reading)) << "set-clock failed";
        ASSERT_EQ(WallClock(), reading);
        if (forced) {
            ASSERT_EQ(kill(daemon(), SIGUSR1), 0);
        }
        ASSERT_EQ(kill(daemon(), SIGCONT), 0);
        ASSERT_TRUE(AwaitAsleep(stopped_count)) << "daemon did not finish its pass";
        if (syncs) {
            const auto status = test_support::ParseSyncStatus(
                test_support::ReadFile(device_.ScratchPath("run/ntpsyncd.status")));
            ASSERT_TRUE(status.has_value()) << "no status after the sync";
            ASSERT_EQ(static_cast<int64_t>(status->attempt), reading)
                << "the sync's pass read another clock";
        } else {
            ASSERT_LT(WallClock(), reading + 1)
                << "the pass took a second or more: its clock reading is not known";
        }
    }

    stand_in::StandInServer server_;
    SimulatedDevice device_;
    int64_t saved_clock_ = 0;
    bool clock_moved_ = false;
    Clock::time_point started_;
    long asleep_count_ = -1;
    Clock::time_point asleep_seen_;
};

TEST_P(ClockAcross, UnforcedSyncsComeExactlyAfterMoreThan3600Seconds) {
    const int64_t base = GetParam().base;
    ASSERT_TRUE(MoveClock(base));
    ASSERT_TRUE(device_.StartDaemon());
    std::string expected =
        "queue id:" + std::to_string(server_.queue_id()) + "\n" + SyncTo(kServerName);
    ASSERT_EQ(device_.AwaitTranscript(expected), expected) << "start-up sync";
    ASSERT_TRUE(AwaitAsleep(-1));
    size_t syncs = 1;

    for (const Step& step : kSteps) {
        SCOPED_TRACE(testing::Message() << "base +" << step.at << " s: " << step.what);
        PinnedPass(base + step.at, step.forced, step.syncs);
        if (HasFatalFailure()) return;
        if (step.forced) expected += kForced;
        if (step.syncs) {
            expected += SyncTo(kServerName);
            ++syncs;
        }
        // The transcript has caught up once the pass is over: the fakes run
        // in the foreground of the sync.
        ASSERT_EQ(device_.Transcript(), expected);
        ASSERT_EQ(server_.Requests().size(), syncs);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Dates, ClockAcross,
    testing::Values(BaseDate{"Rollover2038", kRollover - 68},    // 2038-01-19 03:13:00 UTC
                    BaseDate{"Ordinary", int64_t{1748779200}}),  // 2025-06-01 12:00:00 UTC
    [](const testing::TestParamInfo<BaseDate>& param_info) {
        return std::string(param_info.param.name);
    });

}  // namespace
