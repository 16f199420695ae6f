// The dedicated write requests and the generic exchange: the Write and
// Exchange shapes with their commands, the dedicated writes sending exactly
// what the field dispatcher sends for the fields that share their commands.
#include "client_with_server.h"

namespace aux_test {
namespace {

using test_support::ClientWithServer;
using test_support::kClientId;
using test_support::kClientSlot;
using test_support::Pattern;
using test_support::Sentinel;

using DedicatedWritesTest = ClientWithServer;

using WriteFunction = int32_t (*)(const void*, int32_t);

// Builds a plan whose reply reports the given length with offset 0; each write returns that
// reported length as its result, so the tests can tell which plan answered.
stand_in::ReplyPlan ReplyWithLength(int32_t length) {
    stand_in::ReplyPlan plan;
    plan.length = length;
    plan.offset = 0;
    return plan;
}

// Two plans are pushed per case, one for the dedicated write and one for the field dispatch, and
// both must return the same length. reply_length goes 11, 12, 13, 14, so a result left over from
// an earlier case would not match.
TEST_F(DedicatedWritesTest, SendTheSameRequestAsTheFieldWithTheirCommand) {
    struct Case {
        WriteFunction write;
        uint32_t field_id;
        int32_t command;
    };
    // Each dedicated write is paired with the field whose dispatch sends the same command; for
    // example, field 0x1129 sends command 359.
    const Case cases[] = {
        {SettingsWrite359, 0x1129, 359},
        {SettingsWrite360, 0x112A, 360},
        {SettingsWrite361, 0x112B, 361},
        {SettingsWrite371, 0x1131, 371},
    };
    std::vector<uint8_t> data = Pattern(40, 0x60);
    int32_t reply_length = 11;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        server_.PushPlan(ReplyWithLength(reply_length));
        server_.PushPlan(ReplyWithLength(reply_length));
        EXPECT_EQ(c.write(data.data(), 40), reply_length);
        EXPECT_EQ(SettingsControl(c.field_id, data.data(), 40), reply_length);

        // Requests pile up across iterations, so this case's two are the last two. The dedicated
        // one comes second to last because it was sent first.
        const auto requests = server_.Requests();
        ASSERT_GE(requests.size(), 2u);
        const auto& dedicated = requests[requests.size() - 2];
        EXPECT_TRUE(dedicated == requests.back());
        EXPECT_EQ(dedicated.command, c.command);
        EXPECT_EQ(dedicated.length, 40);
        EXPECT_EQ(dedicated.offset, kClientSlot);
        EXPECT_EQ(dedicated.payload, data);
        ++reply_length;
    }
}

// A negative reply length (-7) comes back unchanged as the result.
TEST_F(DedicatedWritesTest, Write498SendsItsCommandAndReturnsTheReplyLength) {
    const std::vector<uint8_t> data = Pattern(16, 0x20);
    server_.PushPlan(ReplyWithLength(-7));
    EXPECT_EQ(SettingsWrite498(data.data(), 16), -7);

    const auto requests = server_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].command, 498);
    EXPECT_EQ(requests[0].source, static_cast<int32_t>(kClientId));
    EXPECT_EQ(requests[0].length, 16);
    EXPECT_EQ(requests[0].offset, kClientSlot);
    EXPECT_EQ(requests[0].payload, data);
}

// Only 4 bytes go out, but the 12-byte answer is copied over the start of the caller's 64-byte
// buffer. The remaining 52 sentinel bytes stay, and the result is the answer's length.
TEST_F(DedicatedWritesTest, ExchangeSendsTheCallersCommandAndReturnsTheAnswer) {
    const std::vector<uint8_t> answer = Pattern(12, 0x90);
    server_.SetReply(901, answer);

    std::vector<uint8_t> data = Sentinel(64);
    // The sent bytes are copied before the call, because the answer overwrites data.
    const std::vector<uint8_t> sent(data.begin(), data.begin() + 4);
    EXPECT_EQ(SettingsExchange(data.data(), 4, 901), 12);

    std::vector<uint8_t> expected = Sentinel(64);
    std::copy(answer.begin(), answer.end(), expected.begin());
    EXPECT_EQ(data, expected);
    const auto requests = server_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].command, 901);
    EXPECT_EQ(requests[0].length, 4);
    EXPECT_EQ(requests[0].offset, kClientSlot);
    EXPECT_EQ(requests[0].payload, sent);
}

// Without a reply, every one of them fails, and the exchange leaves the
// caller's bytes as they were.
TEST_F(DedicatedWritesTest, NoReplyIsMinusOne) {
    stand_in::ReplyPlan lose_queue;
    lose_queue.fault = stand_in::Fault::kRemoveQueue;
    const WriteFunction writes[] = {SettingsWrite359, SettingsWrite360, SettingsWrite361,
                                    SettingsWrite371, SettingsWrite498};
    std::vector<uint8_t> data = Sentinel(32);

    // One plan is enough: removing the queue leaves every later call, including all five writes,
    // without a reply.
    server_.PushPlan(lose_queue);
    EXPECT_EQ(SettingsExchange(data.data(), 32, 901), -1);
    EXPECT_EQ(data, Sentinel(32));
    for (WriteFunction write : writes) EXPECT_EQ(write(data.data(), 32), -1);
}

}  // namespace
}  // namespace aux_test
