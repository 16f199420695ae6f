// Reading ntpsyncd's sync status file in tests, strictly: exactly the six
// lines in their order, each well-formed, nothing else.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace test_support {

struct SyncStatusText {
    int64_t attempt;
    std::string outcome;
    std::string server;  // empty when the line holds the key alone
    int client_status;
    int64_t last_synced;
    std::string step;  // as written ("-3600.000212"); empty for the key alone
    double step_seconds;
};

// The status in `text`, or nullopt when `text` is anything but
//   "attempt N\noutcome WORD\nserver[ NAME]\nclient_status N\nlast_synced N\n"
//   "step[ [-]SECONDS.MICROSECONDS]\n"
// with decimal numbers, one of the six outcome words, a name without blanks
// or control characters and a step of exactly six decimals (no '+', no
// leading zeros).
std::optional<SyncStatusText> ParseSyncStatus(const std::string& text);

}  // namespace test_support
