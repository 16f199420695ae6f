// The main loop's schedule, driven by a fake wall clock: every sleep moves
// the clock on by one second, and a test can step the clock or deliver
// SIGUSR1 (through the real handler) during a sync or during a sleep.
#include "sync_loop.h"

#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <functional>
#include <vector>

#include "force_sync.h"
#include "stderr_capture.h"

namespace {

using ntpsyncd::sync_interval;

// These tests drive the main loop with a FakeDevice. StartSyncLoop gets its three static
// callbacks, with the FakeDevice as their context, and RunPasses calls RunSyncPass once per pass,
// numbering passes from 1. Each sleep moves the fake clock on by one second, so unless a hook
// steps the clock, pass n reads kStart + n - 1. Hooks in during_sync or during_sleep step the
// clock or deliver SIGUSR1 through the real handler. Each test then compares the pass numbers of
// the syncs.
constexpr time_t kStart = 1'700'000'000;
constexpr time_t kTenYears = 10 * 365 * 24 * 3600;

struct FakeDevice {
    time_t clock = kStart;
    int pass = 0;                       // passes begun so far
    int sleeps = 0;                     // sleeps so far
    std::vector<int> sync_passes;       // pass number of every sync
    std::vector<time_t> sync_readings;  // the clock reading each sync was given
    // -1 until the first sync, then the number of sleeps taken before it.
    int sleeps_before_first_sync = -1;
    int sync_result = 0;
    std::function<void(FakeDevice&)> during_sync;
    std::function<void(FakeDevice&)> during_sleep;

    static time_t ReadClock(void* context) { return static_cast<FakeDevice*>(context)->clock; }
    static int Sync(void* context, time_t now) {
        // The pass and reading are recorded before the hook runs, so a hook sees
        // sync_passes.size() == 1 during the first sync.
        auto& device = *static_cast<FakeDevice*>(context);
        if (device.sync_passes.empty()) device.sleeps_before_first_sync = device.sleeps;
        device.sync_passes.push_back(device.pass);
        device.sync_readings.push_back(now);
        if (device.during_sync) device.during_sync(device);
        return device.sync_result;
    }
    static void Sleep(void* context) {
        auto& device = *static_cast<FakeDevice*>(context);
        ++device.sleeps;
        if (device.during_sleep) device.during_sleep(device);
        // The clock moves after the hook, so a signal delivered in sleep k is pending when pass k
        // + 1 reads the clock.
        device.clock += 1;
    }

    ntpsyncd::SyncLoop loop{};

