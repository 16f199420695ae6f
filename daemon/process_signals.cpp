// Signal dispositions and masks at the daemon's start and in its children.
#include "process_signals.h"

#include <signal.h>

#include "force_sync.h"

namespace ntpsyncd {
namespace {

void SetDisposition(int signal_number, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(signal_number, &action, nullptr);
}

}  // namespace

void SetUpDaemonSignals() {
    SetDisposition(SIGPIPE, SIG_IGN);
    SetDisposition(SIGCHLD, SIG_DFL);
    InstallForceSyncHandler();

    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

void SetUpProgramSignals() {
    // Every number the C library lets a program change; the others (SIGKILL,
    // SIGSTOP, the library's own) refuse the call, which changes nothing.
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        SetDisposition(signal_number, signal_number == SIGUSR1 ? SIG_IGN : SIG_DFL);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace ntpsyncd
