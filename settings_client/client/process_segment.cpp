// The public segment operations, on the segment the client state names.
// ShareMemInit opens or creates the segment under a key and records its id
// and real size as the process's segment; ShareMemGet does the same lookup
// without recording anything. ShareMemWrite and ShareMemRead copy between
// the caller's bytes (taken to be exactly `length` bytes) and the process's
// segment through the bounded copies of the IPC layer, so a region outside
// the segment, a negative length or a failed attach copies nothing.
#include "client/client_state.h"
#include "client/protocol.h"
#include "ipc/shared_segment.h"
#include "settings_client/settings_client.h"

namespace settings_client {
namespace {

SegmentView ProcessSegment() { return {client_state.segment_id, client_state.segment_size}; }

}  // namespace
}  // namespace settings_client

extern "C" {

int32_t ShareMemInit(int32_t key) {
    using settings_client::client_state;
    client_state.segment_id = settings_client::GetOrCreateSegment(
        key, settings_client::kSegmentSize, settings_client::kSegmentPermissions);
    client_state.segment_size = settings_client::SegmentSize(client_state.segment_id);
    return client_state.segment_id;
}

int32_t ShareMemGet(int32_t key) {
    return settings_client::GetOrCreateSegment(key, settings_client::kSegmentSize,
                                               settings_client::kSegmentPermissions);
}

int32_t ShareMemWrite(int32_t offset, const void* source, int32_t length) {
    return settings_client::CopyToSegment(settings_client::ProcessSegment(), offset, source, length,
                                          length);
}

int32_t ShareMemRead(int32_t offset, void* destination, int32_t length) {
    return settings_client::CopyFromSegment(settings_client::ProcessSegment(), offset, destination,
                                            length, length);
}

}  // extern "C"
