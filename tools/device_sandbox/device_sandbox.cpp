// device-sandbox: runs a command on a simulated device.
//
//   device-sandbox [--pid-namespace] [--run DIR | --run-read-only DIR | --run-full]
//                  NAND_DIR ZARVIK_DIR COMMAND [ARGUMENT]...
//
// In a private mount namespace it mounts a fresh tmpfs over /mnt and over
// /opt, binds NAND_DIR to /mnt/nand and ZARVIK_DIR to /opt/zarvik, gives the
// command a /var/run of its own, and execs COMMAND (looked up in PATH).
//
// /var/run: a tmpfs covers /var, and every entry of the machine's /var but
// "run" is bound (or, for a symbolic link, copied) back into it, so paths
// under /var keep working while /var/run is
//   --run DIR            DIR, bound writable;
//   --run-read-only DIR  DIR, bound read-only;
//   --run-full           a one-page tmpfs, already full;
//   (none)               missing.
// With --pid-namespace the command runs as PID 1 of a PID namespace of its
// own, as a container's entry point, and the sandbox waits for it and ends
// as it ends (its exit status, or the signal that ended it); when the
// sandbox is killed, the command is killed too, and with it the namespace.
//
// The machine's own /mnt, /opt and /var/run (on Debian a link to /run) are
// never touched; everything disappears with the namespace. The IPC namespace
// is the caller's: run it inside a private one (tests do, in their shared
// main). Needs CAP_SYS_ADMIN, e.g. root or "unshare --user --map-root-user".
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

int Fail(const char* what, const std::string& path) {
    std::fprintf(stderr, "device-sandbox: %s %s: %s\n", what, path.c_str(), std::strerror(errno));
    return 126;
}

