// Formatting and writing of the sync status file.
#include "sync_status.h"

#include <sys/wait.h>

#include <cinttypes>
#include <cstdio>
#include <iterator>

#include "file_replace.h"

namespace ntpsyncd {
namespace {

struct OutcomeWordRow {
    SyncOutcome outcome;
    const char* word;
};

// One row per outcome, in the order of SyncOutcome.
// clang-format off
constexpr OutcomeWordRow kOutcomeWords[] = {
    {SyncOutcome::kDisabled,     "disabled"},
    {SyncOutcome::kNoServerName, "no-server-name"},
    {SyncOutcome::kRefusedName,  "refused-name"},
    {SyncOutcome::kClientNotRun, "client-not-run"},
    {SyncOutcome::kClientFailed, "client-failed"},
    {SyncOutcome::kSynced,       "synced"},
};
// clang-format on

constexpr bool EveryOutcomeInItsRow() {
    if (std::size(kOutcomeWords) != static_cast<size_t>(SyncOutcome::kSynced) + 1) return false;
    for (size_t row = 0; row < std::size(kOutcomeWords); ++row) {
        if (static_cast<size_t>(kOutcomeWords[row].outcome) != row) return false;
    }
    return true;
}
static_assert(EveryOutcomeInItsRow(), "one row for every outcome, at the outcome's value");

constexpr char kStatusFormat[] =
    "attempt %lld\n"
    "outcome %s\n"
    "server%s%s\n"
    "client_status %d\n"
    "last_synced %lld\n"
    "step%s\n";

// Widest values: "-9223372036854775808" twice, "-2147483648", the longest
// word, a blank and a full server name buffer, the widest step.
constexpr size_t kWidestTime = sizeof "-9223372036854775808" - 1;
constexpr size_t kWidestStatus = sizeof "-2147483648" - 1;
constexpr size_t kLongestWord = sizeof "no-server-name" - 1;
constexpr size_t kStepTextCapacity = sizeof " -18446744073709551615.999999";
static_assert(sizeof kStatusFormat + kWidestTime + kWidestTime + kWidestStatus + kLongestWord + 1 +
                      kServerNameCapacity + kStepTextCapacity <=
                  kSyncStatusCapacity,
              "the longest status must fit its buffer");

bool UsedAName(SyncOutcome outcome) {
    return outcome == SyncOutcome::kSynced || outcome == SyncOutcome::kClientFailed ||
           outcome == SyncOutcome::kClientNotRun;
}

bool ClientRan(SyncOutcome outcome) {
    return outcome == SyncOutcome::kSynced || outcome == SyncOutcome::kClientFailed;
}

int ClientExitStatus(const SyncReport& report) {
    if (!ClientRan(report.outcome) || report.client_status < 0 ||
        !WIFEXITED(report.client_status)) {
        return -1;
    }
    return WEXITSTATUS(report.client_status);
}

// " SECONDS.MICROSECONDS" of the step, rounded to the nearest microsecond,
// with a '-' for a step back; empty when the status has no value for it.
// Without a division of its own (on the device that would link a library
// routine into the daemon): the C library writes the digits.
void FormatStep(const SyncReport& report, char (&text)[kStepTextCapacity]) {
    text[0] = '\0';
    if (!ClientRan(report.outcome) || !report.clock_step_measured) return;
    constexpr long kNanosecondsPerSecond = 1'000'000'000;
    // The magnitude as whole seconds and nanoseconds; unsigned, since the
    // lowest time_t has no positive counterpart.
    const timespec& step = report.clock_step;
    const bool back = step.tv_sec < 0;
    auto seconds = static_cast<uint64_t>(step.tv_sec);
    long nanoseconds = step.tv_nsec;
    if (back) {
        seconds = 0 - seconds;
        if (nanoseconds > 0) {
            --seconds;
            nanoseconds = kNanosecondsPerSecond - nanoseconds;
        }
    }
    // Half a microsecond more, then the first six of the nine digits.
    nanoseconds += 500;
    if (nanoseconds >= kNanosecondsPerSecond) {
        nanoseconds -= kNanosecondsPerSecond;
        ++seconds;
    }
    char digits[sizeof "4294967295"];
    std::snprintf(digits, sizeof digits, "%09" PRIu32, static_cast<uint32_t>(nanoseconds));
    // A step that rounds to zero has no sign.
    const bool signed_step = back && (seconds != 0 || nanoseconds >= 1000);
    std::snprintf(text, sizeof text, " %s%llu.%.6s", signed_step ? "-" : "",
                  static_cast<unsigned long long>(seconds), digits);
}

}  // namespace

const char* SyncOutcomeWord(SyncOutcome outcome) {
    const auto index = static_cast<size_t>(outcome);
    return index < std::size(kOutcomeWords) ? kOutcomeWords[index].word : "unknown";
}

size_t FormatSyncStatus(int64_t attempt, const SyncReport& report, int64_t last_synced,
                        char* text) {
    const bool named = UsedAName(report.outcome) && report.server[0] != '\0';
    char step[kStepTextCapacity];
    FormatStep(report, step);
    const int length =
        std::snprintf(text, kSyncStatusCapacity, kStatusFormat, static_cast<long long>(attempt),
                      SyncOutcomeWord(report.outcome), named ? " " : "", named ? report.server : "",
                      ClientExitStatus(report), static_cast<long long>(last_synced), step);
    if (length <= 0 || static_cast<size_t>(length) >= kSyncStatusCapacity) return 0;
    return static_cast<size_t>(length);
}

bool PublishSyncStatus(SyncStatusHistory* history, int64_t attempt, const SyncReport& report) {
    if (report.outcome == SyncOutcome::kSynced) history->last_synced = attempt;
    char text[kSyncStatusCapacity];
    const size_t length = FormatSyncStatus(attempt, report, history->last_synced, text);
    if (length == 0) return false;
    return ReplaceFile(kSyncStatusPath, kSyncStatusTemporaryPath, text, length, kSyncStatusMode);
}

}  // namespace ntpsyncd
