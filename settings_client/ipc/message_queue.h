// Internal operations on the settings queue beside the public Msg_*
// operations of the header.
#pragma once

#include <cstdint>

namespace settings_client {

// Removes, without waiting, the messages of type `type` (1 or more) that
// are in queue `queue_id` when it is called: at most as many as the queue
// then holds, so a peer that keeps sending cannot hold it in a loop. When
// none is queued, which is the rule, this costs one receive that fails at
// once. Returns the number of messages removed; 0 also when the queue
// cannot be read. Goes through the kernel seam (ipc/kernel_calls.h).
int32_t DiscardQueuedMessages(int32_t queue_id, long type);

}  // namespace settings_client
