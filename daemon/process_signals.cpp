// Signal dispositions and masks at the daemon's start and in its children.
#include "process_signals.h"

#include <signal.h>
#include <unistd.h>

#include "force_sync.h"

namespace ntpsyncd {
namespace {

void SetDisposition(int signal_number, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(signal_number, &action, nullptr);
}

// The default action of SIGTERM, SIGINT and SIGHUP, for PID 1 of a
// namespace, where the kernel drops signals that have it. Ending at once,
// from the handler, is what the default action would do: the daemon has
// nothing to clean up, and a sync that hangs in a program must not hold it.
// _exit is async-signal-safe.
void EndWithSignalStatus(int signal_number) { _exit(128 + signal_number); }

}  // namespace

void IgnoreBrokenPipes() { SetDisposition(SIGPIPE, SIG_IGN); }

void SetUpDaemonSignals() {
    IgnoreBrokenPipes();
    SetDisposition(SIGCHLD, SIG_DFL);
    InstallForceSyncHandler();
    if (getpid() == 1) {
        SetDisposition(SIGTERM, EndWithSignalStatus);
        SetDisposition(SIGINT, EndWithSignalStatus);
        SetDisposition(SIGHUP, EndWithSignalStatus);
    }

    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

void SetUpProgramSignals() {
    // Every number the C library lets a program change; the others (SIGKILL,
    // SIGSTOP, the library's own) refuse the call, which changes nothing.
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        const bool ignored = signal_number == SIGUSR1 || signal_number == SIGPIPE;
        SetDisposition(signal_number, ignored ? SIG_IGN : SIG_DFL);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace ntpsyncd
