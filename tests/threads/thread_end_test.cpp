// Threads that end while they are inside the settings client.
//
// A thread cancelled as it enters SettingsClientInit (the cancel is already
// pending, so it acts at the first cancellation point inside, the "queue id"
// line) must leave either a ready client with the queue it found or one that
// refuses requests, never one that sends to a queue id it did not find.
// A thread that ends inside a request (pthread_exit from a signal handler,
// while the request waits for a reply that never comes) must unwind through
// the library: the caller's C++ destructors run and the client lock is free
// afterwards. Without unwind tables in the library (ARM EHABI), the unwind
// stops at the first library frame and both are skipped.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/msg.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "settings_client/settings_client.h"
#include "stand_in_server.h"

namespace {

constexpr uint32_t kClientId = 6;
const std::string kServerName = "ntp.threads.example";

std::atomic<bool> go{false};

void* InitWithCancelPending(void*) {
    // Spin, not wait: no cancellation point before the initialisation.
    while (!go.load()) {
    }
    static int32_t result;
    result = SettingsClientInit(kClientId);
    return &result;
}

// Takes the first request that reaches `queue`, notes it and removes the
// queue, so that a requester waiting there for its reply fails instead of
// waiting for ever. Removing the queue from outside ends the watch.
struct QueueWatch {
    int queue;
    std::atomic<bool> request_seen{false};
};

void* WatchQueue(void* argument) {
    auto* watch = static_cast<QueueWatch*>(argument);
    struct {
        long mtype;
        char text[20];
    } message{};
    if (msgrcv(watch->queue, &message, sizeof message.text, 1, 0) >= 0) {
        watch->request_seen = true;
        msgctl(watch->queue, IPC_RMID, nullptr);
    }
    return nullptr;
}

TEST(ThreadEnd, CancelPendingAtInitLeavesAReadyClientOrOneThatRefuses) {
    // Another program's queue holds id 0, the queue id of a client that was
    // never given one: a request sent there would reach that program.
    QueueWatch other_program{msgget(IPC_PRIVATE, IPC_CREAT | 0600)};
    ASSERT_EQ(other_program.queue, 0) << "the first queue of a fresh IPC namespace";
    pthread_t watcher;
    ASSERT_EQ(pthread_create(&watcher, nullptr, WatchQueue, &other_program), 0);

    stand_in::StandInServer server;
    ASSERT_TRUE(server.Start());
    server.SetReply(3, std::vector<uint8_t>(kServerName.begin(), kServerName.end()));

    go = false;
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, InitWithCancelPending, nullptr), 0);
    ASSERT_EQ(pthread_cancel(thread), 0);
    go = true;
    void* outcome = nullptr;
    ASSERT_EQ(pthread_join(thread, &outcome), 0);

    char name[256] = {};
    const int32_t result = SettingsControl(2, name, sizeof name);
    if (outcome == PTHREAD_CANCELED) {
        EXPECT_EQ(result, -1) << "a cancelled initialisation left a client that makes requests";
    } else {
        ASSERT_EQ(*static_cast<int32_t*>(outcome), 0);
        EXPECT_EQ(result, static_cast<int32_t>(kServerName.size()));
        EXPECT_EQ(std::string(name), kServerName);
    }
    msgctl(other_program.queue, IPC_RMID, nullptr);
    ASSERT_EQ(pthread_join(watcher, nullptr), 0);
    EXPECT_FALSE(other_program.request_seen.load())
        << "a request went to a queue id that the initialisation never found";

    // Either way a new initialisation gives a working client.
    ASSERT_EQ(SettingsClientInit(kClientId), 0);
    EXPECT_EQ(SettingsControl(2, name, sizeof name), static_cast<int32_t>(kServerName.size()));
}

std::atomic<bool> destructor_ran{false};

struct MarksItsDestruction {
    MarksItsDestruction() = default;
    MarksItsDestruction(const MarksItsDestruction&) = delete;
    MarksItsDestruction& operator=(const MarksItsDestruction&) = delete;
    ~MarksItsDestruction() { destructor_ran = true; }
};

extern "C" void EndThisThread(int) { pthread_exit(nullptr); }

// The C library loads its unwinder (libgcc_s) at a process's first
// pthread_exit; loaded here, outside any signal handler, it is not loaded
// (with malloc) inside EndThisThread, which ThreadSanitizer would report.
void* EndsByPthreadExit(void*) { pthread_exit(nullptr); }
void LoadTheUnwinder() {
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, EndsByPthreadExit, nullptr), 0);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
}

void* RequestThatNeverGetsAReply(void*) {
    MarksItsDestruction guard;
    char name[256];
    SettingsControl(2, name, sizeof name);
    return nullptr;
}

TEST(ThreadEnd, ThreadEndedInsideARequestRunsTheCallersDestructorsAndFreesTheLock) {
    LoadTheUnwinder();
    // No server: the request is sent and then waits for ever.
    ASSERT_EQ(SettingsClientInit(kClientId), 0);
    const int queue = msgget(SETTINGS_KEY, 0);
    ASSERT_GE(queue, 0);

    struct sigaction action = {};
    action.sa_handler = EndThisThread;
    sigemptyset(&action.sa_mask);
    struct sigaction previous = {};
    ASSERT_EQ(sigaction(SIGUSR2, &action, &previous), 0);

    destructor_ran = false;
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, RequestThatNeverGetsAReply, nullptr), 0);
    // Once the request is in the queue the thread is inside the request:
    // between its send and its return, holding the client lock.
    struct {
        long mtype;
        char text[20];
    } request{};
    ASSERT_EQ(msgrcv(queue, &request, sizeof request.text, 1, 0),
              static_cast<ssize_t>(sizeof request.text));
    ASSERT_EQ(pthread_kill(thread, SIGUSR2), 0);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    sigaction(SIGUSR2, &previous, nullptr);

    EXPECT_TRUE(destructor_ran.load()) << "the caller's destructor was skipped";
    // The lock is free: a request of this thread runs (and, with a server,
    // gets its answer).
    stand_in::StandInServer server;
    ASSERT_TRUE(server.Start());
    server.SetReply(3, std::vector<uint8_t>(kServerName.begin(), kServerName.end()));
    char name[256] = {};
    EXPECT_EQ(SettingsControl(2, name, sizeof name), static_cast<int32_t>(kServerName.size()));
}

}  // namespace
