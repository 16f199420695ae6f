// The sync action: pick the NTP server, set the system clock from it with the
// device's NTP client, then write the system time into the hardware clock.
#pragma once

#include <cstdint>
#include <ctime>

#include "settings_server_link.h"

namespace ntpsyncd {

// The built-in public server, used when the settings file says that the
// address comes from DHCP.
inline constexpr char DEFAULT_NTP_SERVER[] = "pool.ntp.org";

inline constexpr char kNtpClientPath[] = "/opt/zarvik/ntpclient";
// Run as "/bin/sh -c 'hwclock -uw'": the shell finds hwclock on PATH.
inline constexpr char kShellPath[] = "/bin/sh";
inline constexpr char kHardwareClockCommand[] = "hwclock -uw";

// Lines written to standard error.
inline constexpr char kSyncDisabledLine[] = "ntp sync is disabled\n";
inline constexpr char kRefusedNameLine[] = "[meridex] refused NTP server name\n";
inline constexpr char kNoServerNameLine[] = "[meridex] settings server gave no NTP server name\n";
// "[meridex] cannot run <program>: <reason>\n", the reason as strerror says it.
inline constexpr char kCannotRunPrefix[] = "[meridex] cannot run ";

// How one sync ended.
enum class SyncOutcome : uint8_t {
    kDisabled,      // `enable` is 0; nothing was asked or run
    kNoServerName,  // the settings server gave no name, also after registering again
    kRefusedName,   // the stored name is no host name or address literal
    kClientNotRun,  // the NTP client could not be started
    kClientFailed,  // the NTP client ran and did not exit with status 0
    kSynced,        // the NTP client ran and exited with status 0
};

// One sync's outcome and what it used, for whoever reports on the daemon.
struct SyncReport {
    SyncOutcome outcome;
    // The NTP client's wait status; -1 when it was not run.
    int client_status;
    // How far the NTP client moved the wall clock: CLOCK_REALTIME minus
    // CLOCK_MONOTONIC read after it ended, minus the same read just before it
    // started; tv_nsec lies in 0 to 999999999 (-0.25 s is {-1, 750000000}).
    // Valid when `clock_step_measured` (the client ran and both readings
    // worked).
    timespec clock_step;
    bool clock_step_measured;
    // The server name used or refused (empty when none was obtained).
    char server[kServerNameCapacity + 1];
};

// Whoever reports on the daemon learns each sync's outcome through this.
struct SyncOutcomeHook {
    void (*outcome_known)(void* context, const SyncReport& report);
    void* context;
};

// One sync:
// 1. Read the settings file (the values read last stand when it cannot be
//    opened or is no regular file).
// 2. `enable` 0: write "ntp sync is disabled" and return 0.
// 3. The server is DEFAULT_NTP_SERVER when `dhcp` is non-zero, otherwise the
//    name stored in field 2 (the received bytes up to the first NUL), asked
//    once more after registering again when the first request fails. No
//    name obtained: write "[meridex] settings server gave no NTP server
//    name" and return -1, nothing run. A name that is neither empty nor a
//    valid host name or address literal: write the refusal line and return
//    -1, nothing run.
// 4. Write "[meridex] sync to NTP <name>", run the NTP client directly as
//    "/opt/zarvik/ntpclient -s -i 10 -h <name>" (with an empty name nothing
//    follows "-h"), then "hwclock -uw" through /bin/sh, waiting for each. A
//    program that cannot be started gets the line "[meridex] cannot run
//    <program>: <reason>"; hwclock runs whatever became of the NTP client.
//    The wall clock's offset from CLOCK_MONOTONIC is read just before the
//    client starts and again once it has ended, for the step it made.
//    Return 0.
// `report` receives the outcome, and `hook` is called with it once, as soon
// as it is known: when the NTP client has ended (or could not be started),
// before hwclock runs, whose outcome is not part of it; otherwise at the end
// of the sync.
int RunNtpSync(SyncReport* report, const SyncOutcomeHook& hook);

}  // namespace ntpsyncd