// Mounts a tmpfs over `top`, creates `inner` in it and binds `source` there.
int Overlay(const char* top, const char* inner, const char* source) {
    if (mount("tmpfs", top, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
        return Fail("cannot mount a tmpfs over", top);
    }
    if (mkdir(inner, 0755) != 0) return Fail("cannot create", inner);
    if (mount(source, inner, nullptr, MS_BIND, nullptr) != 0) return Fail("cannot bind", source);
    return 0;
}

// Puts `name` of the machine's /var (open as `old_var`) back into the
// tmpfs that now covers /var.
int Restore(int old_var, const char* name) {
    const std::string at = std::string("/var/") + name;
    struct stat info;
    if (fstatat(old_var, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return Fail("cannot see", at);
    if (S_ISLNK(info.st_mode)) {
        char target[PATH_MAX];
        const ssize_t length = readlinkat(old_var, name, target, sizeof target - 1);
        if (length < 0) return Fail("cannot read the link", at);
        target[length] = '\0';
        if (symlink(target, at.c_str()) != 0) return Fail("cannot copy the link", at);
        return 0;
    }
    const int made = S_ISDIR(info.st_mode) ? mkdir(at.c_str(), 0755)
                                           : close(open(at.c_str(), O_WRONLY | O_CREAT, 0644));
    if (made != 0) return Fail("cannot create", at);
    // Through the descriptor: the old /var is hidden under the tmpfs now.
    const std::string source = "/proc/self/fd/" + std::to_string(old_var) + "/" + name;
    if (mount(source.c_str(), at.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
        return Fail("cannot bind", source);
    }
    return 0;
}

// A tmpfs over /var with everything of the machine's /var but "run".
int CoverVar() {
    const int old_var = open("/var", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (old_var < 0) return Fail("cannot open", "/var");
    if (mount("tmpfs", "/var", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
        return Fail("cannot mount a tmpfs over", "/var");
    }
    DIR* entries = fdopendir(dup(old_var));
    if (entries == nullptr) return Fail("cannot list", "/var");
    while (const dirent* entry = readdir(entries)) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0 ||
            std::strcmp(name, "run") == 0) {
            continue;
        }
        if (int failed = Restore(old_var, name)) return failed;
    }
    closedir(entries);
    return 0;
}

enum class RunDirectory { kMissing, kWritable, kReadOnly, kFull };

int MakeRunDirectory(RunDirectory kind, const char* source) {
    constexpr char kRun[] = "/var/run";
    if (kind == RunDirectory::kMissing) return 0;
    if (mkdir(kRun, 0755) != 0) return Fail("cannot create", kRun);
    if (kind == RunDirectory::kFull) {
        if (mount("tmpfs", kRun, "tmpfs", MS_NOSUID | MS_NODEV, "size=4k,mode=0755") != 0) {
            return Fail("cannot mount a tmpfs over", kRun);
        }
        // Fill it: one page of data.
        const int filler = open("/var/run/filler", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (filler < 0) return Fail("cannot create", "/var/run/filler");
        char page[4096] = {};
        while (write(filler, page, sizeof page) > 0) {
        }
        close(filler);
        return 0;
    }
    if (mount(source, kRun, nullptr, MS_BIND, nullptr) != 0) return Fail("cannot bind", source);
    if (kind == RunDirectory::kReadOnly &&
        mount(nullptr, kRun, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
        return Fail("cannot make read-only", kRun);
    }
    return 0;
}

// Runs `command` as the first process of the PID namespace that the sandbox
// has entered, waits for it and ends as it ended.
int RunAsFirstProcess(char** command) {
    const pid_t child = fork();
    if (child < 0) return Fail("cannot fork", "");
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the sandbox
        execvp(command[0], command);
        return Fail("cannot run", command[0]);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return Fail("cannot wait for", command[0]);
    }
    // _exit, not a return from main: once its first process has ended, the
    // namespace takes no new process, and a sanitizer's exit-time work that
    // starts one (LeakSanitizer's tracer) would fail and change the status.
    if (WIFSIGNALED(status)) {
        signal(WTERMSIG(status), SIG_DFL);
        kill(getpid(), WTERMSIG(status));
        _exit(128 + WTERMSIG(status));
    }
    _exit(WEXITSTATUS(status));
}

}  // namespace

int main(int argc, char** argv) {
    RunDirectory run = RunDirectory::kMissing;
    const char* run_source = nullptr;
    int next = 1;
    bool pid_namespace = false;
    if (next < argc && std::strcmp(argv[next], "--pid-namespace") == 0) {
        pid_namespace = true;
        ++next;
    }
    if (next < argc && std::strcmp(argv[next], "--run-full") == 0) {
        run = RunDirectory::kFull;
        ++next;
    } else if (next + 1 < argc && std::strcmp(argv[next], "--run") == 0) {
        run = RunDirectory::kWritable;
        run_source = argv[next + 1];
        next += 2;
    } else if (next + 1 < argc && std::strcmp(argv[next], "--run-read-only") == 0) {
        run = RunDirectory::kReadOnly;
        run_source = argv[next + 1];
        next += 2;
    }
    if (argc - next < 3) {
        std::fprintf(stderr,
                     "usage: device-sandbox [--pid-namespace] "
                     "[--run DIR | --run-read-only DIR | --run-full] "
                     "NAND_DIR ZARVIK_DIR COMMAND [ARGUMENT]...\n");
        return 2;
    }
    if (unshare(CLONE_NEWNS | (pid_namespace ? CLONE_NEWPID : 0)) != 0) {
        return Fail("cannot enter private mount and PID namespaces", "");
    }
    // Nothing mounted here may reach the machine's own mount table.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return Fail("cannot make private", "/");
    }
    if (int failed = Overlay("/mnt", "/mnt/nand", argv[next])) return failed;
    if (int failed = Overlay("/opt", "/opt/zarvik", argv[next + 1])) return failed;
    if (int failed = CoverVar()) return failed;
    if (int failed = MakeRunDirectory(run, run_source)) return failed;

    if (pid_namespace) return RunAsFirstProcess(argv + next + 2);
    execvp(argv[next + 2], argv + next + 2);
    return Fail("cannot run", argv[next + 2]);
}
