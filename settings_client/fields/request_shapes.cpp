// The nine request shapes on top of the request exchange. Each shape is a
// set of rules: how many reply bytes to copy back (run under the client
// lock, by the exchange), how much room the caller's buffer has for them,
// and what to return once the reply is in. All comparisons between the
// caller's length L and the reply's length R are signed; a copy count of 0
// or less copies nothing, so a negative R never becomes a copy.
//
// The caller's room is L, except for Exchange and ExchangeChecked, which copy
// R bytes whatever L is: their callers give room for the command's answer,
// at most SETTINGS_PAYLOAD_MAX bytes. A longer reply is malformed and fails
// the request without a copy.
#include "fields/request_shapes.h"

#include "client/request_exchange.h"
#include "settings_client/settings_client.h"

namespace settings_client {
namespace {

// min(L, R), taken as R when L >= R and L otherwise.
constexpr int32_t Clamp(int32_t caller_length, int32_t reply_length) {
    return caller_length >= reply_length ? reply_length : caller_length;
}

// Copy rules handed to the exchange.
int32_t CopyWhenExact(int32_t caller_length, int32_t reply_length) {
    return reply_length == caller_length ? caller_length : 0;
}
int32_t CopyClamped(int32_t caller_length, int32_t reply_length) {
    return Clamp(caller_length, reply_length);
}
int32_t CopyReplyLength(int32_t /*caller_length*/, int32_t reply_length) { return reply_length; }

// The room of the caller's buffer for the reply's payload.
enum class Room : uint8_t {
    kCallerLength,  // L bytes
    kPayloadMax,    // SETTINGS_PAYLOAD_MAX bytes
};

struct ShapeRule {
    bool has_payload;
    CopyRule copy_rule;
    Room room;
};

// Indexed by Shape.
constexpr ShapeRule kShapeRules[kShapeCount] = {
    {false, CopyWhenExact, Room::kCallerLength},  // kReadExact
    {false, CopyClamped, Room::kCallerLength},    // kReadClamped
    {false, CopyClamped, Room::kCallerLength},    // kReadClampedZero
    {false, CopyWhenExact, Room::kCallerLength},  // kReadExactKeepLength
    {true, nullptr, Room::kCallerLength},         // kWrite
    {true, CopyReplyLength, Room::kPayloadMax},   // kExchange
    {true, CopyClamped, Room::kCallerLength},     // kExchangeClamped
    {true, CopyWhenExact, Room::kCallerLength},   // kExchangeExact
    {true, CopyReplyLength, Room::kPayloadMax},   // kExchangeChecked
};

// The result of a shape once a reply has arrived.
constexpr int32_t ShapeResult(Shape shape, int32_t caller_length, int32_t reply_length) {
    switch (shape) {
        case Shape::kReadExact:
        case Shape::kExchangeExact:
        case Shape::kExchangeChecked:
            return reply_length == caller_length ? 0 : -1;
        case Shape::kReadClamped:
            return Clamp(caller_length, reply_length);
        case Shape::kReadClampedZero:
            return 0;
        case Shape::kReadExactKeepLength:
            return caller_length;
        case Shape::kWrite:
        case Shape::kExchange:
        case Shape::kExchangeClamped:
            return reply_length;
    }
    return -1;
}

int32_t Run(Shape shape, int32_t command, const void* outgoing, void* incoming, int32_t length) {
    const auto index = static_cast<uint8_t>(shape);
    if (index >= kShapeCount) return -1;
    const ShapeRule& rule = kShapeRules[index];
    const ExchangeCall call{
        .command = command,
        .has_payload = rule.has_payload,
        .outgoing = outgoing,
        .length = length,
        .incoming = incoming,
        .copy_rule = rule.copy_rule,
        .incoming_room = rule.room == Room::kPayloadMax ? SETTINGS_PAYLOAD_MAX : length,
    };
    int32_t reply_length = 0;
    if (!RunExchange(call, &reply_length)) return -1;
    return ShapeResult(shape, length, reply_length);
}

}  // namespace

int32_t RunShape(Shape shape, int32_t command, void* data, int32_t length) {
    return Run(shape, command, data, data, length);
}

int32_t RunWriteShape(int32_t command, const void* data, int32_t length) {
    return Run(Shape::kWrite, command, data, nullptr, length);
}

}  // namespace settings_client
