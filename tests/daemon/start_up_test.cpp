// The daemon's start on the simulated device with the real binary: its
// command line (a version request or a mistake never starts a daemon), the
// descriptors it inherits (closed, so a server's listening socket passed
// through a restart does not stay bound) and a standard error with no
// reader (a pipe to a logger that is missing, or has ended), which must cost
// neither the daemon nor a sync.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <settings_client/settings_client.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "daemon_on_device.h"
#include "daemon_under_test.h"
#include "file_text.h"
#include "sync_status_text.h"
#include "sync_transcript.h"

namespace {

using daemon_test::DaemonOnDevice;
using daemon_test::DaemonStart;
using daemon_test::SimulatedDevice;
using test_support::Await;
using test_support::ParseSyncStatus;
using test_support::ReadFile;
using test_support::SyncTo;

constexpr char kPool[] = "pool.ntp.org";
constexpr char kStatus[] = "run/ntpsyncd.status";

// What can be read from `fd` until its writers are gone, or the guard
// timeout has passed.
std::string ReadToEnd(int fd) {
    std::string text;
    Await([&] {
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, 10) != 1) return false;
        char chunk[256];
        const ssize_t count = read(fd, chunk, sizeof chunk);
        if (count > 0) text.append(chunk, static_cast<size_t>(count));
        return count == 0 || (count < 0 && errno != EINTR);
    });
    return text;
}

// The outcome word of the status file, empty while there is none.
std::string Outcome(const SimulatedDevice& device) {
    const auto status = ParseSyncStatus(ReadFile(device.ScratchPath(kStatus)));
    return status ? status->outcome : std::string();
}

// --- The command line ---------------------------------------------------------------

struct CommandLineCase {
    const char* name;
    std::vector<std::string> arguments;
    int exit_status;
    bool prints_version;  // on standard output; otherwise the usage line on standard error
};

void PrintTo(const CommandLineCase& c, std::ostream* out) { *out << c.name; }

class CommandLine : public testing::TestWithParam<CommandLineCase> {};

// No settings server runs here: a daemon that went on would create the queue
// and the segment itself, and then sync with the settings file below.
TEST_P(CommandLine, AnswersAndEndsBeforeRegisteringOrSyncing) {
    const CommandLineCase& c = GetParam();
    SimulatedDevice device;
    device.WriteSettings("enable 1\nDHCP 1\n");
    int error_pipe[2];
    ASSERT_EQ(pipe2(error_pipe, O_CLOEXEC), 0);
    DaemonStart start;
    start.arguments = c.arguments;
    start.standard_error = error_pipe[1];
    ASSERT_TRUE(device.StartDaemon(start));
    close(error_pipe[1]);
    const std::string standard_error = ReadToEnd(error_pipe[0]);
    close(error_pipe[0]);

    EXPECT_EQ(device.AwaitExit(), c.exit_status);
    // Standard output is the transcript; nothing else may have written to it.
    const std::string version = std::string("ntpsyncd ") + kDaemonVersion + "\n";
    EXPECT_EQ(device.Transcript(), c.prints_version ? version : "");
    EXPECT_EQ(standard_error, c.prints_version ? "" : "usage: ntpsyncd [--version]\n");
    errno = 0;
    EXPECT_EQ(msgget(SETTINGS_KEY, 0), -1) << "a queue was created";
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(shmget(SETTINGS_KEY, 0, 0), -1) << "a segment was created";
    EXPECT_FALSE(std::filesystem::exists(device.ScratchPath(kStatus))) << "a sync ran";
}

INSTANTIATE_TEST_SUITE_P(Arguments, CommandLine,
                         testing::Values(CommandLineCase{"Version", {"--version"}, 0, true},
                                         CommandLineCase{"ShortVersion", {"-V"}, 0, true},
                                         CommandLineCase{"UnknownOption", {"--verbose"}, 2, false},
                                         CommandLineCase{"LowerCaseV", {"-v"}, 2, false},
                                         CommandLineCase{"Operand", {"pool.ntp.org"}, 2, false},
                                         CommandLineCase{"EmptyArgument", {""}, 2, false},
                                         CommandLineCase{
                                             "VersionWithMore", {"--version", "-V"}, 2, false}),
                         [](const testing::TestParamInfo<CommandLineCase>& param_info) {
                             return std::string(param_info.param.name);
                         });

// --- Inherited descriptors -------------------------------------------------------------

// A TCP socket listening on a free port of the loopback address; its port.
int ListenOnLoopback(uint16_t* port) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (listener >= 0) close(listener);
        return -1;
    }
    *port = ntohs(address.sin_port);
    return listener;
}

