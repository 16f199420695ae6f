// The main loop's schedule: one pass a second, a sync when forced by SIGUSR1
// or when more than `sync_interval` seconds have passed on the wall clock
// since the reading taken before the last sync.
//
// The clock, the sync and the sleep are reached through hooks so that the
// schedule can be driven by a fake clock without real waiting.
#pragma once

#include <ctime>

namespace ntpsyncd {

inline constexpr time_t sync_interval = 3600;

struct SyncLoopHooks {
    time_t (*read_clock)(void* context);
    // `now` is the clock reading of the pass. The result is ignored: every
    // sync counts.
    int (*run_sync)(void* context, time_t now);
    void (*sleep_one_second)(void* context);
    void* context;
};

struct SyncLoop {
    SyncLoopHooks hooks;
    time_t last_sync;  // clock reading of the pass that ran the latest sync
};

// Reads the clock once and sets `last_sync` so that the first pass syncs.
void StartSyncLoop(SyncLoop* loop, const SyncLoopHooks& hooks);

// One pass: read the clock; if `force_sync` is set, or more than
// `sync_interval` seconds have passed since `last_sync`, run the sync, then
// record the reading taken before it as `last_sync` and clear `force_sync`;
// then sleep one second. A clock that reads earlier than `last_sync` (it was
// stepped back) restarts the interval from that reading: whatever the size of
// the step, the next unforced sync comes `sync_interval` + 2 passes (one a
// second) after the sync before it, one pass later than the
// `sync_interval` + 1 passes without a step.
void RunSyncPass(SyncLoop* loop);

}  // namespace ntpsyncd
