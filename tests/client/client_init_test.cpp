// Client initialisation and teardown: the lines written, the state left
// behind after each success and each failure, the reuse or creation of the
// client lock, and the replies of an earlier process with the same client id
// that initialisation drops. Queue and segment creation are made to fail
// through the System V limits of the test's private IPC namespace.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "client_lines.h"
#include "client_test_helpers.h"
#include "stand_in_server.h"
#include "stderr_capture.h"

namespace {

using client_test::KernelLimit;
using client_test::State;
using test_support::QueueLine;
using test_support::StderrCapture;

std::string CreatedQueueLines(int queue_id) {
    return "Creat queue id:" + std::to_string(queue_id) + "\n" + QueueLine(queue_id);
}

TEST(ClientInit, FirstInitCreatesQueueAndSegmentLaterOnesReuseThemAndTheLock) {
    StderrCapture capture;
    ASSERT_EQ(SettingsClientInit(7), 0);
    const int queue_id = msgget(SETTINGS_KEY, 0);
    const int segment_id = shmget(SETTINGS_KEY, 0, 0);
    ASSERT_GE(queue_id, 0);
    ASSERT_GE(segment_id, 0);
    EXPECT_EQ(capture.Take(), CreatedQueueLines(queue_id));
    EXPECT_EQ(State().client_id, 7u);
    EXPECT_EQ(State().queue_id, queue_id);
    EXPECT_EQ(State().segment_id, segment_id);
    ASSERT_NE(State().client_lock, nullptr);

    msqid_ds queue{};
    shmid_ds segment{};
    ASSERT_EQ(msgctl(queue_id, IPC_STAT, &queue), 0);
    ASSERT_EQ(shmctl(segment_id, IPC_STAT, &segment), 0);
    EXPECT_EQ(queue.msg_perm.mode & 0777, 0666u);
    EXPECT_EQ(segment.shm_perm.mode & 0777, 0660u);
    EXPECT_EQ(segment.shm_segsz, 110592u);
    EXPECT_EQ(segment.shm_nattch, 0u) << "initialisation leaves the segment attached";

    // A second initialisation finds the queue, replaces the id, keeps the lock.
    pthread_mutex_t* const lock = State().client_lock;
    ASSERT_EQ(SettingsClientInit(8), 0);
    EXPECT_EQ(capture.Take(), QueueLine(queue_id));
    EXPECT_EQ(State().client_id, 8u);
    EXPECT_EQ(State().client_lock, lock);
    EXPECT_EQ(State().queue_id, queue_id);
}

TEST(ClientInit, AcceptsOnlyIdsOneToThirteen) {
    ASSERT_EQ(SettingsClientInit(1), 0);
    EXPECT_EQ(State().client_id, 1u);
    ASSERT_EQ(SettingsClientInit(13), 0);
    EXPECT_EQ(State().client_id, 13u);
    const auto ready = State();

    for (uint32_t id : {0u, 14u, 4294967295u}) {
        SCOPED_TRACE(id);
        StderrCapture capture;
        EXPECT_EQ(SettingsClientInit(id), -1);
        EXPECT_EQ(capture.Take(), "Error:Invalid Parameter\n");
        EXPECT_EQ(State().client_id, 1u);
        EXPECT_EQ(State().segment_id, ready.segment_id);
        EXPECT_EQ(State().client_lock, ready.client_lock);
        EXPECT_EQ(State().queue_id, ready.queue_id);
    }
}

TEST(ClientInit, InvalidIdBeforeAnythingElseTouchesNothing) {
    StderrCapture capture;
    EXPECT_EQ(SettingsClientInit(0), -1);
    EXPECT_EQ(capture.Take(), "Error:Invalid Parameter\n");
    EXPECT_EQ(State().client_id, 1u);
    EXPECT_EQ(State().segment_id, 0);
    EXPECT_EQ(State().client_lock, nullptr);
    EXPECT_EQ(State().queue_id, 0);
    EXPECT_LT(msgget(SETTINGS_KEY, 0), 0);
    EXPECT_LT(shmget(SETTINGS_KEY, 0, 0), 0);
}

TEST(ClientInit, UsesASmallerSegmentFoundUnderTheKey) {
    const int small = shmget(SETTINGS_KEY, 4096, IPC_CREAT | 0660);
    ASSERT_GE(small, 0);
    ASSERT_EQ(SettingsClientInit(7), 0);
    EXPECT_EQ(State().segment_id, small);
    EXPECT_EQ(State().segment_size, 4096);
}

TEST(ClientInit, SegmentFailureKeepsLockAndQueueOfTheEarlierInit) {
    ASSERT_EQ(SettingsClientInit(7), 0);
    const auto ready = State();
    ASSERT_EQ(shmctl(ready.segment_id, IPC_RMID, nullptr), 0);
    {
        KernelLimit no_segments("shmmni", "0");
        StderrCapture capture;
        EXPECT_EQ(SettingsClientInit(7), -1);
        EXPECT_EQ(capture.Take(), "Error:Share Memory init fail\n");
        EXPECT_EQ(State().client_id, 1u);
        EXPECT_EQ(State().segment_id, -1);
        EXPECT_EQ(State().client_lock, ready.client_lock);
        EXPECT_EQ(State().queue_id, ready.queue_id);
    }
    // With segments allowed again the lock of the first init is reused.
    ASSERT_EQ(SettingsClientInit(9), 0);
    EXPECT_EQ(State().client_lock, ready.client_lock);
    EXPECT_GE(State().segment_id, 0);
    EXPECT_NE(State().segment_id, ready.segment_id);
}

TEST(ClientInit, QueueFailureDestroysTheLockOfTheEarlierInit) {
    ASSERT_EQ(SettingsClientInit(7), 0);
    const int segment_id = State().segment_id;
    const int queue_id = State().queue_id;
    ASSERT_EQ(msgctl(queue_id, IPC_RMID, nullptr), 0);
    {
        KernelLimit no_queues("msgmni", "0");
        StderrCapture capture;
        EXPECT_EQ(SettingsClientInit(7), -1);
        EXPECT_EQ(capture.Take(), "Creat queue id:-1\nqueue id:-1\nError:Msg_Init fail\n");
        EXPECT_EQ(State().client_id, 1u);
        EXPECT_EQ(State().segment_id, segment_id);
        EXPECT_EQ(State().client_lock, nullptr);
        EXPECT_EQ(State().queue_id, -1);
    }
    // The next successful init creates a lock and the queue afresh.
    StderrCapture capture;
    ASSERT_EQ(SettingsClientInit(7), 0);
    EXPECT_NE(State().client_lock, nullptr);
    EXPECT_EQ(capture.Take(), CreatedQueueLines(State().queue_id));
    EXPECT_EQ(SemWait(State().client_lock), 0);
    EXPECT_EQ(SemRelease(State().client_lock), 0);
}

struct QueuedMessage {
    long mtype;
    int32_t text[32];
};

// Initialisation takes every message of its own type off the queue, short,
// long or empty, and leaves every other type, requests included. Client id
// 1, whose type is the requests' type, takes nothing.
TEST(ClientInit, DropsOnlyMessagesQueuedForItsOwnId) {
    const int queue_id = msgget(SETTINGS_KEY, IPC_CREAT | 0666);
    ASSERT_GE(queue_id, 0);
    const struct {
        long type;
        size_t text_size;
    } queued[] = {{7, 20}, {1, 20}, {7, 128}, {8, 20}, {7, 0}, {6, 20}, {7, 20}};
    for (const auto& message : queued) {
        QueuedMessage sent{message.type, {}};
        sent.text[3] = 99;
        ASSERT_EQ(msgsnd(queue_id, &sent, message.text_size, IPC_NOWAIT), 0);
    }

    StderrCapture capture;
    ASSERT_EQ(SettingsClientInit(7), 0);
    EXPECT_EQ(capture.Take(), QueueLine(queue_id)) << "dropping writes nothing";
    EXPECT_EQ(client_test::StatusOf(queue_id).messages, 3u);
    ASSERT_EQ(SettingsClientInit(1), 0);
    EXPECT_EQ(client_test::StatusOf(queue_id).messages, 3u);
    for (long type : {1L, 8L, 6L}) {
        QueuedMessage left{};
        EXPECT_EQ(msgrcv(queue_id, &left, sizeof left.text, type, IPC_NOWAIT), 20) << type;
    }
}

// A client killed while it waits leaves its reply to come into the queue.
// The next process with the same client id must get the answers to its own
// requests, not that reply.
TEST(ClientInit, NextProcessWithTheSameIdDoesNotTakeTheReplyOfAKilledOne) {
    const int queue_id = msgget(SETTINGS_KEY, IPC_CREAT | 0666);
    ASSERT_GE(queue_id, 0);
    ASSERT_GE(shmget(SETTINGS_KEY, 110592, IPC_CREAT | 0660), 0);

    const pid_t killed = fork();
    ASSERT_GE(killed, 0);
    if (killed == 0) {
        char name[64];
        if (SettingsClientInit(7) == 0) SettingsControl(2, name, sizeof name);
        _exit(0);
    }
    // This test plays the server for the first client: it takes the request,
    // the client is killed, and the answer arrives after its death.
    QueuedMessage request{};
    ssize_t received = -1;
    const auto deadline = std::chrono::steady_clock::now() + client_test::kWait;
    while (received < 0 && std::chrono::steady_clock::now() < deadline) {
        received = msgrcv(queue_id, &request, sizeof request.text, 1, IPC_NOWAIT);
        if (received < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    kill(killed, SIGKILL);
    ASSERT_EQ(waitpid(killed, nullptr, 0), killed);
    ASSERT_EQ(received, 20) << "the first client sent no request";
    EXPECT_EQ(request.text[0], 3);  // field 2's command
    QueuedMessage late_reply{7, {3, 7, 0, 5, 0}};
    ASSERT_EQ(msgsnd(queue_id, &late_reply, 20, IPC_NOWAIT), 0);

    stand_in::StandInServer server;
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(server.WriteSegment(0, "stale", 5));
    server.SetReply(3, std::vector<uint8_t>{'f', 'r', 'e', 's', 'h', '!'});
    ASSERT_EQ(SettingsClientInit(7), 0);
    for (int request_number = 1; request_number <= 2; ++request_number) {
        SCOPED_TRACE(request_number);
        char name[64] = {};
        EXPECT_EQ(SettingsControl(2, name, sizeof name), 6);
        EXPECT_STREQ(name, "fresh!");
    }
    EXPECT_EQ(client_test::StatusOf(queue_id).messages, 0u);
    server.Stop();
}

TEST(ClientExit, WithoutInitReportsTheMissingLockEveryTime) {
    StderrCapture capture;
    EXPECT_EQ(SettingsClientExit(), 0);
    EXPECT_EQ(State().client_id, 1u);
    EXPECT_EQ(SettingsClientExit(), 0);
    EXPECT_EQ(capture.Take(),
              "Error: DestroySem: Invalid Semaphore handler\n"
              "Error: DestroySem: Invalid Semaphore handler\n");
}

TEST(ClientExit, EndsTheClientButLeavesQueueAndSegmentThenInitStartsAgain) {
    ASSERT_EQ(SettingsClientInit(7), 0);
    const auto ready = State();
    {
        StderrCapture capture;
        EXPECT_EQ(SettingsClientExit(), 0);
        EXPECT_EQ(capture.Take(), "");
    }
    EXPECT_EQ(State().client_id, 1u);
    EXPECT_EQ(State().client_lock, nullptr);
    EXPECT_EQ(State().queue_id, ready.queue_id);
    EXPECT_EQ(State().segment_id, ready.segment_id);
    msqid_ds queue{};
    shmid_ds segment{};
    EXPECT_EQ(msgctl(ready.queue_id, IPC_STAT, &queue), 0) << "exit removed the queue";
    EXPECT_EQ(shmctl(ready.segment_id, IPC_STAT, &segment), 0) << "exit removed the segment";

    StderrCapture capture;
    ASSERT_EQ(SettingsClientInit(7), 0);
    EXPECT_EQ(capture.Take(), QueueLine(ready.queue_id));
    ASSERT_NE(State().client_lock, nullptr);
    EXPECT_EQ(SemWait(State().client_lock), 0);
    EXPECT_EQ(SemRelease(State().client_lock), 0);
}

}  // namespace
