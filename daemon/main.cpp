// ntpsyncd: keeps the camera's clock in step with an NTP server.
//
// At start-up it ignores SIGPIPE before it writes anything, opens /dev/null
// on any standard descriptor that is closed, closes every other descriptor
// it inherited and reads its command line: `--version` (or `-V`) prints the
// version, any other argument the usage, and either ends it there. Without
// arguments it registers with the settings server as client 7 (exit status
// 255 when that fails), sets up its signals and then runs for ever: a sync
// at once, then whenever more than an hour has passed or SIGUSR1 arrives.
// It reads no environment variables of its own, stays in the foreground and
// writes its few fixed lines to standard error. In every sync it replaces
// /var/run/ntpsyncd.status (sync_status.h) as soon as the outcome is known,
// before hwclock runs. The program carries its version as the text
// "ntpsyncd X.Y.Z" (`strings ntpsyncd` shows it too).
#include <unistd.h>

#include <ctime>

#include "command_line.h"
#include "inherited_descriptors.h"
#include "process_signals.h"
#include "settings_server_link.h"
#include "standard_streams.h"
#include "sync_action.h"
#include "sync_loop.h"
#include "sync_status.h"

namespace {

// The version text, kept in the program (NTPSYNCD_VERSION comes from the
// project's version).
constexpr char kVersionText[] = "ntpsyncd " NTPSYNCD_VERSION;

// What the loop's sync hook works with: the latest report, the clock
// reading of the sync's pass and what the status file carries from one sync
// to the next.
struct SyncState {
    ntpsyncd::SyncReport report;
    time_t attempt;
    ntpsyncd::SyncStatusHistory history;
};

time_t ReadWallClock(void* /*context*/) { return std::time(nullptr); }

// Called by the sync as soon as its outcome is known, before hwclock runs.
void PublishStatus(void* context, const ntpsyncd::SyncReport& report) {
    auto* state = static_cast<SyncState*>(context);
    // A status that cannot be written changes nothing about the sync.
    static_cast<void>(ntpsyncd::PublishSyncStatus(&state->history, state->attempt, report));
}

int Sync(void* context, time_t now) {
    auto* state = static_cast<SyncState*>(context);
    state->attempt = now;
    return ntpsyncd::RunNtpSync(&state->report, {PublishStatus, state});
}

// A sleep cut short by SIGUSR1 is not made up: the forced sync starts at once.
void SleepOneSecond(void* /*context*/) {
    const unsigned int unslept = sleep(1);
    static_cast<void>(unslept);
}

}  // namespace

int main(int argc, char* argv[]) {
    ntpsyncd::IgnoreBrokenPipes();
    ntpsyncd::OpenClosedStandardStreams();
    ntpsyncd::CloseInheritedDescriptors();
    const int exit_status = ntpsyncd::HandleCommandLine(argc, argv, kVersionText);
    if (exit_status != ntpsyncd::kRunDaemon) return exit_status;
    if (!ntpsyncd::RegisterWithSettingsServer()) return -1;
    ntpsyncd::SetUpDaemonSignals();

    SyncState state{};
    ntpsyncd::SyncLoop loop;
    ntpsyncd::StartSyncLoop(&loop, {ReadWallClock, Sync, SleepOneSecond, &state});
    for (;;) ntpsyncd::RunSyncPass(&loop);
}
