// fork while another thread of the process waits in a request, as a web
// server that forks for a CGI or a supervisor thread does. The child has
// only the forking thread, but its copy of the client lock was taken by the
// waiting one: the child must get a lock that nobody holds and keep the
// rest of the client, so that each call it makes returns. The parent's
// request must still get its own answer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "await.h"
#include "client_test_helpers.h"
#include "stand_in_server.h"

namespace {

using client_test::BlockingCall;
using client_test::kWait;

constexpr uint32_t kParentId = 7;
constexpr uint32_t kChildId = 9;
const std::string kParentAnswer = "parent";
const std::string kChildAnswer = "child";

// What the child does after the fork. The first row uses the parent's id,
// which the child may share only once the parent's request is over (replies
// are told apart by id alone): that child waits for the parent's go.
enum class ChildCalls { kRequest, kInitAnotherIdThenRequest, kExit, kExitInitAnotherIdThenRequest };

struct Row {
    const char* name;
    ChildCalls calls;
    bool after_parents_request;
};

constexpr Row kRows[] = {
    {"a request with the parent's id", ChildCalls::kRequest, true},
    {"SettingsClientInit with another id, then a request", ChildCalls::kInitAnotherIdThenRequest,
     false},
    {"SettingsClientExit", ChildCalls::kExit, false},
    {"SettingsClientExit, SettingsClientInit with another id, then a request",
     ChildCalls::kExitInitAnotherIdThenRequest, false},
};

// Exit statuses of the child: 0 when every call returned what it should.
enum ChildStatus : int { kChildOk = 0, kNoGo = 10, kInitFailed, kExitFailed, kWrongAnswer };

bool ChildGetsItsAnswer() {
    char name[16] = {};
    const int32_t result = SettingsControl(2, name, sizeof name - 1);
    return result == static_cast<int32_t>(kChildAnswer.size()) && kChildAnswer == name;
}

[[noreturn]] void RunChild(ChildCalls calls, int go) {
    // The client's "queue id:" lines are no part of this test's output.
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, STDERR_FILENO);
    int status = kChildOk;
    switch (calls) {
        case ChildCalls::kRequest: {
            char byte = 0;
            if (read(go, &byte, 1) != 1) _exit(kNoGo);
            if (!ChildGetsItsAnswer()) status = kWrongAnswer;
            break;
        }
        case ChildCalls::kInitAnotherIdThenRequest:
            if (SettingsClientInit(kChildId) != 0) _exit(kInitFailed);
            if (!ChildGetsItsAnswer()) status = kWrongAnswer;
            break;
        case ChildCalls::kExit:
            if (SettingsClientExit() != 0) status = kExitFailed;
            break;
        case ChildCalls::kExitInitAnotherIdThenRequest:
            if (SettingsClientExit() != 0) _exit(kExitFailed);
            if (SettingsClientInit(kChildId) != 0) _exit(kInitFailed);
            if (!ChildGetsItsAnswer()) status = kWrongAnswer;
            break;
    }
    _exit(status);
}

// Waits for `child` for kWait, far longer than its few calls take; a child
// still running then hangs, and is killed. Returns its wait status, or -1
// for a hang.
int WaitForChild(pid_t child) {
    int status = 0;
    const bool ended =
        test_support::Await([&] { return waitpid(child, &status, WNOHANG) == child; }, kWait);
    if (ended) return status;
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return -1;
}

TEST(ForkDuringRequest, ChildCallsReturnAndTheParentGetsItsOwnAnswer) {
    stand_in::StandInServer server;
    ASSERT_TRUE(server.Start());
    server.SetReply(3, std::vector<uint8_t>(kChildAnswer.begin(), kChildAnswer.end()));
    ASSERT_EQ(SettingsClientInit(kParentId), 0);

    for (const Row& row : kRows) {
        SCOPED_TRACE(row.name);
        stand_in::ReplyPlan held;
        held.payload = std::vector<uint8_t>(kParentAnswer.begin(), kParentAnswer.end());
        held.hold = true;
        server.PushPlan(held);
        const size_t requests_before = server.Requests().size();

        char parent_name[16] = {};
        int32_t parent_result = -2;
        BlockingCall parent_request(
            [&] { parent_result = SettingsControl(2, parent_name, sizeof parent_name - 1); },
            [&] { server.Release(); });
        ASSERT_TRUE(server.WaitForRequests(requests_before + 1, kWait));
        ASSERT_TRUE(parent_request.WaitUntilBlocked());

        int go[2];
        ASSERT_EQ(pipe(go), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(go[1]);
            RunChild(row.calls, go[0]);
        }
        close(go[0]);

        // The server answers the held request first, then the child's.
        server.Release();
        parent_request.Join();
        EXPECT_EQ(parent_result, static_cast<int32_t>(kParentAnswer.size()));
        EXPECT_EQ(parent_name, kParentAnswer);
        if (row.after_parents_request) {
            EXPECT_EQ(write(go[1], "g", 1), 1);
        }
        close(go[1]);

        const int status = WaitForChild(child);
        if (status == -1) {
            ADD_FAILURE() << "a call of the child never returned";
        } else if (!WIFEXITED(status)) {
            ADD_FAILURE() << "the child ended by signal " << WTERMSIG(status);
        } else {
            EXPECT_EQ(WEXITSTATUS(status), kChildOk);
        }
    }
    server.Stop();
}

