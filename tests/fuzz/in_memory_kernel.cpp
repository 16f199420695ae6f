// The scripted in-memory System V calls; see in_memory_kernel.h.
#include "in_memory_kernel.h"

#include <sys/msg.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "ipc/kernel_calls.h"

namespace in_memory_kernel {
namespace {

// One run's state, shared by every call below; Begin replaces both, so nothing carries over from
// the previous run.
Script script;
Trace trace;

// Whether `message` is in the queue yet.
bool Arrived(const Message& message) { return !message.arrives_after_send || !trace.sent.empty(); }

// The kernel's choice of message for a receive of `type`, among those that
// have arrived.
std::deque<Message>::iterator FindMessage(long type) {
    // Follows the kernel's choice: type 0 takes the first arrived message, a positive type the
    // first of that type, and a negative type the lowest type not above its magnitude, the
    // earliest among equals because the comparison is strict. For type -5 over types 4, 2, 2 the
    // first 2 is chosen.
    auto& queue = script.queue;
    auto lowest = queue.end();
    for (auto it = queue.begin(); it != queue.end(); ++it) {
        if (!Arrived(*it)) continue;
        if (type == 0 || it->type == type) return it;
        if (type < 0 && it->type <= -type && (lowest == queue.end() || it->type < lowest->type)) {
            lowest = it;
        }
    }
    // Stays end() for a positive type with no match.
    return lowest;
}

}  // namespace

void Begin(Script new_script, long expected_reply_type) {
    script = std::move(new_script);
    trace = Trace{};
    trace.expected_type = expected_reply_type;
}

const Script& CurrentScript() { return script; }
const Trace& CurrentTrace() { return trace; }

}  // namespace in_memory_kernel

namespace settings_client::kernel {

using in_memory_kernel::script;
using in_memory_kernel::trace;

int Send(int queue_id, const void* message, size_t text_size) {
    ++trace.send_calls;
    if (queue_id != script.queue_id) {
        trace.wrong_queue = true;
        errno = EINVAL;
        return -1;
    }
    // A wrong size is only recorded; the send still goes through.
    if (text_size != 20) trace.wrong_text_size = true;
    // Interruptions are used up before a scripted failure: with two interruptions and send_fails,
    // the third call fails with EIDRM.
    if (script.send_interruptions > 0) {
        --script.send_interruptions;
        errno = EINTR;
        return -1;
    }
    if (script.send_fails) {
        errno = EIDRM;
        return -1;
    }
    in_memory_kernel::Message sent;
    // The message is a long type followed by text_size bytes, as msgsnd takes it.
    std::memcpy(&sent.type, message, sizeof sent.type);
    const auto* text = static_cast<const uint8_t*>(message) + sizeof(long);
    sent.text.assign(text, text + text_size);
    trace.sent.push_back(std::move(sent));
    return 0;
}

ssize_t Receive(int queue_id, void* message, size_t text_size, long type, int flags) {
    const bool may_wait = (flags & IPC_NOWAIT) == 0;
    ++(may_wait ? trace.receive_calls : trace.nowait_receives);
    // Checked before the queue id, so even a failing receive is recorded.
    if (type != trace.expected_type) trace.bad_receive_type = true;
    if (queue_id != script.queue_id) {
        trace.wrong_queue = true;
        errno = EINVAL;
        return -1;
    }
    // Only a receive that sleeps can be cut short by a signal.
    if (may_wait && script.receive_interruptions > 0) {
        --script.receive_interruptions;
        errno = EINTR;
        return -1;
    }
    auto found = in_memory_kernel::FindMessage(type);
    if (found == script.queue.end()) {
        // Nothing of this type is there; a waiting receive would wait for
        // ever, which here means the queue went away.
        errno = may_wait ? EIDRM : ENOMSG;
        return -1;
    }
    size_t size = found->text.size();
    // With MSG_NOERROR a 24-byte text read into 20 bytes copies and returns 20.
    if (size > text_size) {
        if ((flags & MSG_NOERROR) == 0) {
            errno = E2BIG;
            return -1;
        }
        size = text_size;
    }
    std::memcpy(message, &found->type, sizeof found->type);
    if (size > 0)
        std::memcpy(static_cast<uint8_t*>(message) + sizeof(long), found->text.data(), size);
    // The message leaves the queue even when truncated.
    script.queue.erase(found);
    return static_cast<ssize_t>(size);
}

int64_t QueuedMessages(int queue_id) {
    if (queue_id != script.queue_id) {
        trace.wrong_queue = true;
        errno = EINVAL;
        return -1;
    }
    int64_t count = 0;
    // Answers scripted to arrive after the send are not counted until a send has happened.
    for (const auto& queued : script.queue) count += in_memory_kernel::Arrived(queued) ? 1 : 0;
    return count;
}

void* Attach(int segment_id) {
    // Every attach counts toward the failure bits, even one of the wrong segment; attach_failures
    // 2 fails only the second. From the 33rd attach on, no attach fails.
    const int index = trace.attaches++;
    if (segment_id != script.segment_id) {
        trace.wrong_segment = true;
        return nullptr;
    }
    if (index < 32 && (script.attach_failures & (1u << index)) != 0) return nullptr;
    // attached_now must be back to 0 after a run; Detach lowers it.
    ++trace.attached_now;
    return script.segment;
}

int Detach(const void* address) {
    if (address != script.segment || trace.attached_now == 0) {
        trace.bad_detach = true;
        return -1;
    }
    --trace.attached_now;
    return 0;
}

}  // namespace settings_client::kernel
