// The shared segment at the IPC level: get-or-create under a key, the size
// of a segment, and the copies between a caller's buffer and a segment.
// Nothing here knows the client state. A caller names the segment (its id
// and its size) and the room of its own buffer, and each copy checks both
// sides in this one place: a copy runs only when its region lies inside the
// segment and its count fits the caller's room. Each copy attaches the
// segment, copies and detaches at once; a refused copy, or one whose attach
// fails, copies nothing.
#pragma once

#include <cstdint>

namespace settings_client {

// A segment as the copies need it: its id and its size in bytes (0 while no
// segment is known, so that every copy is refused).
struct SegmentView {
    int32_t id;
    int64_t size;
};

// True when [offset, offset + count) lies inside a segment of `size` bytes
// and count is not negative.
constexpr bool RegionInside(int64_t offset, int64_t count, int64_t size) {
    return offset >= 0 && count >= 0 && offset <= size && count <= size - offset;
}

// Opens the segment under `key`, creating one of `size` bytes with
// `permissions` when there is none; falls back to opening a segment of any
// size under the key. Returns its id, or -1.
int32_t GetOrCreateSegment(int32_t key, int32_t size, int32_t permissions);

// Size in bytes of the segment `segment_id`; 0 when it cannot be learned.
int64_t SegmentSize(int32_t segment_id);

// Copies `count` bytes from `source`, which holds `source_room` bytes, into
// `segment` at `offset`.
int32_t CopyToSegment(SegmentView segment, int64_t offset, const void* source, int64_t source_room,
                      int32_t count);

// Copies `count` bytes from `segment` at `offset` into `destination`, which
// has room for `destination_room` bytes.
int32_t CopyFromSegment(SegmentView segment, int64_t offset, void* destination,
                        int64_t destination_room, int32_t count);

// Both copies return 0 after a complete copy and detach, and -1 when nothing
// was copied (region outside the segment, count negative or above the room,
// no buffer, failed attach) or when the detach failed.

}  // namespace settings_client
