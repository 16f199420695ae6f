// The stand-in settings server's serving thread: takes requests of type 1
// off the queue, records them with their outgoing payload, and answers each
// as the reply store and the test's plans say.
//
// Stop() wakes a thread blocked in msgrcv by sending it a stop message: a
// type-1 message of 16 text bytes (no client request has that size) carrying
// a marker and this server's token, so a stale stop message left in a queue
// by an earlier server is recognised and ignored.
#include "stand_in_server.h"

#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace stand_in {
namespace {

// Requests and stop messages both use type 1, and msgrcv asks for type 1 only, so replies
// addressed to clients (type = source) stay in the shared queue for them to take.
constexpr long kRequestType = 1;
// Five int32 fields of four bytes each: command, source, reserved, length, offset. A well-formed
// reply uses the same size.
constexpr int kRequestTextSize = 20;
// Client slots are 12288 bytes apart: source 2 gets offset 0 and source 5 gets 36864. The default
// 110592-byte segment holds nine slots, for sources 2 to 10.
constexpr int64_t kSlotSize = 12288;
constexpr char kStopMarker[8] = {'s', 't', 'a', 'n', 'd', '-', 'i', 'n'};

struct StopMessage {
    long mtype;
    char marker[8];
    uint64_t token;
};
// This is 16 bytes, while requests have 20. A stop message is recognised by this size together
// with the marker.
constexpr size_t kStopTextSize = sizeof(kStopMarker) + sizeof(uint64_t);

// Room for any message a test may send; longer ones are cut (MSG_NOERROR).
struct IncomingMessage {
    long mtype;
    unsigned char text[8192];
};

// The text holds 24 bytes. A normal reply sends only the first 20, so `spare` goes out only with
// Fault::kOversizedReply.
struct ReplyMessage {
    long mtype;
    int32_t fields[6];  // command, source, reserved, length, offset, spare
};

// The pid in the high 32 bits keeps tokens of different processes apart. The per-process counter,
// multiplied by a fixed odd constant, keeps successive servers in one process apart.
uint64_t NewToken() {
    static std::atomic<uint64_t> counter{0};
    return (static_cast<uint64_t>(getpid()) << 32) ^ (++counter * 0x9E3779B97F4A7C15ull);
}

// Written as `count <= size - offset` so that `offset + count` is never computed and cannot
// overflow. For example, offset 100, count 20 and size 110 give false, while offset 110 with count
// 0 gives true.
bool RegionInside(int64_t offset, int64_t count, int64_t size) {
    return offset >= 0 && count >= 0 && offset <= size && count <= size - offset;
}

// Field `index` lies at bytes 4*index to 4*index+3. A field beyond the received size reads as 0,
// so a 12-byte message gets length 0 and offset 0.
int32_t ReadField(const IncomingMessage& message, ssize_t size, int index) {
    int32_t value = 0;
    if (size >= (index + 1) * 4) std::memcpy(&value, message.text + index * 4, sizeof value);
    return value;
}

}  // namespace

// Stop joins the thread, which uses this object, before any member is destroyed.
StandInServer::~StandInServer() { Stop(); }

// A thread that is still joinable means the server is running, and it is not started a second
// time.
bool StandInServer::Start(int key, int32_t segment_size) {
    if (thread_.joinable() || segment_size <= 0) return false;
    int queue = msgget(key, IPC_CREAT | 0666);
    if (queue < 0) return false;
    int segment = shmget(key, static_cast<size_t>(segment_size), IPC_CREAT | 0660);
    // Asking for a size larger than an existing segment fails, so the segment is opened again at
    // whatever size it already has.
    if (segment < 0) segment = shmget(key, 0, 0);  // a smaller one already there
    if (segment < 0) return false;
    shmid_ds status{};
    // The real size comes from IPC_STAT, and every bounds check uses it rather than
    // `segment_size`.
    if (shmctl(segment, IPC_STAT, &status) != 0) return false;

    queue_id_ = queue;
    segment_id_ = segment;
    segment_size_ = static_cast<int64_t>(status.shm_segsz);
    // Each start gets a new token, so a stop message left over from an earlier run does not end
    // this thread.
    stop_token_ = NewToken();
    {
        std::lock_guard<std::mutex> guard(mutex_);
        stopping_ = false;
    }
    // This is set before the thread exists so that an early Stop still tries to send. It is
    // cleared whenever Serve returns, including when the queue is removed, which ends Stop's send
    // loop.
    serving_ = true;
    thread_ = std::thread([this] {
        Serve();
        serving_ = false;
    });
    return true;
}

