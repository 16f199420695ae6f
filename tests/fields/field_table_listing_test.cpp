// Every field id against the listing of the field table kept beside this
// test (field_table.tsv, written down separately from the library's own
// table): through SettingsControl, each id must send its listed command with
// the length and offset of its listed shape, and give the caller the result
// and bytes of that shape. A field routed through a shared entry must also
// send the same request when the entry is called directly with the listed
// command or index. Two commands swapped inside one row of the library's
// table, or a field given another shape, fail here even though the table
// still passes its own consistency checks.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "client_with_server.h"
#include "listed_field_table.h"

namespace fields_test {
namespace {

using test_support::ClientWithServer;
using test_support::kClientId;
using test_support::kClientSlot;
using test_support::Pattern;
using test_support::Sentinel;

struct ListedField {
    uint32_t id = 0;
    int32_t command = 0;
    std::string shape;
    std::string entry;
    std::optional<int32_t> index;
};

std::vector<ListedField> ReadListing() {
    std::istringstream in(kFieldTableListing);
    std::vector<ListedField> fields;
    std::string line;
    bool header_seen = false;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        if (!header_seen) {
            header_seen = true;  // the column names
            continue;
        }
        std::istringstream columns(line);
        std::string id, command, index;
        ListedField field;
        if (!std::getline(columns, id, '\t') || !std::getline(columns, command, '\t') ||
            !std::getline(columns, field.shape, '\t') ||
            !std::getline(columns, field.entry, '\t') || !std::getline(columns, index)) {
            ADD_FAILURE() << "malformed line: " << line;
            continue;
        }
        field.id = static_cast<uint32_t>(std::stoul(id, nullptr, 16));
        field.command = std::stoi(command);
        if (index != "-") field.index = std::stoi(index);
        fields.push_back(field);
    }
    return fields;
}

// What each shape sends and gives back when the caller passes L = 8 and the
// server answers with R = 12 bytes lying away from the client's slot. The
// nine rows differ from one another, so the shape a field really has shows.
constexpr int32_t kCallerLength = 8;
constexpr int32_t kReplyLength = 12;

struct Outcome {
    bool sends_payload;  // L and the slot, or 0 and 0
    int32_t copied;      // leading bytes of the caller's buffer replaced
    int32_t result;
};

const std::map<std::string, Outcome> kOutcomeOfShape = {
    {"ReadExact", {false, 0, -1}},           // R != L: nothing, -1
    {"ReadClamped", {false, 8, 8}},          // min(L, R) both ways
    {"ReadClampedZero", {false, 8, 0}},      // min(L, R) copied, 0 returned
    {"ReadExactKeepLength", {false, 0, 8}},  // R != L: nothing, L returned
    {"Write", {true, 0, 12}},                // R returned
    {"Exchange", {true, 12, 12}},            // R copied, R returned
    {"ExchangeClamped", {true, 8, 12}},      // min(L, R) copied, R returned
    {"ExchangeExact", {true, 0, -1}},        // R != L: nothing, -1
    {"ExchangeChecked", {true, 12, -1}},     // R copied, -1 as R != L
};

// The shared entry of a listed field, called directly with the listed
// command or index.
int32_t CallEntry(const ListedField& field, void* data, int32_t length) {
    const int32_t index = field.index.value_or(-1);
    if (field.entry == "SettingsRead") return SettingsRead(data, length, field.command);
    if (field.entry == "SettingsWrite") return SettingsWrite(data, length, field.command);
    if (field.entry == "SettingsIndexedWrite") return SettingsIndexedWrite(index, data, length);
    if (field.entry == "SettingsIndexedExchange") {
        return SettingsIndexedExchange(index, data, length);
    }
    if (field.entry == "SettingsMappedWrite") {
        return SettingsMappedWrite(static_cast<uint32_t>(index), data, length);
    }
    ADD_FAILURE() << "unknown entry " << field.entry;
    return -99;
}

using FieldTableListingTest = ClientWithServer;

TEST_F(FieldTableListingTest, EveryFieldSendsItsCommandAndBehavesAsItsShape) {
    const std::vector<ListedField> listing = ReadListing();
    ASSERT_EQ(listing.size(), 583u);

    const std::vector<uint8_t> answer = Pattern(32, 0xC0);
    server_.SetDefaultPlan(ReplyPointingAt(kReplyLength, answer));

    const std::vector<uint8_t> outgoing = Pattern(kCallerLength, 0x10);
    struct Expected {
        uint32_t field_id;
        int32_t command;
        bool sends_payload;
    };
    std::vector<Expected> expected_requests;
    for (const ListedField& field : listing) {
        SCOPED_TRACE(testing::Message() << "field 0x" << std::hex << field.id << std::dec << " ("
                                        << field.shape << ", " << field.entry << ")");
        const auto outcome = kOutcomeOfShape.find(field.shape);
        ASSERT_NE(outcome, kOutcomeOfShape.end()) << "unknown shape";

        std::vector<uint8_t> expected_data = Sentinel(32);
        std::copy(outgoing.begin(), outgoing.end(), expected_data.begin());
        const std::vector<uint8_t> before = expected_data;
        std::copy_n(answer.begin(), outcome->second.copied, expected_data.begin());

        std::vector<uint8_t> data = before;
        EXPECT_EQ(SettingsControl(field.id, data.data(), kCallerLength), outcome->second.result);
        EXPECT_EQ(data, expected_data);
        expected_requests.push_back({field.id, field.command, outcome->second.sends_payload});

        if (field.entry != "own") {
            data = before;
            EXPECT_EQ(CallEntry(field, data.data(), kCallerLength), outcome->second.result);
            EXPECT_EQ(data, expected_data);
            expected_requests.push_back({field.id, field.command, outcome->second.sends_payload});
        }
    }

    const auto requests = server_.Requests();
    ASSERT_EQ(requests.size(), expected_requests.size());
    for (size_t i = 0; i < requests.size(); ++i) {
        const Expected& expected = expected_requests[i];
        SCOPED_TRACE(testing::Message()
                     << "request " << i << ", field 0x" << std::hex << expected.field_id);
        EXPECT_EQ(requests[i].command, expected.command);
        EXPECT_EQ(requests[i].source, static_cast<int32_t>(kClientId));
        EXPECT_EQ(requests[i].length, expected.sends_payload ? kCallerLength : 0);
        EXPECT_EQ(requests[i].offset, expected.sends_payload ? kClientSlot : 0);
        if (expected.sends_payload) {
            EXPECT_EQ(requests[i].payload, outgoing);
        }
    }
}

}  // namespace
}  // namespace fields_test
