// SettingsRecordExchange: carries one 136-byte SettingsRecord (kind, length,
// 128 data bytes) through the client's payload slot and hands the data of
// the settings server's answer back to the caller.
//
// The record lives in the call's own frame and is cleared first, so no stale
// stack bytes reach the shared segment. The request always sends the whole
// record (length 136); the answer's kind is dropped, and its length says how
// many of its data bytes form the answer.
//
// Replies by their length R:
// - 0 to 4 bytes: the answer's length field is not reached, so the record
//   stays as it was built (a server may answer some commands with the kind
//   alone): the caller gets its own data back and its own length as the
//   result, exactly as for R = 0;
// - 5 to 7 bytes would leave the answer's length half written: -1;
// - 8 to 136 bytes are copied over the record; an answer length outside
//   0 to 128 is refused with -1;
// - below 0 or above 136 (the record's room): -1, nothing copied.
// Also refused with -1, before anything is sent: a caller length outside
// 0 to 128 or a null buffer; and no reply at all (see
// client/request_exchange.h). Whenever the result is -1, `buffer` is exactly
// as it was.
#include <cstddef>
#include <cstring>

#include "client/request_exchange.h"
#include "settings_client/settings_client.h"

namespace settings_client {
namespace {

constexpr int32_t kRecordSize = sizeof(SettingsRecord);
constexpr int32_t kRecordHeaderSize = offsetof(SettingsRecord, data);
constexpr int32_t kRecordDataSize = sizeof(SettingsRecord::data);

static_assert(kRecordSize == 136 && kRecordHeaderSize == 8 && kRecordDataSize == 128,
              "the record travels as 136 bytes: kind, length, 128 data bytes");

// The reply's payload is copied back over the record when it reaches the
// answer's length field; the exchange refuses a copy longer than the record.
int32_t ReplyReachingTheLength(int32_t /*caller_length*/, int32_t reply_length) {
    return reply_length >= kRecordHeaderSize ? reply_length : 0;
}

// Replies of up to this many bytes end before the answer's length field.
constexpr int32_t kKindOnly = offsetof(SettingsRecord, length);
static_assert(kKindOnly == 4);

bool ValidDataLength(int32_t length) { return length >= 0 && length <= kRecordDataSize; }

}  // namespace
}  // namespace settings_client

extern "C" int32_t SettingsRecordExchange(int32_t command, int32_t kind, void* buffer,
                                          int32_t length) {
    using namespace settings_client;

    if (buffer == nullptr || !ValidDataLength(length)) return -1;

    SettingsRecord record{};
    record.kind = kind;
    record.length = length;
    std::memcpy(record.data, buffer, static_cast<size_t>(length));

    const ExchangeCall call{.command = command,
                            .has_payload = true,
                            .outgoing = &record,
                            .length = kRecordSize,
                            .incoming = &record,
                            .copy_rule = ReplyReachingTheLength,
                            .incoming_room = kRecordSize};
    int32_t reply_length = 0;
    if (!RunExchange(call, &reply_length)) return -1;
    if (reply_length < 0 || reply_length > kRecordSize) return -1;
    if (reply_length > kKindOnly && reply_length < kRecordHeaderSize) return -1;

    const int32_t answer_length = record.length;
    if (!ValidDataLength(answer_length)) return -1;
    std::memcpy(buffer, record.data, static_cast<size_t>(answer_length));
    return answer_length;
}
