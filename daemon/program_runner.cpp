// fork + execv + waitpid, with the reason of a failed exec brought back.
//
// All signals are blocked across the fork, so that the child never runs the
// daemon's SIGUSR1 handler: it sets up the program's signal state first and
// only then unblocks. A close-on-exec pipe carries the exec's error number
// from the child to the daemon; a successful exec closes it without a word.
// Reads and waits cut short by a signal are repeated, so the program has
// always ended when RunProgram returns; then the ended orphans it may have
// left to the daemon are reaped.
#include "program_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "process_signals.h"

namespace ntpsyncd {
namespace {

constexpr char kShellPath[] = "/bin/sh";
// The daemon's programs take a handful of arguments; a longer vector is not
// handed to the shell (its exec error stands).
constexpr size_t kMaxShellArguments = 16;

// Runs a file the kernel refused as no executable format as a shell script:
// "/bin/sh path argv[1]...". Returns only when that exec fails.
void ExecThroughShell(const char* path, const char* const argv[]) {
    if (argv[0] == nullptr) return;
    const char* shell_argv[kMaxShellArguments + 3] = {kShellPath, path};
    size_t count = 2;
    for (size_t i = 1; argv[i] != nullptr; ++i) {
        if (count == kMaxShellArguments + 2) return;
        shell_argv[count++] = argv[i];
    }
    shell_argv[count] = nullptr;
    // execv takes non-const pointers for historical reasons; it does not
    // write through them.
    execv(kShellPath, const_cast<char* const*>(shell_argv));
}

[[noreturn]] void RunInChild(const char* path, const char* const argv[], int report_fd) {
    SetUpProgramSignals();
    execv(path, const_cast<char* const*>(argv));
    int error = errno;
    if (error == ENOEXEC) ExecThroughShell(path, argv);
    // The daemon reads the whole number or nothing; a failed write leaves it
    // with the child's exit status alone.
    const ssize_t written = write(report_fd, &error, sizeof error);
    static_cast<void>(written);
    _exit(127);
}

// Reads the child's report until the pipe closes. The exec's error number,
// or 0 when the exec succeeded (the pipe closed without a word).
int ReadStartError(int report_fd) {
    int error = 0;
    size_t received = 0;
    while (received < sizeof error) {
        const ssize_t count =
            read(report_fd, reinterpret_cast<char*>(&error) + received, sizeof error - received);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        received += static_cast<size_t>(count);
    }
    return received == sizeof error ? error : 0;
}

// Reaps every child that has ended, without waiting for the others.
void ReapEndedChildren() {
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

}  // namespace

ProgramRun RunProgram(const char* path, const char* const argv[]) {
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return {errno, -1};

    sigset_t all_signals;
    sigset_t previous_mask;
    sigfillset(&all_signals);
    sigprocmask(SIG_BLOCK, &all_signals, &previous_mask);
    const pid_t child = fork();
    if (child == 0) {
        close(report[0]);
        RunInChild(path, argv, report[1]);
    }
    const int fork_error = errno;
    sigprocmask(SIG_SETMASK, &previous_mask, nullptr);
    close(report[1]);
    if (child < 0) {
        close(report[0]);
        return {fork_error, -1};
    }

    const int start_error = ReadStartError(report[0]);
    close(report[0]);
    int status = 0;
    pid_t waited = waitpid(child, &status, 0);
    while (waited < 0 && errno == EINTR) waited = waitpid(child, &status, 0);
    ReapEndedChildren();
    if (waited < 0) return {start_error, -1};
    return {start_error, start_error == 0 ? status : -1};
}

}  // namespace ntpsyncd
