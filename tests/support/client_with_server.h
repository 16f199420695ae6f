// Fixture of the tests that make requests through the settings client: a
// stand-in settings server on the settings key and this process initialised
// as client 7, with helpers to steer the next reply and to look at the
// requests that reached the server. Header only: a test binary using it
// links stand_in_server and settings_client itself.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "await.h"
#include "settings_client/settings_client.h"
#include "stand_in_server.h"
#include "test_bytes.h"

namespace test_support {

inline constexpr uint32_t kClientId = 7;
inline constexpr int32_t kClientSlot = 61440;  // (7 - 2) * 12288
// How long a wait for something that comes at once may take: a guard
// against a hang, never a measure of speed.
inline constexpr auto kWait = kGuardTimeout;

class ClientWithServer : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(server_.Start());
        ASSERT_EQ(SettingsClientInit(kClientId), 0);
    }
    void TearDown() override { server_.Stop(); }

    // The server records a request before it answers and the client waits
    // for the answer, so once a call has returned, whatever it sent is here.
    size_t RequestCount() const { return server_.Requests().size(); }
    stand_in::RecordedRequest LastRequest() const {
        const auto requests = server_.Requests();
        return requests.empty() ? stand_in::RecordedRequest{} : requests.back();
    }

    // A reply of length `reply_length` pointing at `payload`, which the
    // server places at `offset` of the segment.
    static stand_in::ReplyPlan ReplyPointingAt(int32_t reply_length,
                                               const std::vector<uint8_t>& payload,
                                               int32_t offset = kReplyOffset) {
        stand_in::ReplyPlan plan;
        plan.length = reply_length;
        plan.offset = offset;
        plan.payload = payload;
        plan.payload_at = offset;
        return plan;
    }

    // Answers the next request with ReplyPointingAt(...).
    void ReplyWith(int32_t reply_length, const std::vector<uint8_t>& payload,
                   int32_t offset = kReplyOffset) {
        server_.PushPlan(ReplyPointingAt(reply_length, payload, offset));
    }

    // Answers the next request with a reply the client must not accept (too
    // short), so the request ends without a reply.
    void ReplyWithNothingUsable() {
        stand_in::ReplyPlan plan;
        plan.fault = stand_in::Fault::kShortReply;
        server_.PushPlan(plan);
    }

    // Sends a notification behind whatever the test sent before and returns
    // every request the server took ahead of it. Requests leave the queue in
    // order, so anything a refused call had sent shows up here.
    std::vector<stand_in::RecordedRequest> RequestsBeforeFence() {
        EXPECT_EQ(SettingsNotify(), 0);
        for (size_t count = 1; server_.WaitForRequests(count, kWait); ++count) {
            auto requests = server_.Requests();
            if (requests[count - 1].command == 433) {
                requests.resize(count - 1);
                return requests;
            }
        }
        ADD_FAILURE() << "the notification never reached the server";
        return {};
    }

    // Away from client 7's slot, so a copy from the wrong place shows.
    static constexpr int32_t kReplyOffset = 4096;

    stand_in::StandInServer server_;
};

}  // namespace test_support
