// Scratch directories, fakes, the daemon process and the awaits of a
// simulated device.
#include "simulated_device.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "daemon_under_test.h"
#include "file_text.h"

// The test process's own environment, from which StartDaemon copies the entries it keeps.
extern char** environ;

namespace daemon_test {
namespace {

using test_support::Await;
using test_support::ReadFile;
using test_support::WriteFile;

// Kernel function the process's main thread is blocked in ("0" when none).
std::string BlockedIn(pid_t pid) { return ReadFile("/proc/" + std::to_string(pid) + "/wchan"); }

// Count of times the process's main thread gave up the processor by
// blocking; it does not change while the thread stays blocked.
long VoluntarySwitches(pid_t pid) {
    // Reads /proc/PID/status line by line until the key is found. Returns -1 when the file is
    // unreadable or lacks the line, as for a process that has ended.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const std::string key = "voluntary_ctxt_switches:";
    while (std::getline(status, line)) {
        if (line.compare(0, key.size(), key) == 0) return std::atol(line.c_str() + key.size());
    }
    return -1;
}

// The switch count of the daemon at a moment when it was seen asleep in its
// one-second sleep, or -1 when it is not asleep there now.
long SleepingSwitchCount(pid_t pid) {
    // The count is read before and after the wchan check. Equal counts show the thread did not
    // wake in between, so the sleep seen is one unbroken sleep. For example, 40, then nanosleep,
    // then 40 gives 40; 40, then nanosleep, then 41 gives -1.
    const long before = VoluntarySwitches(pid);
    const bool sleeping = BlockedIn(pid).find("nanosleep") != std::string::npos;
    const long after = VoluntarySwitches(pid);
    return sleeping && before == after && before >= 0 ? before : -1;
}

}  // namespace

// The script runs `first_lines`, then writes its name and each argument in brackets to standard
// error. For example, arguments "-h" and "pool.ntp.org" give "ntpclient [-h] [pool.ntp.org]". By
// default, standard error is the transcript.
std::string FakeProgram(const std::string& name, const std::string& first_lines) {
    return "#!/bin/sh\n" + first_lines + "line=" + name +
           "\n"
           "for arg in \"$@\"; do line=\"$line [$arg]\"; done\n"
           "printf '%s\\n' \"$line\" >&2\n";
}

// Reads the children file of the process's main thread, a list of PIDs separated by blanks.
// Parsing stops at the first token that is not a number.
std::vector<pid_t> ChildrenOf(pid_t pid) {
    std::istringstream list(
        ReadFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
    std::vector<pid_t> children;
    for (pid_t child; list >> child;) children.push_back(child);
    return children;
}

// The stat line is parsed from the last ')', since the process name itself may hold ')'. The state
// is two bytes past it. Returns 0 when the text is unreadable or too short.
char ProcessState(pid_t pid) {
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    // "PID (NAME) STATE ...": the name may hold blanks and parentheses.
    const size_t name_end = stat.rfind(')');
    return name_end != std::string::npos && name_end + 2 < stat.size() ? stat[name_end + 2] : 0;
}

// mkdtemp makes a unique directory, and any failure aborts. Default fakes are installed, so a
// daemon started without WriteProgram still finds both programs.
SimulatedDevice::SimulatedDevice() {
    std::filesystem::create_directories(kScratchRoot);
    std::string pattern = std::string(kScratchRoot) + "/device-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
    for (const char* dir : {"/nand", "/zarvik", "/bin", "/run"}) {
        if (mkdir((root_ + dir).c_str(), 0755) != 0) std::abort();
    }
    WriteProgram("zarvik/ntpclient", FakeProgram("ntpclient"));
    WriteProgram("bin/hwclock", FakeProgram("hwclock"));
}

// The process is waited for after SIGKILL, so no zombie remains. remove_all takes an error_code,
// so the destructor cannot throw.
SimulatedDevice::~SimulatedDevice() {
    if (pid_ > 0) {
        // A daemon in a PID namespace of its own also ends when the sandbox
        // that waits for it does; ending it first spares that step.
        if (daemon_pid_ != pid_) kill(daemon_pid_, SIGKILL);
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
}

// The content is written to a ".new" file and renamed over the old one. A running program keeps
// its old file, and a reader never sees a partial one.
void SimulatedDevice::WriteProgram(const std::string& name, const std::string& content,
                                   mode_t mode) const {
    const std::string path = ScratchPath(name);
    // A new file, so that a program still running keeps its old one.
    if (!WriteFile(path + ".new", content)) std::abort();
    if (chmod((path + ".new").c_str(), mode) != 0) std::abort();
    std::filesystem::rename(path + ".new", path);
}

void SimulatedDevice::WriteSettings(const std::string& content) const {
    if (!WriteFile(root_ + "/nand/onvif-ntp.conf.new", content)) std::abort();
    // Replace in one step, as the device's own writer would.
    std::filesystem::rename(root_ + "/nand/onvif-ntp.conf.new", root_ + "/nand/onvif-ntp.conf");
}

void SimulatedDevice::RemoveSettings() const {
    std::filesystem::remove(root_ + "/nand/onvif-ntp.conf");
}

std::string SimulatedDevice::ScratchPath(const std::string& name) const {
    return root_ + "/" + name;
}

// Resolves `path` through /proc/PID/root, that is, through the daemon's own view of the root
// directory.
std::string SimulatedDevice::DaemonPath(const std::string& path) const {
    return "/proc/" + std::to_string(daemon_pid_) + "/root" + path;
}

// Builds the sandbox command line, with the emulator prefix before the sandbox and again before
// the daemon. Then it forks and sets up descriptors, signals and umask in the child before execve.
// kEmulator is a null-terminated list.
bool SimulatedDevice::StartDaemon(const DaemonStart& start) {
    std::vector<std::string> arguments;
    for (const char* const* part = kEmulator; *part != nullptr; ++part) arguments.push_back(*part);
    arguments.push_back(kSandboxProgram);
    if (start.pid_namespace) arguments.push_back("--pid-namespace");
    switch (start.run_directory) {
        case RunDirectory::kWritable:
            arguments.insert(arguments.end(), {"--run", root_ + "/run"});
            break;
        case RunDirectory::kReadOnly:
            arguments.insert(arguments.end(), {"--run-read-only", root_ + "/run"});
            break;
        case RunDirectory::kFull:
            arguments.push_back("--run-full");
            break;
        case RunDirectory::kMissing:
            break;
    }
    arguments.insert(arguments.end(), {root_ + "/nand", root_ + "/zarvik"});
    for (const char* const* part = kEmulator; *part != nullptr; ++part) arguments.push_back(*part);
    arguments.push_back(kDaemonProgram);
    arguments.insert(arguments.end(), start.arguments.begin(), start.arguments.end());

    std::vector<std::string> environment;
    // Drops the inherited PATH and any variable that start.environment sets, matching up to and
    // including '='. For example, an added "TZ=UTC" drops the inherited "TZ=...". PATH then puts
    // root_/bin first, so the fake hwclock is found.
    const auto replaced = [&start](const char* entry) {
        if (std::strncmp(entry, "PATH=", 5) == 0) return true;
        for (const std::string& added : start.environment) {
            const size_t name_end = added.find('=') + 1;
            if (std::strncmp(entry, added.c_str(), name_end) == 0) return true;
        }
        return false;
    };
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (!replaced(*entry)) environment.push_back(*entry);
    }
    environment.insert(environment.end(), start.environment.begin(), start.environment.end());
    environment.push_back("PATH=" + root_ +
                          "/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");

    std::vector<char*> argv;
    // The argv and envp pointers point into `arguments` and `environment`, which live in this
    // frame until execve.
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    sigset_t mask;
    // The mask is built before fork, so the child only has to call sigprocmask.
    sigemptyset(&mask);
    for (const int signal_number : start.blocked_signals) sigaddset(&mask, signal_number);

    const int transcript =
        open((root_ + "/transcript").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const int null_input = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (transcript < 0 || null_input < 0) return false;
    // A descriptor given in the start options replaces the transcript as descriptor 2.
    const int standard_error = start.standard_error >= 0 ? start.standard_error : transcript;

    const pid_t child = fork();
    if (child == 0) {
        // Only async-signal-safe calls here: the test process has threads.
        prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive a crashed test
        dup2(null_input, 0);
        dup2(transcript, 1);
        dup2(standard_error, 2);
        int first_closed = 3;
        if (start.inherited_descriptor >= 0) {
            // dup2 clears close-on-exec; on the same number it changes nothing.
            dup2(start.inherited_descriptor, 3);
            fcntl(3, F_SETFD, 0);
            first_closed = 4;
        }
        close_range(first_closed, ~0U, 0);  // nothing else of the test's reaches the daemon
        // Closing these after the dup2 calls means, for example, that {0, 1, 2} leaves the daemon
        // with none of the three.
        for (const int fd : start.closed_descriptors) close(fd);
        for (const int signal_number : start.ignored_signals) signal(signal_number, SIG_IGN);
        if (start.umask >= 0) umask(static_cast<mode_t>(start.umask));
        sigprocmask(SIG_SETMASK, &mask, nullptr);
        execve(argv[0], argv.data(), envp.data());
        // Reached only when execve fails.
        _exit(127);
    }
    // The parent closes its copies. The child already holds its own.
    close(transcript);
    close(null_input);
    if (child < 0) return false;
    pid_ = child;
    daemon_pid_ = child;
    // Here pid_ is the sandbox, and the daemon is its child. Await retries until /proc lists that
    // child.
    if (start.pid_namespace) {
        // The sandbox's only child is the daemon, PID 1 of the namespace.
        std::vector<pid_t> children;
        if (!Await([&] { return !(children = ChildrenOf(pid_)).empty(); })) return false;
        daemon_pid_ = children.front();
    }
    return true;
}

// True when the process runs the file kDaemonProgram. The comparison uses device and inode, so
// different paths to the same file match.
bool SimulatedDevice::RunsTheDaemonItself() const {
    struct stat running;
    struct stat daemon;
    const std::string exe = "/proc/" + std::to_string(daemon_pid_) + "/exe";
    return daemon_pid_ > 0 && stat(exe.c_str(), &running) == 0 &&
           stat(kDaemonProgram, &daemon) == 0 && running.st_dev == daemon.st_dev &&
           running.st_ino == daemon.st_ino;
}

void SimulatedDevice::Signal(int signal_number) const {
    // After AwaitWaitStatus, daemon_pid_ is -1, and this guard keeps kill(-1, ...) from reaching
    // every process.
    if (daemon_pid_ > 0) kill(daemon_pid_, signal_number);
}

std::string SimulatedDevice::Transcript() const { return ReadFile(root_ + "/transcript"); }

std::string SimulatedDevice::AwaitTranscript(const std::string& expected) const {
    std::string text;
    // Stops once the text is at least as long as `expected`, or is no longer a prefix of it. A
    // wrong line therefore returns at once, without waiting for the timeout.
    Await([&] {
        text = Transcript();
        return text.size() >= expected.size() || expected.compare(0, text.size(), text) != 0;
    });
    return text;
}

bool SimulatedDevice::AwaitBlockedIn(const char* function) const {
    return Await([&] { return BlockedIn(daemon_pid_).find(function) != std::string::npos; });
}

bool SimulatedDevice::AwaitIdlePass() const {
    long asleep_at = -1;
    // First finds a sleep with count N, then waits for a sleep with a larger count. That means the
    // daemon woke and slept again, completing at least one pass.
    if (!Await([&] { return (asleep_at = SleepingSwitchCount(daemon_pid_)) >= 0; })) return false;
    return Await([&] {
        const long now = SleepingSwitchCount(daemon_pid_);
        return now > asleep_at;
    });
}

int SimulatedDevice::AwaitWaitStatus() {
    int status = 0;
    // Polls with WNOHANG. A negative result also ends the wait, and then the status stays 0.
    // Resetting both PIDs keeps the destructor from killing or waiting again.
    const bool ended = Await([&] {
        const pid_t result = waitpid(pid_, &status, WNOHANG);
        return result == pid_ || result < 0;
    });
    if (!ended) return -1;
    pid_ = -1;
    daemon_pid_ = -1;
    return status;
}

int SimulatedDevice::AwaitExit() {
    const int status = AwaitWaitStatus();
    // Returns the exit code, for example 143. It returns -1 when a signal ended the process or the
    // wait timed out.
    return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace daemon_test
