// Initialisation in a process that may not both read and write the queue or
// the segment, which belong to another user: it must fail with the line of
// the object it cannot use, instead of reporting a client that is ready and
// whose every request then fails. With read-write access, as another user or
// through the group, nothing changes.
//
// The client runs in a child process as another user (the tests run as
// root, which may use any object). Where root is the only user there is (a
// user namespace that maps only root, as the ARM emulation stage runs in),
// the child stays root but drops its capabilities, and the owner's bits of
// each object carry the rights the client's class would have had.
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "settings_client/settings_client.h"
#include "stand_in_server.h"

namespace {

// Spare ids for the owner of queue and segment and for the client.
constexpr uid_t kOwner = 46101;
constexpr gid_t kOwnersGroup = 46101;
constexpr uid_t kClientUser = 46102;
constexpr gid_t kClientsOwnGroup = 46102;

const std::string kName = "ntp.example";

// Exit statuses of the client process.
enum ClientStatus : int {
    kInitFailed = 20,     // SettingsClientInit returned -1
    kReady = 21,          // it returned 0, and a request got its answer
    kReadyButFails = 22,  // it returned 0, and a request failed
    kNoIdentity = 23,     // it could not become the client it should be
};

struct Outcome {
    int status = -1;
    std::string lines;  // what the client wrote to standard error
};

// Whether `id` is mapped in this process's user namespace; `map` is
// /proc/self/uid_map or /proc/self/gid_map.
bool Mapped(const char* map, unsigned id) {
    std::ifstream lines(map);
    for (unsigned long inside = 0, outside = 0, count = 0; lines >> inside >> outside >> count;) {
        if (id >= inside && id - inside < count) return true;
    }
    return false;
}

bool OtherUsersExist() {
    return Mapped("/proc/self/uid_map", kOwner) && Mapped("/proc/self/uid_map", kClientUser) &&
           Mapped("/proc/self/gid_map", kOwnersGroup) &&
           Mapped("/proc/self/gid_map", kClientsOwnGroup);
}

bool DropAllCapabilities() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
    return syscall(SYS_capset, &header, none) == 0;
}

// Runs SettingsClientInit(7), and a request when it succeeds, in a child
// process: as kClientUser with `group` as its only group, or as root
// without capabilities.
Outcome RunClient(bool as_another_user, gid_t group) {
    int lines[2];
    if (pipe(lines) != 0) return {};
    const pid_t child = fork();
    if (child < 0) return {};
    if (child == 0) {
        close(lines[0]);
        const bool became = as_another_user ? setgroups(0, nullptr) == 0 && setgid(group) == 0 &&
                                                  setuid(kClientUser) == 0
                                            : DropAllCapabilities();
        if (!became) _exit(kNoIdentity);
        dup2(lines[1], STDERR_FILENO);
        if (SettingsClientInit(7) != 0) _exit(kInitFailed);
        char name[32] = {};
        const int32_t length = SettingsControl(2, name, sizeof name - 1);
        _exit(length == static_cast<int32_t>(kName.size()) && kName == name ? kReady
                                                                            : kReadyButFails);
    }
    close(lines[1]);
    Outcome outcome;
    char buffer[256];
    for (ssize_t n; (n = read(lines[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0) break;
        outcome.lines.append(buffer, static_cast<size_t>(n));
    }
    close(lines[0]);
    int status = 0;
    if (waitpid(child, &status, 0) == child && WIFEXITED(status)) {
        outcome.status = WEXITSTATUS(status);
    }
    return outcome;
}

// Gives queue and segment their modes, and to another owner when there is
// one (otherwise they stay root's).
bool SetOwnerAndModes(int queue_id, int segment_id, bool other_owner, mode_t queue_mode,
                      mode_t segment_mode) {
    msqid_ds queue{};
    shmid_ds segment{};
    if (msgctl(queue_id, IPC_STAT, &queue) != 0 || shmctl(segment_id, IPC_STAT, &segment) != 0) {
        return false;
    }
    if (other_owner) {
        queue.msg_perm.uid = segment.shm_perm.uid = kOwner;
        queue.msg_perm.gid = segment.shm_perm.gid = kOwnersGroup;
    }
    queue.msg_perm.mode = queue_mode;
    segment.shm_perm.mode = segment_mode;
    return msgctl(queue_id, IPC_SET, &queue) == 0 && shmctl(segment_id, IPC_SET, &segment) == 0;
}

TEST(ClientInitAccess, FailsWithTheLineOfTheObjectItMayNotReadAndWrite) {
    stand_in::StandInServer server;
    ASSERT_TRUE(server.Start());
    server.SetReply(3, std::vector<uint8_t>(kName.begin(), kName.end()));
    const std::string queue_line = "queue id:" + std::to_string(server.queue_id()) + "\n";
    const std::string segment_failure = "Error:Share Memory init fail\n";
    const std::string queue_failure = queue_line + "Error:Msg_Init fail\n";

    const struct {
        mode_t segment_mode;
        mode_t queue_mode;
        bool in_owners_group;
        int status;
        std::string lines;
    } rows[] = {
        {0600, 0666, false, kInitFailed, segment_failure},
        {0644, 0666, false, kInitFailed, segment_failure},
        {0600, 0600, false, kInitFailed, segment_failure},
        {0666, 0600, false, kInitFailed, queue_failure},
        {0666, 0644, false, kInitFailed, queue_failure},
        {0660, 0660, false, kInitFailed, segment_failure},
        {0666, 0666, false, kReady, queue_line},
        {0660, 0660, true, kReady, queue_line},
        {0660, 0640, true, kInitFailed, queue_failure},
    };
    const bool as_another_user = OtherUsersExist();
    RecordProperty("client", as_another_user ? "another user" : "root without capabilities");
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message()
                     << "segment " << std::oct << row.segment_mode << ", queue " << row.queue_mode
                     << (row.in_owners_group ? ", " : ", not ") << "in the owner's group");
        // As root, the owner's bits stand for those of the client's class.
        const auto as_owner = [&](mode_t mode) -> mode_t {
            return ((row.in_owners_group ? mode >> 3 : mode) & 07) << 6;
        };
        ASSERT_TRUE(
            SetOwnerAndModes(server.queue_id(), server.segment_id(), as_another_user,
                             as_another_user ? row.queue_mode : as_owner(row.queue_mode),
                             as_another_user ? row.segment_mode : as_owner(row.segment_mode)))
            << std::strerror(errno);
        const Outcome outcome =
            RunClient(as_another_user, row.in_owners_group ? kOwnersGroup : kClientsOwnGroup);
        EXPECT_EQ(outcome.status, row.status);
        EXPECT_EQ(outcome.lines, row.lines);
    }
    server.Stop();
}

}  // namespace
