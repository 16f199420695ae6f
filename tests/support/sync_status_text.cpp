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
    // With value_may_be_missing, the bare key (for example "server") is accepted with an empty
    // value, while "server " with a trailing blank still fails below as an empty value.
    if (value_may_be_missing && line == key) {
        value->clear();
        return true;
    }
    // A line shorter than the key plus its blank compares unequal here instead of reading past its
    // end.
    if (line.compare(0, key.size() + 1, key + " ") != 0) return false;
    *value = line.substr(key.size() + 1);
    if (value->empty()) return false;
    for (const char c : *value) {
        // The cast makes the bytes from 0x80 up pass, while the blank, tab and every control byte
        // fail.
        if (static_cast<unsigned char>(c) <= ' ' || c == '\x7f') return false;
    }
    return true;
}

bool Decimal(const std::string& text, int64_t min, int64_t max, int64_t* number) {
    // The first character must be '-' or a digit, so the leading blanks and '+' that strtoll would
    // accept are refused.
    if (text.empty() || (text[0] != '-' && (text[0] < '0' || text[0] > '9'))) return false;
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    // errno catches overflow of long long, and *end rejects trailing text such as "12x"; "256" as
    // client_status parses but fails the maximum of 255.
    if (errno != 0 || *end != '\0' || value < min || value > max) return false;
    *number = value;
    return true;
}

// "[-]SECONDS.MICROSECONDS": digits without a needless leading zero, a dot
// and exactly six digits.
bool StepValue(const std::string& text, double* seconds) {
    const size_t digits_from = !text.empty() && text[0] == '-' ? 1 : 0;
    const size_t dot = text.find('.');
    // For "-3600.000212", digits_from is 1, dot is 5 and 12 - 5 - 1 = 6 decimals; ".5" and "-.5"
    // fail because the dot sits where the digits begin.
    if (dot == std::string::npos || dot == digits_from || text.size() - dot - 1 != 6) return false;
    // "-05.000000" fails here, since dot - digits_from is 2 and the first digit is '0', while
    // "0.000212" passes.
    if (text[digits_from] == '0' && dot - digits_from > 1) return false;
    for (size_t at = digits_from; at < text.size(); ++at) {
        if (at != dot && (text[at] < '0' || text[at] > '9')) return false;
    }
    *seconds = std::strtod(text.c_str(), nullptr);
    return true;
}

}  // namespace

std::optional<SyncStatusText> ParseSyncStatus(const std::string& text) {
    static const std::set<std::string> kOutcomes = {"synced",   "client-failed", "client-not-run",
                                                    "disabled", "refused-name",  "no-server-name"};
    // Since the trailing newline is required, six well-formed lines give exactly six getline
    // results, and reading up to seven catches any extra line, including an empty one.
    if (text.empty() || text.back() != '\n') return std::nullopt;
    std::istringstream lines(text);
    std::string line[7];
    int count = 0;
    while (count < 7 && std::getline(lines, line[count])) ++count;
    if (count != 6) return std::nullopt;

    SyncStatusText status;
    std::string value;
    int64_t client_status = 0;
    // Each line must carry its own key in this fixed order, and the checks stop at the first
    // failure.
    if (!SplitLine(line[0], "attempt", &value) ||
        !Decimal(value, INT64_MIN, INT64_MAX, &status.attempt) ||
        !SplitLine(line[1], "outcome", &status.outcome) || kOutcomes.count(status.outcome) == 0 ||
        !SplitLine(line[2], "server", &status.server, true) ||
        !SplitLine(line[3], "client_status", &value) || !Decimal(value, -1, 255, &client_status) ||
        !SplitLine(line[4], "last_synced", &value) ||
        !Decimal(value, INT64_MIN, INT64_MAX, &status.last_synced) ||
        !SplitLine(line[5], "step", &status.step, true)) {
        return std::nullopt;
    }
    // A bare "step" line leaves the step empty and its seconds at 0.
    status.step_seconds = 0;
    if (!status.step.empty() && !StepValue(status.step, &status.step_seconds)) return std::nullopt;
    // The cast cannot overflow, because Decimal has limited the value to -1 through 255.
    status.client_status = static_cast<int>(client_status);
    return status;
}

}  // namespace test_support
