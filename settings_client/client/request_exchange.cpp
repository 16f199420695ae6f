// The request exchange shared by every request that waits for a reply.
//
// Beyond the bare protocol it guarantees five things a long-running device
// program relies on:
// - a signal never fails a request: a send or receive cut short by a signal
//   is repeated, so the reply is always taken by the request it answers and
//   never left behind for a later one;
// - a reply that answers no request of this process (one a server sent
//   twice, the late answer to a killed predecessor with the same id) never
//   puts the client one answer behind: before each send, every message of
//   the client's type already queued is dropped. Under the lock none of
//   them can answer the request about to be sent;
// - a thread cancelled while it waits finishes the exchange first: the
//   exchange runs with cancellation disabled and, for a thread that uses
//   asynchronous cancellation, with the type set to deferred (a cancel
//   signal already on its way when the state was disabled would otherwise
//   still end the thread), so the lock is released and the reply taken
//   before the cancel takes effect. A thread that the C library ends inside
//   the send or receive all the same releases the lock on its way out;
// - a malformed reply (not exactly 20 text bytes) is taken off the queue and
//   fails only the request it answers;
// - no copy runs outside the segment or the caller's room, or uses a
//   negative count.
#include "client/request_exchange.h"

#include <pthread.h>
#include <sys/msg.h>

#include <cerrno>
#include <climits>

#include "client/client_state.h"
#include "client/protocol.h"
#include "ipc/kernel_calls.h"
#include "ipc/message_queue.h"
#include "ipc/shared_segment.h"
#include "settings_client/settings_client.h"

namespace settings_client {
namespace {

// Receive buffer with room for a few text bytes more than a reply has, so
// that a longer message is taken whole (truncated by MSG_NOERROR) and seen
// to be too long, instead of blocking the queue.
struct ReplyBuffer {
    WireRequest record;
    char overflow[8];
};

bool SendRequest(int queue_id, const WireRequest& request) {
    for (;;) {
        if (kernel::Send(queue_id, &request, kRequestTextSize) == 0) return true;
        if (errno != EINTR) return false;
    }
}

bool ReceiveReply(int queue_id, long type, WireRequest* reply) {
    ReplyBuffer buffer;
    for (;;) {
        ssize_t received =
            kernel::Receive(queue_id, &buffer, sizeof buffer - sizeof(long), type, MSG_NOERROR);
        if (received == kRequestTextSize) {
            *reply = buffer.record;
            return true;
        }
        if (received >= 0 || errno != EINTR) return false;
    }
}

// The part of the exchange that runs under the client lock.
bool ExchangeLocked(const ExchangeCall& call, WireRequest* record, int32_t* reply_length) {
    const int queue_id = client_state.queue_id;
    const SegmentView segment{client_state.segment_id, client_state.segment_size};
    if (call.has_payload &&
        CopyToSegment(segment, record->offset, call.outgoing, call.length, call.length) != 0) {
        return false;
    }
    DiscardQueuedMessages(queue_id, static_cast<long>(record->source));
    if (!SendRequest(queue_id, *record)) return false;
    if (!ReceiveReply(queue_id, static_cast<long>(record->source), record)) return false;

    const int32_t count =
        call.copy_rule == nullptr ? 0 : call.copy_rule(call.length, record->length);
    if (count > 0 &&
        CopyFromSegment(segment, record->offset, call.incoming, call.incoming_room, count) != 0) {
        return false;
    }
    *reply_length = record->length;
    return true;
}

void ReleaseLockOfEndedThread(void* lock) {
    pthread_mutex_unlock(static_cast<pthread_mutex_t*>(lock));
}

// Takes the lock, runs the exchange and releases the lock. Cancellation is
// disabled and deferred by then, yet some C libraries (glibc 2.36 among
// them) switch a thread to asynchronous cancellation for the length of each
// cancellable system call, whatever its state, and act there on a cancel
// signal sent before the request disabled cancellation. A thread ended that
// way still releases the lock through the cleanup handler; the reply it
// leaves in the queue is dropped by the next request.
void ExchangeUnderLock(pthread_mutex_t* lock, const ExchangeCall& call, WireRequest* record,
                       int32_t* reply_length, bool* replied) {
    pthread_mutex_lock(lock);
    pthread_cleanup_push(ReleaseLockOfEndedThread, lock);
    *replied = ExchangeLocked(call, record, reply_length);
    pthread_cleanup_pop(1);
}

}  // namespace

bool RunExchange(const ExchangeCall& call, int32_t* reply_length) {
    const uint32_t client_id = client_state.client_id;
    pthread_mutex_t* const lock = client_state.client_lock;
    // Client id 0 would take any message, 1 would take requests, and ids
    // beyond INT32_MAX are no valid reply type: none of them is Ready.
    if (lock == nullptr || client_id < kFirstReplyType ||
        client_id > static_cast<uint32_t>(INT32_MAX)) {
        return false;
    }

    WireRequest record{};
    record.mtype = kServerMessageType;
    record.command = call.command;
    record.source = static_cast<int32_t>(client_id);
    record.reserved = 0;
    if (call.has_payload) {
        const int64_t slot = SlotOffset(client_id);
        if (call.length < 0 || call.length > kSlotSize ||
            !RegionInside(slot, call.length, client_state.segment_size) ||
            slot >= client_state.segment_size) {
            return false;
        }
        record.length = call.length;
        record.offset = static_cast<int32_t>(slot);
    }

    // The send and the receive are cancellation points; a cancel acted on
    // there, or asynchronously anywhere under the lock, would leave the lock
    // held for good and the reply in the queue. Restoring the type while
    // cancellation is still disabled, then the state, lets a cancel that
    // came meanwhile act only once the lock is free.
    int cancel_state = PTHREAD_CANCEL_ENABLE;
    int cancel_type = PTHREAD_CANCEL_DEFERRED;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
    pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, &cancel_type);
    bool replied = false;
    ExchangeUnderLock(lock, call, &record, reply_length, &replied);
    pthread_setcanceltype(cancel_type, nullptr);
    pthread_setcancelstate(cancel_state, nullptr);
    return replied;
}

}  // namespace settings_client