// The parent's side of the fork: thread A waits in a request (its reply is
// held) and so holds the lock, thread B waits for the lock. A handler that
// made the lock free in the parent (one run before the fork rather than in
// the child) would let the next request of the parent run beside A's, and B
// would never be woken. A request started after the fork must wait for the
// lock, and every request must get its own answer.
TEST(ForkDuringRequest, TheParentsLockStaysHeldAcrossTheFork) {
    stand_in::StandInServer server;
    ASSERT_TRUE(server.Start());
    ASSERT_EQ(SettingsClientInit(kParentId), 0);
    const int queue_id = client_test::State().queue_id;
    const std::string answers[] = {"first", "second", "third"};
    stand_in::ReplyPlan held;
    held.payload = std::vector<uint8_t>(answers[0].begin(), answers[0].end());
    held.hold = true;
    server.PushPlan(held);
    for (const std::string& answer : {answers[1], answers[2]}) {
        stand_in::ReplyPlan plan;
        plan.payload = std::vector<uint8_t>(answer.begin(), answer.end());
        server.PushPlan(plan);
    }

    struct Requester {
        std::atomic<pid_t> tid{0};
        std::atomic<bool> returned{false};
        std::string name;
        int32_t result = -2;
    };
    // On the heap, and left there when a thread has to be left behind.
    auto* const requesters = new Requester[3];
    bool all_returned = true;
    std::vector<std::thread> threads;
    const auto start = [&](Requester& r) {
        threads.emplace_back([&r] {
            r.tid = client_test::ThreadId();
            char name[16] = {};
            r.result = SettingsControl(2, name, sizeof name - 1);
            r.name = name;
            r.returned = true;
        });
        return test_support::Await([&] { return r.tid.load() != 0; }, kWait) &&
               client_test::WaitUntilBlocked(r.tid.load());
    };
    // Waits for every requester, releasing the held reply; a thread that
    // never returns is left behind (and reported) rather than hanging the test.
    const auto finish = [&] {
        server.Release();
        for (size_t i = 0; i < threads.size(); ++i) {
            if (test_support::Await([&] { return requesters[i].returned.load(); }, kWait)) {
                threads[i].join();
            } else {
                ADD_FAILURE() << "request " << i << " never returned (a waiter lost its wake-up)";
                threads[i].detach();
                all_returned = false;
            }
        }
    };

    bool blocked = start(requesters[0]) && server.WaitForRequests(1, kWait);
    blocked = blocked && start(requesters[1]);
    if (!blocked) {
        finish();
        FAIL() << "the first two requests did not come to wait";
    }
    const pid_t child = fork();
    if (child == 0) _exit(0);
    ASSERT_GT(child, 0);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);

    const bool third_blocked = start(requesters[2]);
    // Only A's request may have reached the queue: the server holds its
    // reply and takes nothing more, so a second request would wait there.
    EXPECT_TRUE(third_blocked);
    EXPECT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(client_test::StatusOf(queue_id).messages, 0u)
        << "a request was sent while another one held the lock";
    finish();
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(requesters[i].result, static_cast<int32_t>(requesters[i].name.size()));
    }
    EXPECT_EQ(requesters[0].name, answers[0]);
    // B and C in either order, each with its own answer.
    EXPECT_TRUE((requesters[1].name == answers[1] && requesters[2].name == answers[2]) ||
                (requesters[1].name == answers[2] && requesters[2].name == answers[1]))
        << requesters[1].name << ", " << requesters[2].name;
    EXPECT_EQ(server.Requests().size(), 3u);
    if (all_returned) delete[] requesters;
    server.Stop();
}

}  // namespace
