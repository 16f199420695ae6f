// Replies that answer no request of this process: one the server sends
// twice, one queued for the client's id after it initialised, and the late
// answer to a killed predecessor with the same id that arrives after this
// process initialised. However the stray reply got into the queue, every
// request after it must get its own answer, never the one before it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "client_test_helpers.h"
#include "client_with_server.h"

namespace {

using client_test::StatusOf;
using test_support::ClientWithServer;
using test_support::kClientId;
using test_support::kWait;

std::vector<uint8_t> Bytes(const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

struct QueuedReply {
    long mtype;
    int32_t text[5];  // command, source, reserved, length, offset
};

// A stray reply points at bytes of its own ("stale") at offset 0, so that a
// request taking it shows it by its result and its bytes.
constexpr int32_t kStaleOffset = 0;
const std::string kStale = "stale";

enum class Stray { kDuplicatedReply, kQueuedAfterInit, kKilledPredecessorAnswersLate };

class StrayReplies : public ClientWithServer {
  protected:
    // Leaves `count` replies of the client's type in the queue that no
    // request of this process is waiting for (more than one only queued
    // after initialisation).
    void MakeStray(Stray stray, uint64_t count) {
        ASSERT_TRUE(server_.WriteSegment(kStaleOffset, kStale.data(), kStale.size()));
        // Every request so far has been recorded (the server records before
        // it replies), though the last may not yet count as handled.
        const size_t requests = server_.Requests().size();
        switch (stray) {
            case Stray::kDuplicatedReply: {
                // The request it answers takes the first copy.
                stand_in::ReplyPlan twice = ReplyPointingAt(5, Bytes(kStale), kStaleOffset);
                twice.fault = stand_in::Fault::kDuplicateReply;
                server_.PushPlan(twice);
                char name[16] = {};
                ASSERT_EQ(SettingsControl(2, name, sizeof name - 1), 5);
                EXPECT_EQ(std::string(name), kStale);
                ASSERT_TRUE(server_.WaitForHandled(requests + 1, kWait));
                break;
            }
            case Stray::kQueuedAfterInit: {
                QueuedReply reply{kClientId, {3, kClientId, 0, 5, kStaleOffset}};
                for (uint64_t i = 0; i < count; ++i) {
                    ASSERT_EQ(msgsnd(server_.queue_id(), &reply, sizeof reply.text, IPC_NOWAIT), 0);
                }
                break;
            }
            case Stray::kKilledPredecessorAnswersLate:
                KilledPredecessorAnswersLate(requests);
                break;
        }
        ASSERT_EQ(StatusOf(server_.queue_id()).messages, count);
    }

    // A process with this client id sends a request and is killed while the
    // server works on it; this process initialises as its successor, and
    // only then does the server answer the dead one.
    void KilledPredecessorAnswersLate(size_t requests) {
        server_.PushPlan([] {
            stand_in::ReplyPlan held = ReplyPointingAt(5, Bytes(kStale), kStaleOffset);
            held.hold = true;
            return held;
        }());
        const pid_t predecessor = fork();
        ASSERT_GE(predecessor, 0);
        if (predecessor == 0) {
            char name[16];
            SettingsControl(2, name, sizeof name);
            _exit(0);
        }
        const bool sent = server_.WaitForRequests(requests + 1, kWait);
        kill(predecessor, SIGKILL);
        ASSERT_EQ(waitpid(predecessor, nullptr, 0), predecessor);
        ASSERT_TRUE(sent) << "the predecessor sent no request";
        ASSERT_EQ(SettingsClientInit(kClientId), 0);
        server_.Release();
        ASSERT_TRUE(server_.WaitForHandled(requests + 1, kWait));
    }
};

TEST_F(StrayReplies, EveryLaterRequestGetsItsOwnAnswer) {
    // Several queued replies are all dropped before the next send: a drain
    // that stops one short leaves the last of them to answer the request.
    const struct {
        const char* name;
        Stray stray;
        uint64_t count;
    } rows[] = {
        {"a reply sent twice", Stray::kDuplicatedReply, 1},
        {"a reply queued after initialisation", Stray::kQueuedAfterInit, 1},
        {"two replies queued after initialisation", Stray::kQueuedAfterInit, 2},
        {"three replies queued after initialisation", Stray::kQueuedAfterInit, 3},
        {"seven replies queued after initialisation", Stray::kQueuedAfterInit, 7},
        {"a killed predecessor's reply after its successor initialised",
         Stray::kKilledPredecessorAnswersLate, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        MakeStray(row.stray, row.count);
        if (HasFatalFailure()) return;
        // Answers of other lengths, each at a place of its own.
        const std::string answers[] = {"first answer", "second one", "third"};
        int32_t offset = 1024;
        for (const std::string& answer : answers) {
            ReplyWith(static_cast<int32_t>(answer.size()), Bytes(answer), offset);
            offset += 1024;
        }
        for (const std::string& answer : answers) {
            char name[32] = {};
            EXPECT_EQ(SettingsControl(2, name, sizeof name - 1),
                      static_cast<int32_t>(answer.size()));
            EXPECT_EQ(std::string(name), answer);
        }
        EXPECT_EQ(StatusOf(server_.queue_id()).messages, 0u);
        // Whatever a failed row left behind would put the next one behind.
        QueuedReply left{};
        while (msgrcv(server_.queue_id(), &left, sizeof left.text, 0, IPC_NOWAIT) >= 0) {
        }
    }
}

}  // namespace
