// Running a program directly, without a shell, and waiting for it.
#pragma once

namespace ntpsyncd {

// What became of one run.
struct ProgramRun {
    // 0 when the program was started; otherwise the error number that says
    // why it could not be (from fork, or from exec: e.g. ENOENT, EACCES).
    int start_error;
    // The wait status of the program once it has ended; -1 when it was not
    // started or could not be waited for.
    int wait_status;
};

// Runs the program at `path` with the argument vector `argv` (argv[0] first,
// null-terminated) and waits until it has ended. No shell reads the
// arguments, so none is ever interpreted. The program inherits the daemon's
// environment and standard streams, and starts with SIGUSR1 ignored, every
// other signal at its default action and an empty signal mask. A program
// the kernel refuses as no executable format (a shell script without a "#!"
// line) is run by /bin/sh, as execvp and the shell do.
//
// Once the program has ended, every other child of the daemon that has
// ended is reaped, without waiting for the ones that still run: as PID 1 of
// a PID namespace the daemon inherits the orphans of its programs (a job an
// NTP client left behind), and each would otherwise stay a zombie for good.
ProgramRun RunProgram(const char* path, const char* const argv[]);

}  // namespace ntpsyncd
