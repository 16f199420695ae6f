// Faults a camera meets in the field, on the simulated device with the real
// daemon: the settings server restarting or gone, a settings path that is no
// regular file, an inherited signal state, a log reader that goes away, a
// storm of SIGUSR1 that also hits the daemon's children, and an NTP client
// that is a script without "#!", missing or not executable. Each test shows
// that the daemon keeps syncing, or says why it cannot.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon_on_device.h"
#include "file_text.h"
#include "sync_transcript.h"

namespace {

using daemon_test::Bytes;
using daemon_test::DaemonOnDevice;
using daemon_test::kForced;
using daemon_test::kNoServerName;
using daemon_test::kServerNameCommand;
using daemon_test::SimulatedDevice;
using test_support::Await;
using test_support::ReadFile;
using test_support::SyncTo;

constexpr char kPool[] = "pool.ntp.org";

// The settings server goes away as it does on the device: its queue and its
// segment are removed.
void RemoveServer(stand_in::StandInServer& server) {
    server.Stop();
    msgctl(server.queue_id(), IPC_RMID, nullptr);
    shmctl(server.segment_id(), IPC_RMID, nullptr);
}

// Sets an IPC limit of the test's private namespace for the life of the
// object.
class IpcLimit {
  public:
    IpcLimit(const std::string& name, const std::string& value)
        : path_("/proc/sys/kernel/" + name), saved_(ReadFile(path_)) {
        Write(value);
    }
    ~IpcLimit() { Write(saved_); }
    IpcLimit(const IpcLimit&) = delete;
    IpcLimit& operator=(const IpcLimit&) = delete;

  private:
    void Write(const std::string& value) const {
        std::ofstream file(path_);
        file << value;
        file.close();
        if (!file) std::abort();
    }

    std::string path_;
    std::string saved_;
};

bool Alive(pid_t pid) {
    int status = 0;
    return waitpid(pid, &status, WNOHANG) == 0;
}

// CPU time the process has used, in clock ticks (utime + stime).
long CpuTicks(pid_t pid) {
    std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos) return -1;
    std::istringstream fields(stat.substr(name_end + 2));
    std::string field;
    long ticks = 0;
    // After the name: state is field 3; utime and stime are fields 14, 15.
    for (int number = 3; number <= 15 && fields >> field; ++number) {
        if (number >= 14) ticks += std::atol(field.c_str());
    }
    return ticks;
}

size_t Count(const std::string& text, const std::string& line) {
    size_t count = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
        ++count;
    }
    return count;
}

// --- The settings server restarts -------------------------------------------

TEST_F(DaemonOnDevice, ARestartedSettingsServerServesTheNextSync) {
    server_.SetReply(kServerNameCommand, Bytes("old.example.com"));
    std::string expected;
    ASSERT_NO_FATAL_FAILURE(StartSyncedTo("enable 1\nDHCP 0\n", "old.example.com", expected));

    RemoveServer(server_);
    stand_in::StandInServer restarted;
    restarted.SetReply(kServerNameCommand, Bytes("new.example.com"));
    ASSERT_TRUE(restarted.Start());
    ASSERT_NE(restarted.queue_id(), server_.queue_id());

    // The request on the removed queue fails; the daemon registers again
    // (the new queue's line) and asks the new server.
    ASSERT_NO_FATAL_FAILURE(ForcedSync(
        daemon_test::QueueLine(restarted.queue_id()) + SyncTo("new.example.com"), expected));

    // Registered for good: the next sync asks at once.
    ASSERT_NO_FATAL_FAILURE(ForcedSync(SyncTo("new.example.com"), expected));
    EXPECT_EQ(device_.Transcript(), expected);
    EXPECT_EQ(server_.Requests().size(), 1u);
    EXPECT_EQ(restarted.Requests().size(), 2u);
}

