// The per-case namespace, client-state reset and left-over thread check of
// case_isolation.h. Threads are told apart by their IPC namespace: a thread
// started during a case shares the namespace that the case entered, while
// threads of the runtime (a sanitizer's, the emulator's) predate it.
#include "case_isolation.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "await.h"
#include "client_state_reset.h"
#include "private_namespace.h"

namespace test_support {
namespace {

// How long the threads of a case may take to finish after it ended: they
// were told to stop, so only a thread that never ends runs into it, however
// slow or loaded the machine.
constexpr auto kThreadExitGrace = kGuardTimeout;

std::string IpcNamespaceOf(const std::string& task_directory) {
    char target[64] = {};
    const std::string link = task_directory + "/ns/ipc";
    const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    return length > 0 ? std::string(target, static_cast<size_t>(length)) : std::string();
}

// Threads of this process, other than the calling one, in the calling
// thread's IPC namespace.
int OtherThreadsInThisNamespace() {
    const std::string own = IpcNamespaceOf("/proc/thread-self");
    const std::string self = std::to_string(syscall(SYS_gettid));
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return 0;
    int count = 0;
    while (const dirent* entry = readdir(tasks)) {
        const std::string tid = entry->d_name;
        if (tid == "." || tid == ".." || tid == self) continue;
        const std::string ns = IpcNamespaceOf("/proc/self/task/" + tid);
        if (!ns.empty() && ns == own) ++count;
    }
    closedir(tasks);
    return count;
}

}  // namespace

CaseIsolation::CaseIsolation() {
    std::thread([] {}).join();
}

void CaseIsolation::OnTestStart(const testing::TestInfo& /*test*/) {
    if (!EnterPrivateIpcNamespace()) {
        ADD_FAILURE() << "cannot enter a fresh IPC namespace for this case; it runs in the "
                         "namespace of the case before it";
    }
    if (!ResetClientState()) {
        ADD_FAILURE() << "the client lock of an earlier case is still held; it is left "
                         "allocated and the client state is reset";
    }
}

void CaseIsolation::OnTestEnd(const testing::TestInfo& /*test*/) {
    const auto deadline = std::chrono::steady_clock::now() + kThreadExitGrace;
    int left = OtherThreadsInThisNamespace();
    while (left > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        left = OtherThreadsInThisNamespace();
    }
    if (left > 0) {
        ADD_FAILURE() << left << " thread(s) started by this case still run after it ended "
                      << "(a stand-in server not stopped, a thread not joined)";
    }
}

}  // namespace test_support