    void Start() {
        // force_sync is global, so a flag left set by an earlier test would force this test's
        // first passes.
        ntpsyncd::force_sync = 0;
        ntpsyncd::StartSyncLoop(&loop, {ReadClock, Sync, Sleep, this});
    }
    void RunPasses(int count) {
        for (int i = 0; i < count; ++i) {
            ++pass;
            ntpsyncd::RunSyncPass(&loop);
        }
    }
};

// The real handler also writes "force sync signal" to standard error, which the tests capture.
void DeliverSignal(FakeDevice&) { ntpsyncd::ForceSyncHandler(SIGUSR1); }

TEST(SyncLoop, FirstPassSyncsAtOnceAndTheIntervalNeedsMoreThan3600Seconds) {
    FakeDevice device;
    device.Start();
    device.RunPasses(1);
    ASSERT_EQ(device.sync_passes, std::vector<int>{1});
    EXPECT_EQ(device.sleeps_before_first_sync, 0) << "the first sync must not wait for a sleep";

    // Pass n reads kStart + n - 1: pass 3601 reads +3600 (not enough), 3602
    // reads +3601.
    device.RunPasses(3600);
    EXPECT_EQ(device.sync_passes, std::vector<int>{1});
    device.RunPasses(1);
    EXPECT_EQ(device.sync_passes, (std::vector<int>{1, 3602}));
    EXPECT_EQ(device.sync_readings.back(), kStart + 3601);
}

TEST(SyncLoop, ForcedSyncRunsAtTheNextPassAndRestartsTheInterval) {
    FakeDevice device;
    device.during_sleep = [](FakeDevice& d) {
        if (d.sleeps == 100) DeliverSignal(d);
    };
    device.Start();
    test_support::StderrCapture capture;
    device.RunPasses(100 + 3602);
    EXPECT_EQ(capture.Take(), "force sync signal\n");
    // Signal in the 100th sleep: pass 101 syncs; the next unforced sync comes
    // 3601 seconds after pass 101's reading.
    EXPECT_EQ(device.sync_passes, (std::vector<int>{1, 101, 101 + 3601}));
    EXPECT_EQ(ntpsyncd::force_sync, 0);
}

TEST(SyncLoop, SeveralSignalsBetweenTwoPassesGiveOneSync) {
    FakeDevice device;
    device.during_sleep = [](FakeDevice& d) {
        if (d.sleeps == 5) {
            DeliverSignal(d);
            DeliverSignal(d);
            DeliverSignal(d);
        }
    };
    device.Start();
    test_support::StderrCapture capture;
    device.RunPasses(20);
    EXPECT_EQ(capture.Take(), "force sync signal\nforce sync signal\nforce sync signal\n");
    // Three signals in the fifth sleep set one flag, so only pass 6 syncs, and pass 20 is far
    // short of the interval.
    EXPECT_EQ(device.sync_passes, (std::vector<int>{1, 6}));
}

TEST(SyncLoop, SignalDuringASyncIsAbsorbedByIt) {
    FakeDevice device;
    device.during_sync = DeliverSignal;
    device.Start();
    test_support::StderrCapture capture;
    // The flag raised inside the sync of pass 1 is cleared with it: pass 3601 reads only kStart +
    // 3600, so no second sync runs.
    device.RunPasses(3601);
    EXPECT_EQ(capture.Take(), "force sync signal\n");
    EXPECT_EQ(device.sync_passes, std::vector<int>{1});
}

TEST(SyncLoop, FailedSyncIsNotRetriedBeforeTheInterval) {
    FakeDevice device;
    device.sync_result = -1;
    device.Start();
    // A result of -1 still restarts the interval: the second attempt comes at pass 3602, as after
    // a success.
    device.RunPasses(3602);
    EXPECT_EQ(device.sync_passes, (std::vector<int>{1, 3602}));
}

TEST(SyncLoop, ForwardStepOfYearsSyncsAgainAtOnceThenKeepsTheInterval) {
    FakeDevice device;
    device.during_sync = [](FakeDevice& d) {
        // The first sync steps the clock ten years forward, so pass 2 reads far past the interval
        // and syncs again. That reading then starts the next interval, which ends at pass 2 +
        // 3601.
        if (d.sync_passes.size() == 1) d.clock += kTenYears;
    };
    device.Start();
    device.RunPasses(2 + 3601);
    EXPECT_EQ(device.sync_passes, (std::vector<int>{1, 2, 2 + 3601}));
}

TEST(SyncLoop, BackwardStepNeverDelaysTheNextSyncByMoreThanAnIntervalAndAPass) {
    // Each backward step, from one second to ten years, must still give a second sync after more
    // than sync_interval passes and at most sync_interval + 2.
    for (const time_t step : {time_t{1}, time_t{5}, time_t{3600}, kTenYears}) {
        SCOPED_TRACE(step);
        FakeDevice device;
        device.during_sync = [step](FakeDevice& d) {
            if (d.sync_passes.size() == 1) d.clock -= step;
        };
        device.Start();
        device.RunPasses(1 + sync_interval + 2);
        ASSERT_EQ(device.sync_passes.size(), 2u);
        EXPECT_LE(device.sync_passes[1] - device.sync_passes[0], sync_interval + 2);
        EXPECT_GT(device.sync_passes[1] - device.sync_passes[0], sync_interval);
    }
}

}  // namespace
