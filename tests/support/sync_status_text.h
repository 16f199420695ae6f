// Reading ntpsyncd's sync status file in tests, strictly: exactly the five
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
};

// The status in `text`, or nullopt when `text` is anything but
//   "attempt N\noutcome WORD\nserver[ NAME]\nclient_status N\nlast_synced N\n"
// with decimal numbers, one of the six outcome words and a name without
// blanks or control characters.
std::optional<SyncStatusText> ParseSyncStatus(const std::string& text);

}  // namespace test_support
