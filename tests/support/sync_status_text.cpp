// Strict parser of the sync status file.
#include "sync_status_text.h"

#include <cerrno>
#include <cstdlib>
#include <set>
#include <sstream>

namespace test_support {
namespace {

// "KEY VALUE" with exactly one blank; the value without blanks or controls.
bool SplitLine(const std::string& line, const std::string& key, std::string* value,
               bool value_may_be_missing = false) {
    if (value_may_be_missing && line == key) {
        value->clear();
        return true;
    }
    if (line.compare(0, key.size() + 1, key + " ") != 0) return false;
    *value = line.substr(key.size() + 1);
    if (value->empty()) return false;
    for (const char c : *value) {
        if (static_cast<unsigned char>(c) <= ' ' || c == '\x7f') return false;
    }
    return true;
}

bool Decimal(const std::string& text, int64_t min, int64_t max, int64_t* number) {
    if (text.empty() || (text[0] != '-' && (text[0] < '0' || text[0] > '9'))) return false;
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || value < min || value > max) return false;
    *number = value;
    return true;
}

}  // namespace

std::optional<SyncStatusText> ParseSyncStatus(const std::string& text) {
    static const std::set<std::string> kOutcomes = {"synced",   "client-failed", "client-not-run",
                                                    "disabled", "refused-name",  "no-server-name"};
    if (text.empty() || text.back() != '\n') return std::nullopt;
    std::istringstream lines(text);
    std::string line[6];
    int count = 0;
    while (count < 6 && std::getline(lines, line[count])) ++count;
    if (count != 5) return std::nullopt;

    SyncStatusText status;
    std::string value;
    int64_t client_status = 0;
    if (!SplitLine(line[0], "attempt", &value) ||
        !Decimal(value, INT64_MIN, INT64_MAX, &status.attempt) ||
        !SplitLine(line[1], "outcome", &status.outcome) || kOutcomes.count(status.outcome) == 0 ||
        !SplitLine(line[2], "server", &status.server, true) ||
        !SplitLine(line[3], "client_status", &value) || !Decimal(value, -1, 255, &client_status) ||
        !SplitLine(line[4], "last_synced", &value) ||
        !Decimal(value, INT64_MIN, INT64_MAX, &status.last_synced)) {
        return std::nullopt;
    }
    status.client_status = static_cast<int>(client_status);
    return status;
}

}  // namespace test_support
