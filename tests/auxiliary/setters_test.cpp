// The setters of the client id and the queue id: each returns its argument
// and redirects every later request, and changes nothing else that a
// request uses.
#include "client/client_state.h"
#include "client_with_server.h"

namespace aux_test {
namespace {

using test_support::ClientWithServer;
using test_support::kClientId;
using test_support::kWait;
using test_support::Pattern;

using SettersRedirectTest = ClientWithServer;

TEST_F(SettersRedirectTest, ClientIdChangesSourceReplyTypeAndSlot) {
    ASSERT_EQ(SettingsSetClientId(3), 3u);
    const std::vector<uint8_t> data = Pattern(24, 0x31);
    // The server answers message type `source`: the call returns only if
    // the client waits for type 3.
    EXPECT_EQ(SettingsWrite498(data.data(), 24), 24);

    const auto requests = server_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].source, 3);
    EXPECT_EQ(requests[0].offset, 12288);  // the slot of client id 3
    EXPECT_EQ(requests[0].payload, data);
}

TEST_F(SettersRedirectTest, QueueIdRedirectsRequestsAndNotifications) {
    stand_in::StandInServer other;
    ASSERT_TRUE(other.Start(0x5E77));
    const auto before = settings_client::client_state;
    ASSERT_EQ(SettingsSetQueueId(other.queue_id()), other.queue_id());
    EXPECT_EQ(settings_client::client_state.client_id, before.client_id);
    EXPECT_EQ(settings_client::client_state.client_lock, before.client_lock);
    EXPECT_EQ(settings_client::client_state.segment_id, before.segment_id);

    const std::vector<uint8_t> data = Pattern(8, 0x41);
    EXPECT_EQ(SettingsWrite498(data.data(), 8), 8);
    EXPECT_EQ(SettingsNotify(), 0);
    ASSERT_TRUE(other.WaitForRequests(2, kWait));
    const auto requests = other.Requests();
    EXPECT_EQ(requests[0].command, 498);
    EXPECT_EQ(requests[0].source, static_cast<int32_t>(kClientId));
    EXPECT_EQ(requests[1].command, 433);
    other.Stop();

    ASSERT_EQ(SettingsSetQueueId(server_.queue_id()), server_.queue_id());
    EXPECT_TRUE(RequestsBeforeFence().empty());
}

}  // namespace
}  // namespace aux_test
