// The sync status file: what the latest sync did and when a sync last
// worked, for the device's other programs (web pages, support tools).
//
// /var/run/ntpsyncd.status holds six "key value" lines, in the settings
// file's own style:
//
//   attempt 1765550000          clock reading of the latest sync's pass
//   outcome synced              how it ended, one word (see below)
//   server ntp.example.net      the name it used (key alone: none)
//   client_status 0             the NTP client's exit status, or -1
//   last_synced 1765550000      attempt of the latest "synced" sync, or 0
//   step 94608000.012345        how far the NTP client moved the wall clock
//
// "step" came after the first five: readers that go by key or read the
// first five lines see what they always saw.
//
// It is replaced in every sync, in one step (file_replace.h), as soon as the
// outcome is known: before hwclock runs. Writing it can never disturb
// syncing: a failure leaves the previous file and writes no line.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "sync_action.h"

namespace ntpsyncd {

inline constexpr char kSyncStatusPath[] = "/var/run/ntpsyncd.status";
inline constexpr char kSyncStatusTemporaryPath[] = "/var/run/ntpsyncd.status.tmp";
inline constexpr mode_t kSyncStatusMode = 0644;

// The word for each outcome in the "outcome" line: "disabled",
// "no-server-name", "refused-name", "client-not-run", "client-failed",
// "synced".
const char* SyncOutcomeWord(SyncOutcome outcome);

// Room for the longest status: a 256-byte server name, the widest numbers.
inline constexpr size_t kSyncStatusCapacity = 448;

// The status text after the sync of the pass whose clock reading was
// `attempt` ended as `report` says, `last_synced` already counting it.
//
// - "server" is the name the sync used (for a client that could not be
//   started: the name it was to use); it is empty for a disabled sync, one
//   without a name and a refused name: a refused name is no host name and
//   may hold blanks and line feeds that would read as lines of their own.
// - "client_status" is the exit status of an NTP client that exited; -1 when
//   it was not run, could not be started or was ended by a signal.
// - "step" is the report's clock step in seconds, signed, rounded to six
//   decimals ("-3600.000212"), for "synced" and "client-failed" (a client
//   that failed may still have moved the clock); the key stands alone for
//   the other outcomes.
//
// Returns the length of the text in `text` (kSyncStatusCapacity bytes), or 0
// when it does not fit (never with a report from RunNtpSync).
size_t FormatSyncStatus(int64_t attempt, const SyncReport& report, int64_t last_synced, char* text);

// What the daemon keeps from one sync to the next for the status file.
struct SyncStatusHistory {
    int64_t last_synced;  // attempt of the latest "synced" sync; 0 before one
};

// In every sync, once its outcome is known: counts it in `history` and
// replaces kSyncStatusPath.
// True when the file was replaced; a failure changes nothing else.
bool PublishSyncStatus(SyncStatusHistory* history, int64_t attempt, const SyncReport& report);

}  // namespace ntpsyncd
