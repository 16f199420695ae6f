// The client state and the client's initialisation and teardown.
//
// SettingsClientInit checks the id, opens or creates the segment, creates
// the client lock when none exists and opens or creates the queue; every
// failure writes its line, sets the client id to 1 and returns -1. A segment
// or a queue that this process may not both read and write counts as one it
// could not get, since every request would fail on it. Only a queue failure
// undoes an earlier step: it destroys the client lock (also one an earlier
// initialisation created); the segment id, and a negative queue id, stay in
// the state. Once it has the queue, initialisation drops every reply
// already queued for its client id: such a reply was meant for an earlier
// process with the same id (one killed while it waited), and the first
// request would otherwise take it as its own answer.
// SettingsClientExit sets the client id to 1 and destroys the lock; the
// queue and the segment belong to the device and are never removed here.
//
// Initialisation cannot be left half done: it runs with thread cancellation
// disabled (its standard-error lines are cancellation points), and the
// client id that makes requests possible is stored only once every step has
// succeeded. Until then the client id is 1, which requests refuse, so even a
// thread ended inside it leaves a client that refuses requests, never one
// that sends them to a queue id it did not find.
//
// The first initialisation also registers a handler that runs in the child
// of every fork: the child has only the forking thread, so a client lock
// that another thread held at the fork would never be released there. The
// handler gives the child an unlocked lock and keeps the rest of the state.
#include "client/client_state.h"

#include <pthread.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/shm.h>

#include "client/protocol.h"
#include "ipc/diagnostics.h"
#include "ipc/message_queue.h"
#include "settings_client/settings_client.h"

namespace settings_client {

ClientState client_state{};

namespace {

constexpr uint32_t kHighestClientId = 13;
// The id a failed or ended client is left with: requests refuse it.
constexpr uint32_t kNoClient = 1;

// Rights a client needs on the queue and the segment: read and write. Given
// to msgget/shmget without IPC_CREAT, they make the kernel check the
// caller's access to the existing object.
constexpr int kReadWrite = 0600;

// Whether the process may read and write the queue, and the segment, found
// under `key`.
bool MayUseQueue(int32_t key) { return msgget(key, kReadWrite) >= 0; }
bool MayUseSegment(int32_t key) { return shmget(key, 0, kReadWrite) >= 0; }

// In the child of a fork: the lock is process memory, copied as it was, and
// the thread that may have held it does not exist in the child. Re-creating
// it in place leaves it unlocked. The handler runs in the child only, so
// that a fork never waits for a request that may wait without end.
void UnlockClientLockInChild() {
    if (client_state.client_lock != nullptr) pthread_mutex_init(client_state.client_lock, nullptr);
}

// Registered once; retried by a later initialisation if the platform had no
// room for it.
bool fork_handler_registered = false;

void RegisterForkHandler() {
    if (!fork_handler_registered) {
        fork_handler_registered = pthread_atfork(nullptr, nullptr, UnlockClientLockInChild) == 0;
    }
}

// The steps of SettingsClientInit, with the client id at 1 (not ready) until
// they have all succeeded.
int32_t InitialiseClient(uint32_t client_id) {
    client_state.client_id = kNoClient;
    if (client_id - 1u > kHighestClientId - 1u) {
        WriteLine("Error:Invalid Parameter\n");
        return -1;
    }

    if (ShareMemInit(SETTINGS_KEY) < 0 || !MayUseSegment(SETTINGS_KEY)) {
        client_state.segment_id = -1;
        client_state.segment_size = 0;
        WriteLine("Error:Share Memory init fail\n");
        return -1;
    }

    if (client_state.client_lock == nullptr) {
        client_state.client_lock = CreateSem();
        if (client_state.client_lock == nullptr) {
            WriteLine("Error:No more memory to create semaphore\n");
            return -1;
        }
    }

    RegisterForkHandler();

    client_state.queue_id = Msg_Init(SETTINGS_KEY);
    if (client_state.queue_id >= 0 && !MayUseQueue(SETTINGS_KEY)) {
        client_state.queue_id = -1;
    }
    if (client_state.queue_id >= 0) {
        client_state.queue_id_known = true;
        // Client id 1 shares its message type with the requests of every
        // client: its replies are never waited for, and nothing is dropped.
        if (client_id >= kFirstReplyType) {
            DiscardQueuedMessages(client_state.queue_id, static_cast<long>(client_id));
        }
        client_state.client_id = client_id;
        return 0;
    }

    DestroySem(client_state.client_lock);
    client_state.client_lock = nullptr;
    WriteLine("Error:Msg_Init fail\n");
    return -1;
}

}  // namespace
}  // namespace settings_client

extern "C" {

int32_t SettingsClientInit(uint32_t client_id) {
    int cancel_state = PTHREAD_CANCEL_ENABLE;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
    const int32_t result = settings_client::InitialiseClient(client_id);
    pthread_setcancelstate(cancel_state, nullptr);
    return result;
}

int32_t SettingsClientExit(void) {
    using settings_client::client_state;
    pthread_mutex_t* lock = client_state.client_lock;
    client_state.client_id = settings_client::kNoClient;
    DestroySem(lock);
    client_state.client_lock = nullptr;
    return 0;
}

}  // extern "C"