TEST_F(DaemonOnDevice, AFailedRegistrationCostsOneSyncAndNeverTheDaemon) {
    server_.SetReply(kServerNameCommand, Bytes("old.example.com"));
    std::string expected;
    ASSERT_NO_FATAL_FAILURE(StartSyncedTo("enable 1\nDHCP 0\n", "old.example.com", expected));

    // The server is gone, and no queue can be created in its place.
    RemoveServer(server_);
    ASSERT_TRUE(daemon_test::InPrivateIpcNamespace());
    {
        IpcLimit no_queues("msgmni", "0\n");
        ASSERT_NO_FATAL_FAILURE(ForcedSync(
            std::string("Creat queue id:-1\nqueue id:-1\nError:Msg_Init fail\n") + kNoServerName,
            expected));
        EXPECT_EQ(device_.Transcript(), expected);
    }

    // A server is back: the next sync registers again, as always with
    // SettingsClientExit first (which finds no lock left by the failed
    // registration and says so), and uses its name.
    stand_in::StandInServer back;
    back.SetReply(kServerNameCommand, Bytes("new.example.com"));
    ASSERT_TRUE(back.Start());
    ASSERT_NO_FATAL_FAILURE(ForcedSync("Error: DestroySem: Invalid Semaphore handler\n" +
                                           daemon_test::QueueLine(back.queue_id()) +
                                           SyncTo("new.example.com"),
                                       expected));
    EXPECT_EQ(device_.Transcript(), expected);
    EXPECT_EQ(back.Requests().size(), 1u);
}

// --- The settings path is no regular file -------------------------------------

TEST_F(DaemonOnDevice, AFifoOrADeviceAsTheSettingsFileKeepsTheValuesReadLast) {
    const std::string path = device_.ScratchPath("nand/onvif-ntp.conf");
    const std::string replacement = path + ".new";
    std::string expected;
    ASSERT_NO_FATAL_FAILURE(StartSyncedTo("enable 1\nDHCP 1\n", kPool, expected));

    struct Replacement {
        const char* what;
        bool (*create)(const std::string& at);
    };
    const Replacement replacements[] = {
        {"a FIFO without a writer",
         [](const std::string& at) { return mkfifo(at.c_str(), 0644) == 0; }},
        {"a link to /dev/zero",
         [](const std::string& at) { return symlink("/dev/zero", at.c_str()) == 0; }},
    };
    const long ticks_per_second = sysconf(_SC_CLK_TCK);
    for (const Replacement& r : replacements) {
        SCOPED_TRACE(r.what);
        ASSERT_TRUE(r.create(replacement));
        std::filesystem::rename(replacement, path);
        ASSERT_TRUE(device_.AwaitIdlePass());

        // Hanging in open() or reading zeros for ever would keep the sync
        // from its lines; reading it once costs next to nothing.
        const long ticks = CpuTicks(device_.daemon_pid());
        ASSERT_NO_FATAL_FAILURE(ForcedSync(SyncTo(kPool), expected));
        EXPECT_LT(CpuTicks(device_.daemon_pid()) - ticks, ticks_per_second)
            << "the sync took a second of processor time";
    }
    EXPECT_EQ(device_.Transcript(), expected);
}

// The settings file is read up to its first 65,536 bytes: a file of any
// size, even one that never ends, costs one bounded read per sync.
constexpr size_t kSettingsBound = 65536;

// "enable 1" and "DHCP 0" first, comment lines, then "DHCP 1" without a
// line feed: its "1" is the file's last byte, at `size`.
std::string SettingsEndingInDhcp1(size_t size) {
    const std::string head = "enable 1\nDHCP 0\n";
    const std::string tail = "DHCP 1";
    std::string file = head;
    while (file.size() + tail.size() < size) {
        const size_t room = size - tail.size() - file.size();
        const size_t line = std::min<size_t>(room, 100);
        file += std::string(line - 1, '#') + "\n";
    }
    return file + tail;
}

