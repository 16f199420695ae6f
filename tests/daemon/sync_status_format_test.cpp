// The text of the sync status at the limits of its values: the longest server
// name the sync report holds, times far beyond 2038 and the widest numbers
// must all fit whole; and the clock step, signed and rounded to the
// microsecond, which only a sync whose client ran carries.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>

#include "sync_status.h"

namespace {

using ntpsyncd::SyncOutcome;
using ntpsyncd::SyncReport;

std::string Format(int64_t attempt, const SyncReport& report, int64_t last_synced) {
    char text[ntpsyncd::kSyncStatusCapacity];
    std::memset(text, 'x', sizeof text);
    const size_t length = ntpsyncd::FormatSyncStatus(attempt, report, last_synced, text);
    return std::string(text, length);
}

TEST(SyncStatusText, TheWidestValuesFitWhole) {
    SyncReport report{};
    report.outcome = SyncOutcome::kClientFailed;
    report.client_status = 255 << 8;  // exited with status 255
    const std::string name(ntpsyncd::kServerNameCapacity, 'n');
    std::memcpy(report.server, name.c_str(), name.size() + 1);
    report.clock_step = {std::numeric_limits<time_t>::min(), 0};
    report.clock_step_measured = true;

    constexpr int64_t kLowest = std::numeric_limits<int64_t>::min();
    constexpr int64_t kHighest = std::numeric_limits<int64_t>::max();
    EXPECT_EQ(Format(kLowest, report, kHighest),
              "attempt -9223372036854775808\noutcome client-failed\nserver " + name +
                  "\nclient_status 255\nlast_synced 9223372036854775807\n"
                  "step -9223372036854775808.000000\n");

    // The year 2100, past the end of 32-bit time.
    report.outcome = SyncOutcome::kNoServerName;
    EXPECT_EQ(Format(4'102'444'800, report, 0),
              "attempt 4102444800\noutcome no-server-name\nserver\nclient_status -1\n"
              "last_synced 0\nstep\n");
}

// The "step" line for a report, from the sixth line of the text.
std::string StepLine(SyncOutcome outcome, int64_t step_ns, bool measured = true) {
    SyncReport report{};
    report.outcome = outcome;
    report.client_status = 0;
    // Whole seconds toward minus infinity, the nanoseconds from 0 up.
    const int64_t nanoseconds = (step_ns % 1'000'000'000 + 1'000'000'000) % 1'000'000'000;
    report.clock_step = {static_cast<time_t>((step_ns - nanoseconds) / 1'000'000'000),
                         static_cast<long>(nanoseconds)};
    report.clock_step_measured = measured;
    const std::string text = Format(1'765'550'000, report, 0);
    const size_t at = text.find("\nstep");
    return at == std::string::npos ? "(none in: " + text + ")" : text.substr(at + 1);
}

TEST(SyncStatusText, TheStepIsSignedSecondsRoundedToTheMicrosecond) {
    struct Case {
        int64_t step_ns;
        const char* line;
    };
    const Case cases[] = {
        {94'608'000'012'345'499, "step 94608000.012345\n"},  // three years forward
        {-3'600'000'211'500, "step -3600.000212\n"},         // an hour back, half rounds away
        {0, "step 0.000000\n"},
        {499, "step 0.000000\n"},
        {-499, "step 0.000000\n"},
        {-500, "step -0.000001\n"},
        {-1'000, "step -0.000001\n"},
        {999'999'500, "step 1.000000\n"},  // rounding carries into the seconds
        {-123'456'789, "step -0.123457\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StepLine(SyncOutcome::kSynced, c.step_ns), c.line) << c.step_ns;
    }
}

TEST(SyncStatusText, OnlyASyncWhoseClientRanHasAStep) {
    constexpr int64_t kHourBack = -3'600'000'000'000;
    EXPECT_EQ(StepLine(SyncOutcome::kSynced, kHourBack), "step -3600.000000\n");
    EXPECT_EQ(StepLine(SyncOutcome::kClientFailed, kHourBack), "step -3600.000000\n");
    for (const SyncOutcome outcome : {SyncOutcome::kDisabled, SyncOutcome::kNoServerName,
                                      SyncOutcome::kRefusedName, SyncOutcome::kClientNotRun}) {
        EXPECT_EQ(StepLine(outcome, kHourBack), "step\n") << static_cast<int>(outcome);
    }
    // A clock that could not be read gives no number rather than a wrong one.
    EXPECT_EQ(StepLine(SyncOutcome::kSynced, 0, false), "step\n");
}

}  // namespace
