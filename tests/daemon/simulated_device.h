// A simulated camera for running the real ntpsyncd binary in tests.
//
// Each device has a scratch directory holding what device-sandbox mounts at
// /mnt/nand (the settings file), /opt/zarvik (a fake NTP client) and, unless
// a test asks for another, /var/run (where the daemon writes its status), and
// a directory put first on the daemon's PATH with a fake `hwclock`. Both fakes
// write one line naming themselves and every argument in brackets, e.g.
// "ntpclient [-s] [-i] [10] [-h] [pool.ntp.org]", to their standard error,
// which is the daemon's: so the transcript file holds the daemon's lines and
// the commands it ran, in the order in which they happened.
//
// The daemon runs in the test process's IPC namespace, where the test runs
// the stand-in settings server.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "await.h"

namespace daemon_test {

using test_support::kGuardTimeout;

// The daemon's /var/run on the device.
enum class RunDirectory {
    kWritable,  // the scratch directory "run"
    kReadOnly,  // the scratch directory "run", mounted read-only
    kFull,      // a tmpfs with no room left (seen through DaemonPath only)
    kMissing,   // no /var/run at all
};

// What the daemon inherits from whoever starts it, beyond the defaults. By
// default it starts without arguments, with standard input on /dev/null,
// standard output and standard error on the transcript, and no other
// descriptor.
struct DaemonStart {
    std::vector<int> blocked_signals;       // its signal mask (default: empty)
    std::vector<int> ignored_signals;       // set to "ignore" (default: none)
    int standard_error = -1;                // its standard error (-1: the transcript)
    std::vector<int> closed_descriptors{};  // of 0, 1, 2: closed, as by "2>&-"
    int umask = -1;                         // its umask (-1: the test's)
    RunDirectory run_directory = RunDirectory::kWritable;
    // The daemon is PID 1 of a PID namespace of its own, as a container's
    // entry point: orphans of its programs become its children, and
    // everything in the namespace ends with it.
    bool pid_namespace = false;
    std::vector<std::string> arguments{};  // its command-line arguments
    // A descriptor of the test that the daemon inherits as descriptor 3, as
    // from a starter that does not mark its own close-on-exec (-1: none).
    int inherited_descriptor = -1;
    // Variables added to (or replacing those of) the test's environment,
    // "NAME=value".
    std::vector<std::string> environment{};
};

// A fake program: one line naming itself and every argument in brackets to
// its standard error, after the shell lines `first_lines`, if any.
std::string FakeProgram(const std::string& name, const std::string& first_lines = "");

// The children of a process, as the kernel lists them, and the state letter
// of a process ('Z' for a zombie; 0 when it is gone).
std::vector<pid_t> ChildrenOf(pid_t pid);
char ProcessState(pid_t pid);

class SimulatedDevice {
  public:
    SimulatedDevice();
    ~SimulatedDevice();  // kills the daemon and removes the scratch directory
    SimulatedDevice(const SimulatedDevice&) = delete;
    SimulatedDevice& operator=(const SimulatedDevice&) = delete;

    // The settings file /mnt/nand/onvif-ntp.conf as the daemon sees it.
    void WriteSettings(const std::string& content) const;
    void RemoveSettings() const;

    // A path inside the scratch directory (for canary files). The settings
    // file is "nand/onvif-ntp.conf", the NTP client "zarvik/ntpclient", the
    // fake hwclock "bin/hwclock", the transcript "transcript", the status
    // file "run/ntpsyncd.status".
    std::string ScratchPath(const std::string& name) const;
    // An absolute path as the running daemon sees it, reached from the test
    // through /proc/PID/root.
    std::string DaemonPath(const std::string& path) const;
    // Replaces the file at ScratchPath(name) with `content`, with the
    // permissions `mode` (by default an executable).
    void WriteProgram(const std::string& name, const std::string& content,
                      mode_t mode = 0755) const;

    // Starts the daemon on the device (through the emulator when the build
    // has one). False when it could not be started.
    bool StartDaemon(const DaemonStart& start = {});
    // The daemon's process, as this process sees it.
    pid_t daemon_pid() const { return daemon_pid_; }
    void Signal(int signal_number) const;

    // True when the daemon's process runs the daemon program itself, with
    // no emulator in it (the program behind /proc/PID/exe is the daemon's):
    // only then are the figures /proc shows of the process (its memory, its
    // signal state) the daemon's own. An emulator that merely execs the
    // program, as on a machine that runs ARM programs itself, leaves the
    // daemon itself. Asked once the daemon has written its first line.
    bool RunsTheDaemonItself() const;

    // Everything the daemon and the fakes wrote so far.
    std::string Transcript() const;
    // Waits until the transcript equals `expected`, or has stopped being a
    // beginning of it, or the guard timeout passed; returns the transcript.
    std::string AwaitTranscript(const std::string& expected) const;

    // Waits until the daemon is blocked in a kernel function whose name
    // contains `function` (e.g. "msgrcv", "nanosleep").
    bool AwaitBlockedIn(const char* function) const;
    // Waits until the daemon is in its one-second sleep, then until it has
    // run one more whole pass and is asleep again. After this, anything the
    // previous sync or a signal before it would have caused has happened.
    bool AwaitIdlePass() const;

    // Waits for the daemon to end; its exit status, or -1 when it was killed
    // by a signal or did not end before the guard timeout.
    int AwaitExit();
    // The same, with the whole wait status (WIFSIGNALED...); -1 when it did
    // not end before the guard timeout.
    int AwaitWaitStatus();

  private:
    std::string root_;
    pid_t pid_ = -1;         // the child of the test: the daemon, or the
                             // sandbox that waits for it in a PID namespace
    pid_t daemon_pid_ = -1;  // the daemon
};

}  // namespace daemon_test