// A sparse file holding "enable 1" and "DHCP 0", then zeros: of some
// exabytes, or the largest size that the daemon's /mnt (a tmpfs) takes, with
// a link to it at the settings path. The size in `*size`.
bool MakeEndlessSettings(const SimulatedDevice& device, off_t* size) {
    const std::string huge = device.DaemonPath("/mnt/endless.conf");
    const int fd = open(huge.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const char head[] = "enable 1\nDHCP 0\n";
    bool made = write(fd, head, sizeof head - 1) == static_cast<ssize_t>(sizeof head - 1);
    *size = 0;
    for (const off_t candidate : {off_t{1} << 62, off_t{1} << 43, off_t{1} << 40}) {
        if (made && ftruncate(fd, candidate) == 0) {
            *size = candidate;
            break;
        }
    }
    close(fd);
    const std::string path = device.ScratchPath("nand/onvif-ntp.conf");
    return *size > 0 && symlink("/mnt/endless.conf", (path + ".new").c_str()) == 0 &&
           rename((path + ".new").c_str(), path.c_str()) == 0;
}

TEST_F(DaemonOnDevice, TheSettingsFileIsReadUpToItsFirst65536Bytes) {
    server_.SetReply(kServerNameCommand, Bytes("ntp.example.com"));
    std::string expected;
    ASSERT_NO_FATAL_FAILURE(StartSyncedTo("enable 1\nDHCP 1\n", kPool, expected));

    // Exactly the bound: the last line counts.
    device_.WriteSettings(SettingsEndingInDhcp1(kSettingsBound));
    ASSERT_NO_FATAL_FAILURE(ForcedSync(SyncTo(kPool), expected));
    // One byte more: the last line is "DHCP" without its value, which
    // changes nothing.
    device_.WriteSettings(SettingsEndingInDhcp1(kSettingsBound + 1));
    ASSERT_NO_FATAL_FAILURE(ForcedSync(SyncTo("ntp.example.com"), expected));
    // Back to DHCP, so that the next sync shows that the file was read.
    device_.WriteSettings("enable 1\nDHCP 1\n");
    ASSERT_NO_FATAL_FAILURE(ForcedSync(SyncTo(kPool), expected));

    // A file that would take for ever to read: its first lines count.
    off_t size = 0;
    ASSERT_TRUE(MakeEndlessSettings(device_, &size));
    RecordProperty("endless_file_bytes", std::to_string(size));
    const long ticks = CpuTicks(device_.daemon_pid());
    ASSERT_NO_FATAL_FAILURE(ForcedSync(SyncTo("ntp.example.com"), expected));
    EXPECT_LT(CpuTicks(device_.daemon_pid()) - ticks, sysconf(_SC_CLK_TCK))
        << "the sync took a second of processor time";
    EXPECT_EQ(device_.Transcript(), expected);
    ExpectServerNameRequests(2);
}

// --- Signals and streams ------------------------------------------------------

// A fake program that writes its name and the state of its signals as the
// kernel shows them, without starting a process of its own.
std::string SignalStateReporter(const std::string& name) {
    return "#!/bin/sh\n"
           "state=\n"
           "while read -r key value; do\n"
           "  case $key in SigBlk:|SigIgn:) state=\"$state $key$value\" ;; esac\n"
           "done </proc/$$/status\n"
           "printf '%s%s\\n' " +
           name + " \"$state\" >&2\n";
}

// One hexadecimal signal set as /proc/PID/status shows it.
unsigned long long SignalSet(pid_t pid, const std::string& key) {
    std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(key + ":", 0) == 0)
            return std::strtoull(line.c_str() + key.size() + 1, nullptr, 16);
    }
    return ~0ULL;
}

unsigned long long Bit(int signal_number) { return 1ULL << (signal_number - 1); }

