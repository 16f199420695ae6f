// The text of the sync status at the limits of its values: the longest server
// name the sync report holds, times far beyond 2038 and the widest numbers
// must all fit whole.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstring>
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

    constexpr int64_t kLowest = std::numeric_limits<int64_t>::min();
    constexpr int64_t kHighest = std::numeric_limits<int64_t>::max();
    EXPECT_EQ(Format(kLowest, report, kHighest),
              "attempt -9223372036854775808\noutcome client-failed\nserver " + name +
                  "\nclient_status 255\nlast_synced 9223372036854775807\n");

    // The year 2100, past the end of 32-bit time.
    report.outcome = SyncOutcome::kNoServerName;
    EXPECT_EQ(Format(4'102'444'800, report, 0),
              "attempt 4102444800\noutcome no-server-name\nserver\nclient_status -1\n"
              "last_synced 0\n");
}

}  // namespace