void StandInServer::Stop() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Setting `stopping_` and notifying wakes a thread waiting in Delay; the stop message
        // afterwards wakes one blocked in msgrcv.
        stopping_ = true;
    }
    changed_.notify_all();
    // Wake a receive in progress. When the queue is gone the thread has
    // already left its loop (or will, on its next receive). A full queue is
    // retried for as long as the thread still serves.
    StopMessage stop{kRequestType, {}, stop_token_};
    std::memcpy(stop.marker, kStopMarker, sizeof kStopMarker);
    while (serving_.load()) {
        if (msgsnd(queue_id_, &stop, kStopTextSize, IPC_NOWAIT) == 0) break;
        if (errno == EINTR) continue;
        // Any other error, such as a removed queue, means the receive fails as well, so sending
        // again is pointless.
        if (errno != EAGAIN) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    thread_.join();
}

void StandInServer::SetReply(int32_t command, std::vector<uint8_t> bytes) {
    std::lock_guard<std::mutex> guard(mutex_);
    replies_[command] = std::move(bytes);
}

void StandInServer::PushPlan(ReplyPlan plan) {
    std::lock_guard<std::mutex> guard(mutex_);
    plans_.push_back(std::move(plan));
}

void StandInServer::SetDefaultPlan(ReplyPlan plan) {
    std::lock_guard<std::mutex> guard(mutex_);
    default_plan_ = std::move(plan);
}

void StandInServer::Release() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Releases are counted, so a Release made before the held reply arrives is kept and used
        // by it.
        ++releases_;
    }
    changed_.notify_all();
}

void StandInServer::SetObserver(std::function<void(const RecordedRequest&)> observer) {
    std::lock_guard<std::mutex> guard(mutex_);
    observer_ = std::move(observer);
}

std::vector<RecordedRequest> StandInServer::Requests() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return requests_;
}

bool StandInServer::WaitForRequests(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> guard(mutex_);
    // The predicate is checked under the mutex; the call returns false if the timeout passes
    // first.
    return changed_.wait_for(guard, timeout, [&] { return requests_.size() >= count; });
}

size_t StandInServer::Handled() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return handled_;
}

bool StandInServer::WaitForHandled(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> guard(mutex_);
    return changed_.wait_for(guard, timeout, [&] { return handled_ >= count; });
}

bool StandInServer::WriteSegment(int64_t offset, const void* bytes, size_t count) {
    if (!RegionInside(offset, static_cast<int64_t>(count), segment_size_)) return false;
    // The segment is attached for each call and detached afterwards, so the server holds no
    // mapping between calls.
    void* base = shmat(segment_id_, nullptr, 0);
    if (base == reinterpret_cast<void*>(-1)) return false;
    if (count > 0) std::memcpy(static_cast<char*>(base) + offset, bytes, count);
    shmdt(base);
    return true;
}

bool StandInServer::ReadSegment(int64_t offset, void* bytes, size_t count) const {
    if (!RegionInside(offset, static_cast<int64_t>(count), segment_size_)) return false;
    void* base = shmat(segment_id_, nullptr, SHM_RDONLY);
    if (base == reinterpret_cast<void*>(-1)) return false;
    if (count > 0) std::memcpy(bytes, static_cast<const char*>(base) + offset, count);
    shmdt(base);
    return true;
}