TEST_F(DaemonOnDevice, AnInheritedSignalStateStopsNoSyncAndReachesNoProgram) {
    device_.WriteSettings("enable 1\nDHCP 1\n");
    device_.WriteProgram("zarvik/ntpclient", SignalStateReporter("ntpclient"));
    device_.WriteProgram("bin/hwclock", SignalStateReporter("hwclock"));
    StartDaemon({.blocked_signals = {SIGUSR1, SIGTERM},
                 .ignored_signals = {SIGHUP, SIGCHLD},
                 .standard_error = -1});

    // Programs: SIGUSR1 and SIGPIPE ignored, nothing else ignored, nothing blocked.
    const std::string state = " SigBlk:0000000000000000 SigIgn:0000000000001200\n";
    const std::string sync =
        "[meridex] sync to NTP pool.ntp.org\nntpclient" + state + "hwclock" + state;
    std::string expected = QueueLine() + sync;
    ASSERT_EQ(device_.AwaitTranscript(expected), expected);
    ASSERT_TRUE(device_.AwaitIdlePass());

    ASSERT_NO_FATAL_FAILURE(ForcedSync(sync, expected));
    EXPECT_EQ(device_.Transcript(), expected);

    // The daemon's own state: nothing blocked, the deliberate ignore of
    // SIGHUP (as under nohup) kept. Not under a user-mode emulator: the
    // kernel shows the emulator's state, and the emulator that runs the
    // sandbox has a handler of its own for SIGHUP, which its exec of the
    // daemon's emulator resets to the default action, so the ignore never
    // reaches the daemon there.
    if (device_.RunsTheDaemonItself()) {
        const pid_t pid = device_.daemon_pid();
        EXPECT_EQ(SignalSet(pid, "SigBlk"), 0u) << "the daemon's mask must be empty";
        EXPECT_EQ(SignalSet(pid, "SigIgn") & Bit(SIGCHLD), 0u) << "SIGCHLD must not be ignored";
        EXPECT_NE(SignalSet(pid, "SigIgn") & Bit(SIGPIPE), 0u) << "SIGPIPE must be ignored";
        EXPECT_NE(SignalSet(pid, "SigIgn") & Bit(SIGHUP), 0u) << "SIGHUP must stay ignored";
        device_.Signal(SIGHUP);
        ASSERT_NO_FATAL_FAILURE(ForcedSync(sync, expected));
        EXPECT_EQ(device_.Transcript(), expected) << "an ignored SIGHUP must change nothing";
    }
}

// Reads from `fd` until what was read ends with `ending` or the guard
// timeout has passed; returns what was read.
std::string ReadUntil(int fd, const std::string& ending) {
    std::string text;
    Await([&] {
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, 10) == 1) {
            char chunk[512];
            const ssize_t count = read(fd, chunk, sizeof chunk);
            if (count > 0) text.append(chunk, static_cast<size_t>(count));
        }
        return text.size() >= ending.size() &&
               text.compare(text.size() - ending.size(), ending.size(), ending) == 0;
    });
    return text;
}

TEST_F(DaemonOnDevice, AStandardErrorWhoseReaderHasGoneEndsNeitherTheDaemonNorItsSyncs) {
    device_.WriteSettings("enable 1\nDHCP 0\n");
    server_.SetReply(kServerNameCommand, Bytes("ntp.example.com"));
    int log[2];
    ASSERT_EQ(pipe2(log, O_CLOEXEC), 0);
    daemon_test::DaemonStart start;
    start.standard_error = log[1];
    StartDaemon(start);
    close(log[1]);
    const std::string start_up = QueueLine() + SyncTo("ntp.example.com");
    EXPECT_EQ(ReadUntil(log[0], "hwclock [-uw]\n"), start_up);

    // The log reader goes away; every later line meets a broken pipe.
    close(log[0]);
    for (size_t requests = 2; requests <= 3; ++requests) {
        ASSERT_TRUE(device_.AwaitIdlePass());
        device_.Signal(SIGUSR1);
        ASSERT_TRUE(server_.WaitForHandled(requests, daemon_test::kGuardTimeout))
            << "no sync after the log reader went away";
    }
    ASSERT_TRUE(device_.AwaitIdlePass());
    EXPECT_TRUE(Alive(device_.daemon_pid()));
    ExpectServerNameRequests(3);
}

