// The sync action run by the main loop whenever a sync is due.
#include "sync_action.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "ntp_settings.h"
#include "program_runner.h"
#include "server_name.h"
#include "standard_error.h"

namespace ntpsyncd {
namespace {

constexpr char kSyncLineFormat[] = "[meridex] sync to NTP %s\n";

// Writes "[meridex] cannot run <program>: <reason>"; a line too long for the
// buffer is cut and still ends in a line feed.
void WriteCannotRunLine(const char* program, int error) {
    char line[160];
    int length = std::snprintf(line, sizeof line, "%s%s: %s\n", kCannotRunPrefix, program,
                               std::strerror(error));
    if (length <= 0) return;
    if (static_cast<size_t>(length) >= sizeof line) {
        length = static_cast<int>(sizeof line - 1);
        line[length - 1] = '\n';
    }
    WriteStandardError(line, static_cast<size_t>(length));
}

// Runs a program and says so when it cannot be started.
ProgramRun RunAndReport(const char* path, const char* const argv[]) {
    const ProgramRun run = RunProgram(path, argv);
    if (run.start_error != 0) WriteCannotRunLine(path, run.start_error);
    return run;
}

ProgramRun RunNtpClient(const char* server) {
    // The shell would drop an empty last word, so an empty name means no
    // argument after "-h".
    const char* const argv[] = {
        kNtpClientPath, "-s", "-i", "10", "-h", server[0] != '\0' ? server : nullptr, nullptr};
    return RunAndReport(kNtpClientPath, argv);
}

void WriteHardwareClock() {
    const char* const argv[] = {"sh", "-c", kHardwareClockCommand, nullptr};
    RunAndReport(kShellPath, argv);
}

// `later` minus `earlier`, with tv_nsec in 0 to 999999999.
timespec Difference(const timespec& later, const timespec& earlier) {
    constexpr long kNanosecondsPerSecond = 1'000'000'000;
    timespec difference{};
    difference.tv_sec = later.tv_sec - earlier.tv_sec;
    difference.tv_nsec = later.tv_nsec - earlier.tv_nsec;
    if (difference.tv_nsec < 0) {
        difference.tv_nsec += kNanosecondsPerSecond;
        --difference.tv_sec;
    }
    return difference;
}

// CLOCK_REALTIME minus CLOCK_MONOTONIC: where the wall clock stands against a
// clock that no setting of the time moves. Both are read through the vDSO,
// without a system call. False when a clock cannot be read.
bool ReadWallClockOffset(timespec* offset) {
    timespec wall{};
    timespec steady{};
    if (clock_gettime(CLOCK_REALTIME, &wall) != 0 || clock_gettime(CLOCK_MONOTONIC, &steady) != 0) {
        return false;
    }
    *offset = Difference(wall, steady);
    return true;
}

SyncOutcome ClientOutcome(const ProgramRun& run) {
    if (run.start_error != 0) return SyncOutcome::kClientNotRun;
    const bool succeeded =
        run.wait_status >= 0 && WIFEXITED(run.wait_status) && WEXITSTATUS(run.wait_status) == 0;
    return succeeded ? SyncOutcome::kSynced : SyncOutcome::kClientFailed;
}

// Steps 1 to 4 of RunNtpSync up to the end of the NTP client: everything
// but hwclock.
int SetSystemClock(SyncReport* report) {
    report->client_status = -1;
    report->clock_step = timespec{};
    report->clock_step_measured = false;
    report->server[0] = '\0';

    ReadNtpSettings();
    if (ntp_settings.enable == 0) {
        WriteStandardErrorLine(kSyncDisabledLine);
        report->outcome = SyncOutcome::kDisabled;
        return 0;
    }

    char* const server = report->server;
    if (ntp_settings.dhcp != 0) {
        static_assert(sizeof DEFAULT_NTP_SERVER <= sizeof report->server);
        std::memcpy(server, DEFAULT_NTP_SERVER, sizeof DEFAULT_NTP_SERVER);
    } else {
        if (!FetchStoredServerName(server)) {
            server[0] = '\0';
            WriteStandardErrorLine(kNoServerNameLine);
            report->outcome = SyncOutcome::kNoServerName;
            return -1;
        }
        if (server[0] != '\0' && !IsValidServerName(server)) {
            WriteStandardErrorLine(kRefusedNameLine);
            report->outcome = SyncOutcome::kRefusedName;
            return -1;
        }
    }

    char line[sizeof kSyncLineFormat + kServerNameCapacity];
    const int length = std::snprintf(line, sizeof line, kSyncLineFormat, server);
    if (length > 0) WriteStandardError(line, static_cast<size_t>(length));

    timespec offset_before{};
    timespec offset_after{};
    const bool before_read = ReadWallClockOffset(&offset_before);
    const ProgramRun client = RunNtpClient(server);
    report->clock_step_measured = before_read && ReadWallClockOffset(&offset_after);
    report->clock_step = Difference(offset_after, offset_before);
    report->client_status = client.wait_status;
    report->outcome = ClientOutcome(client);
    return 0;
}

bool ClientRanOrWasTried(SyncOutcome outcome) {
    return outcome == SyncOutcome::kSynced || outcome == SyncOutcome::kClientFailed ||
           outcome == SyncOutcome::kClientNotRun;
}

}  // namespace

int RunNtpSync(SyncReport* report, const SyncOutcomeHook& hook) {
    const int result = SetSystemClock(report);
    // The outcome goes out before hwclock runs: an hwclock that never
    // returns (an RTC that never answers) must not keep it back.
    hook.outcome_known(hook.context, *report);
    if (ClientRanOrWasTried(report->outcome)) WriteHardwareClock();
    return result;
}

}  // namespace ntpsyncd
