// ntpsyncd: keeps the camera's clock in step with an NTP server.
//
// At start-up it registers with the settings server as client 7 (exit status
// 255 when that fails), sets up its signals and then runs for ever: a sync at
// once, then whenever more than an hour has passed or SIGUSR1 arrives. It
// takes no arguments, reads no environment variables of its own, stays in
// the foreground and writes its few fixed lines to standard error.
#include <unistd.h>

#include <ctime>

#include "process_signals.h"
#include "settings_server_link.h"
#include "sync_action.h"
#include "sync_loop.h"

namespace {

time_t ReadWallClock(void* /*context*/) { return std::time(nullptr); }

// The context is the report of the latest sync.
int Sync(void* context) {
    return ntpsyncd::RunNtpSync(static_cast<ntpsyncd::SyncReport*>(context));
}

// A sleep cut short by SIGUSR1 is not made up: the forced sync starts at once.
void SleepOneSecond(void* /*context*/) {
    const unsigned int unslept = sleep(1);
    static_cast<void>(unslept);
}

}  // namespace

int main() {
    if (!ntpsyncd::RegisterWithSettingsServer()) return -1;
    ntpsyncd::SetUpDaemonSignals();

    ntpsyncd::SyncReport last_sync{};
    ntpsyncd::SyncLoop loop;
    ntpsyncd::StartSyncLoop(&loop, {ReadWallClock, Sync, SleepOneSecond, &last_sync});
    for (;;) ntpsyncd::RunSyncPass(&loop);
}