// `killall -USR1 ntpsyncd` also hits the daemon's children between fork and
// exec; here every child of the daemon is hit, before and after its exec.
//
// The storm lasts until a few syncs have run under it and at least one
// signal has reached a child (or, should none ever land, several times as
// many syncs), however long that takes here; only syncs that stop coming
// fail it.
TEST_F(DaemonOnDevice, ASigusr1StormAtTheDaemonAndItsChildrenEndsNoProgram) {
    constexpr size_t kSyncs = 10;
    server_.SetReply(kServerNameCommand, Bytes("ntp.example.com"));
    std::string start_up;
    ASSERT_NO_FATAL_FAILURE(StartSyncedTo("enable 1\nDHCP 0\n", "ntp.example.com", start_up));

    const pid_t daemon = device_.daemon_pid();
    std::atomic<bool> storming{true};
    std::atomic<uint64_t> signals{0};
    std::atomic<uint64_t> to_children{0};
    std::thread storm([&] {
        while (storming) {
            kill(daemon, SIGUSR1);
            ++signals;
            for (const pid_t child : daemon_test::ChildrenOf(daemon))
                to_children += kill(child, SIGUSR1) == 0;
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });
    const auto handled = [&]() -> size_t { return server_.Handled(); };
    const bool synced =
        test_support::AwaitCount(handled, kSyncs) &&
        test_support::AwaitCount(
            [&]() -> size_t { return to_children.load() > 0 ? 4 * kSyncs : handled(); },
            4 * kSyncs);
    storming = false;
    storm.join();
    ASSERT_TRUE(synced) << "the storm stopped the syncs, after " << server_.Handled();
    // The last signals may force one more sync; then the daemon rests.
    ASSERT_TRUE(device_.AwaitIdlePass());
    ASSERT_TRUE(device_.AwaitIdlePass());
    EXPECT_TRUE(Alive(daemon)) << "the storm ended the daemon";

    // Every sync ran both of its programs, in order.
    std::istringstream transcript(device_.Transcript());
    std::string without_signals;
    for (std::string line; std::getline(transcript, line);) {
        if (line + "\n" != kForced) without_signals += line + "\n";
    }
    const size_t syncs = server_.Requests().size();
    std::string expected = QueueLine();
    for (size_t i = 0; i < syncs; ++i) expected += SyncTo("ntp.example.com");
    EXPECT_EQ(Count(without_signals, "\nntpclient "), syncs) << "NTP clients ended by SIGUSR1";
    EXPECT_EQ(Count(without_signals, "\nhwclock "), syncs) << "hwclocks ended by SIGUSR1";
    EXPECT_EQ(without_signals, expected);
    EXPECT_GT(to_children.load(), 0u) << "the storm never hit a child";
    RecordProperty("syncs", static_cast<int>(syncs));
    RecordProperty("signals_to_the_daemon", static_cast<int>(signals.load()));
    RecordProperty("signals_to_its_children", static_cast<int>(to_children.load()));
}

// --- The NTP client -------------------------------------------------------------

struct ClientCase {
    const char* name;
    std::optional<std::string> program;  // nullopt: no file at the client's path
    mode_t mode;
    std::string expected;  // the transcript after the sync line
};

void PrintTo(const ClientCase& c, std::ostream* out) { *out << c.name; }

class NtpClientOnDevice : public DaemonOnDevice, public testing::WithParamInterface<ClientCase> {};

TEST_P(NtpClientOnDevice, RunsOrSaysWhyNotAndHwclockRunsAllTheSame) {
    const ClientCase& c = GetParam();
    const std::string client = "zarvik/ntpclient";
    if (c.program) {
        device_.WriteProgram(client, *c.program, c.mode);
    } else {
        std::filesystem::remove(device_.ScratchPath(client));
    }
    device_.WriteSettings("enable 1\nDHCP 1\n");
    StartDaemon();

    const std::string expected = QueueLine() + "[meridex] sync to NTP pool.ntp.org\n" + c.expected;
    ASSERT_EQ(device_.AwaitTranscript(expected), expected);
    ASSERT_TRUE(device_.AwaitIdlePass());
    EXPECT_EQ(device_.Transcript(), expected);
}

const char kScriptWithoutInterpreterLine[] =
    "line=ntpclient\n"
    "for arg in \"$@\"; do line=\"$line [$arg]\"; done\n"
    "printf '%s\\n' \"$line\" >&2\n";

INSTANTIATE_TEST_SUITE_P(
    Clients, NtpClientOnDevice,
    testing::Values(ClientCase{"ScriptWithoutInterpreterLine", kScriptWithoutInterpreterLine, 0755,
                               "ntpclient [-s] [-i] [10] [-h] [pool.ntp.org]\nhwclock [-uw]\n"},
                    ClientCase{
                        "Missing", std::nullopt, 0,
                        "[meridex] cannot run /opt/zarvik/ntpclient: No such file or directory\n"
                        "hwclock [-uw]\n"},
                    ClientCase{"NotExecutable", kScriptWithoutInterpreterLine, 0644,
                               "[meridex] cannot run /opt/zarvik/ntpclient: Permission denied\n"
                               "hwclock [-uw]\n"}),
    [](const testing::TestParamInfo<ClientCase>& param_info) {
        return std::string(param_info.param.name);
    });

}  // namespace