// 0 when a new socket could bind `port` of the loopback address, else the
// error number.
int BindError(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const int error =
        bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
    close(fd);
    return error;
}

// A web server runs `S49ntpsyncd restart` from a CGI without marking its
// listening socket close-on-exec; once it has closed its own copy (it
// restarts), it must be able to bind its port again.
TEST_F(DaemonOnDevice, ClosesADescriptorItInheritsSoAServerCanBindItsPortAgain) {
    uint16_t port = 0;
    const int listener = ListenOnLoopback(&port);
    ASSERT_GE(listener, 0) << "no listening socket on the loopback address";
    DaemonStart start;
    start.inherited_descriptor = listener;
    std::string expected;
    ASSERT_NO_FATAL_FAILURE(StartSyncedTo("enable 1\nDHCP 1\n", kPool, expected, start));
    close(listener);

    EXPECT_EQ(BindError(port), 0) << "the daemon still holds the listening socket";
    if (device_.RunsTheDaemonItself()) {
        std::vector<std::string> open;
        const std::string fds = "/proc/" + std::to_string(device_.daemon_pid()) + "/fd";
        for (const auto& entry : std::filesystem::directory_iterator(fds))
            open.push_back(entry.path().filename());
        std::sort(open.begin(), open.end());
        EXPECT_EQ(open, (std::vector<std::string>{"0", "1", "2"}));
    }
    // It syncs on as before.
    ASSERT_NO_FATAL_FAILURE(ForcedSync(SyncTo(kPool), expected));
    EXPECT_EQ(device_.Transcript(), expected);
}

// --- A standard error with no reader ----------------------------------------------------

// An NTP client that counts its runs in /opt/zarvik/runs, reports on
// standard error, as real ones do, and succeeds.
constexpr char kTalkingClient[] =
    "#!/bin/sh\n"
    "echo run >>/opt/zarvik/runs\n"
    "echo \"ntpclient: time set from $5\" >&2\n"
    "exit 0\n";

struct ReaderCase {
    const char* name;
    bool reads_start_up;  // the reader reads the start-up sync's lines, then goes
};

void PrintTo(const ReaderCase& c, std::ostream* out) { *out << c.name; }

class NoReader : public DaemonOnDevice, public testing::WithParamInterface<ReaderCase> {};

// Every line meets a broken pipe: the daemon's own and its NTP client's.
// Neither may end, and every sync is a good one.
TEST_P(NoReader, OnItsStandardErrorEndsNeitherTheDaemonNorASync) {
    device_.WriteSettings("enable 1\nDHCP 1\n");
    device_.WriteProgram("zarvik/ntpclient", kTalkingClient);
    int log[2];
    ASSERT_EQ(pipe2(log, O_CLOEXEC), 0);
    if (!GetParam().reads_start_up) close(log[0]);
    DaemonStart start;
    start.standard_error = log[1];
    StartDaemon(start);
    close(log[1]);
    if (GetParam().reads_start_up) {
        const std::string start_up = QueueLine() + "[meridex] sync to NTP pool.ntp.org\n" +
                                     "ntpclient: time set from pool.ntp.org\n" + "hwclock [-uw]\n";
        std::string read;
        Await([&] {
            pollfd ready{log[0], POLLIN, 0};
            char chunk[256];
            if (poll(&ready, 1, 10) == 1) {
                const ssize_t count = ::read(log[0], chunk, sizeof chunk);
                if (count > 0) read.append(chunk, static_cast<size_t>(count));
            }
            return read.size() >= start_up.size();
        });
        EXPECT_EQ(read, start_up);
        close(log[0]);  // the logger ends
    }

    // Each sync: the client has run (and counted itself), its status is out.
    const std::string runs = device_.ScratchPath("zarvik/runs");
    for (size_t sync = 1; sync <= 3; ++sync) {
        if (sync > 1) device_.Signal(SIGUSR1);
        ASSERT_TRUE(Await([&] { return ReadFile(runs).size() == 4 * sync; })) << "no sync " << sync;
        ASSERT_TRUE(device_.AwaitIdlePass()) << "the daemon ended in sync " << sync;
        EXPECT_EQ(Outcome(device_), "synced") << "sync " << sync;
    }
}

INSTANTIATE_TEST_SUITE_P(Readers, NoReader,
                         testing::Values(ReaderCase{"NoneFromTheStart", false},
                                         ReaderCase{"GoneAfterTheStartUpSync", true}),
                         [](const testing::TestParamInfo<ReaderCase>& param_info) {
                             return std::string(param_info.param.name);
                         });

}  // namespace