void StandInServer::Serve() {
    IncomingMessage message;
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            // `stopping_` is checked before each receive, so a Stop that arrives during Answer
            // ends the loop without another receive.
            if (stopping_) return;
        }
        ssize_t size = msgrcv(queue_id_, &message, sizeof message.text, kRequestType, MSG_NOERROR);
        if (size < 0) {
            if (errno == EINTR) continue;
            return;  // the queue was removed
        }
        if (static_cast<size_t>(size) == kStopTextSize &&
            std::memcmp(message.text, kStopMarker, sizeof kStopMarker) == 0) {
            uint64_t token = 0;
            std::memcpy(&token, message.text + sizeof kStopMarker, sizeof token);
            if (token == stop_token_) return;
            continue;  // left behind by an earlier server
        }

        RecordedRequest request;
        request.mtype = message.mtype;
        request.command = ReadField(message, size, 0);
        request.source = ReadField(message, size, 1);
        request.reserved = ReadField(message, size, 2);
        request.length = ReadField(message, size, 3);
        request.offset = ReadField(message, size, 4);
        // The actual size is recorded, so tests can see truncated or short requests.
        request.text_size = static_cast<int>(size);
        // The outgoing payload must be read before the reply: once the client
        // has its reply it may overwrite its slot.
        if (request.length > 0 && RegionInside(request.offset, request.length, segment_size_)) {
            request.payload.resize(static_cast<size_t>(request.length));
            ReadSegment(request.offset, request.payload.data(), request.payload.size());
        }

        // A pushed plan is used first, then a copy of the default plan. Without either, a
        // default-constructed plan (Fault::kNone) applies.
        ReplyPlan plan;
        std::function<void(const RecordedRequest&)> observer;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (!plans_.empty()) {
                plan = std::move(plans_.front());
                plans_.erase(plans_.begin());
            } else if (default_plan_) {
                plan = *default_plan_;
            }
            requests_.push_back(request);
            observer = observer_;
        }
        changed_.notify_all();
        // The observer is called after the lock is released, so it may call the server's locking
        // methods without deadlocking on the non-recursive mutex.
        if (observer) observer(request);

        Answer(request, plan);
        {
            std::lock_guard<std::mutex> guard(mutex_);
            // The count rises only after Answer returns, including for unanswered faults and
            // stopped delays.
            ++handled_;
        }
        changed_.notify_all();
    }
}

bool StandInServer::Delay(std::chrono::milliseconds delay, bool hold) {
    std::unique_lock<std::mutex> guard(mutex_);
    if (delay.count() > 0) {
        // The wait ends early if Stop comes, so a long delay does not hold up Stop.
        changed_.wait_for(guard, delay, [&] { return stopping_; });
    }
    if (hold) {
        changed_.wait(guard, [&] { return stopping_ || releases_ > 0; });
        // A hold consumes one release; on stop, the count is left alone.
        if (!stopping_) --releases_;
    }
    return !stopping_;
}

void StandInServer::Answer(const RecordedRequest& request, const ReplyPlan& plan) {
    if ((plan.delay.count() > 0 || plan.hold) && !Delay(plan.delay, plan.hold)) return;
    if (plan.fault == Fault::kNoReply) return;
    if (plan.fault == Fault::kRemoveQueue) {
        // After this, the thread's next msgrcv fails and Serve returns.
        msgctl(queue_id_, IPC_RMID, nullptr);
        return;
    }

    int32_t length = request.length;
    int32_t offset = request.offset;
    // A payload in the plan takes precedence over the reply store.
    std::optional<std::vector<uint8_t>> bytes = plan.payload;
    if (!bytes) {
        std::lock_guard<std::mutex> guard(mutex_);
        auto found = replies_.find(request.command);
        if (found != replies_.end()) bytes = found->second;
    }
    if (bytes) {
        int64_t at =
            plan.payload_at.value_or((static_cast<int64_t>(request.source) - 2) * kSlotSize);
        if (!plan.payload_at &&
            !RegionInside(at, static_cast<int64_t>(bytes->size()), segment_size_)) {
            at = 0;
        }
        WriteSegment(at, bytes->data(), bytes->size());
        length = static_cast<int32_t>(bytes->size());
        offset = static_cast<int32_t>(at);
    }
    // Explicit plan values override what was derived above, even after bytes have been placed.
    if (plan.length) length = *plan.length;
    if (plan.offset) offset = *plan.offset;

    long type = plan.fault == Fault::kWrongType ? plan.wrong_type : request.source;
    // For Fault::kWrongType, a `wrong_type` of 0 or below also suppresses the reply.
    if (type <= 0) return;  // a notification: nobody waits for a reply

    ReplyMessage reply{type, {request.command, request.source, 0, length, offset, 0}};
    size_t text_size = kRequestTextSize;
    if (plan.fault == Fault::kOversizedReply) text_size = 24;
    if (plan.fault == Fault::kShortReply) text_size = 12;
    const int copies = plan.fault == Fault::kDuplicateReply ? 2 : 1;
    for (int sent = 0; sent < copies; ++sent) {
        // The send blocks while the queue is full and is retried only on EINTR; any other error
        // drops that copy.
        while (msgsnd(queue_id_, &reply, text_size, 0) != 0 && errno == EINTR) {
        }
    }
}

}  // namespace stand_in
