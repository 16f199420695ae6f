/**
 * @file settings_client.h
 * @brief Public interface of the settings client: the library through which
 * device programs talk to the camera's settings server over one System V
 * message queue and one shared-memory segment under #SETTINGS_KEY.
 *
 * Compilable as C99 and as C++; every symbol has C linkage. All operations
 * report failure through a negative result (as a rule -1), never exit the
 * process and never write a caller's output on failure unless said below.
 *
 * A process is one client: it calls SettingsClientInit() once with its
 * client id, then makes requests (SettingsControl() and the operations
 * below), and may end with SettingsClientExit(). A request sends one message
 * to the settings server and waits, without a time limit, for the reply of
 * message type equal to the client id; its outgoing payload travels through
 * the client's payload slot of #SETTINGS_PAYLOAD_MAX bytes in the segment.
 *
 * Waiting: a request's send waits while the queue is full, and its receive
 * until the reply comes. Any process that may write the queue (it is 0666)
 * can keep it full; only the reply or the removal of the queue ends a
 * request.
 *
 * Stray replies: nothing in a reply names the request it answers (a
 * request reads only its length and offset), so no client can tell a late
 * reply from the one it waits for. Before each send, a request removes
 * without waiting every message of the client's type already queued (under
 * the client lock none of them can answer it): a reply the server sent
 * twice, or one meant for a killed predecessor with the same client id, is
 * harmless when it is queued before the next request. A stray reply that
 * arrives while a request waits is taken as that request's answer. When
 * requests then follow back to back, each may get the previous request's
 * answer, which arrives after the next request was sent, until a request
 * is made while no answer is on its way (after a pause longer than the
 * server takes to answer). A program that restarts can pause that long
 * before its first requests; give every process an id of its own (below).
 *
 * One id per process: two processes with the same client id (a child that
 * keeps its parent's id, a program started twice with a fixed id) share
 * one reply type and one payload slot. Each request drops the replies of
 * its id already queued, so it may drop the other process's answer, and
 * that process's request then waits for ever.
 *
 * Names: the IPC layer's names (CreateSem(), SemWait(), SemRelease(),
 * DestroySem(), Msg_Init(), Msg_Kill(), Msg_Send(), Msg_Recv(),
 * Msg_SendRecv(), ShareMemInit(), ShareMemGet(), ShareMemWrite(),
 * ShareMemRead()) and the lines written to standard error are the settings
 * server protocol's own; they stay as they are for the programs that
 * already call them and read those lines. The shared library's calls to its
 * own functions stay inside it: a program that defines a function of the
 * same name (its own Msg_Init(), say) never replaces the library's. Its
 * functions carry the symbol version SETTINGS_CLIENT_1.0.
 *
 * Threads: the requests (SettingsControl(), the shared entries, the
 * auxiliary requests), SettingsNotify() and the queue, segment and lock
 * primitives may run from several threads at once; the requests of one
 * process are serialised by the client lock. SettingsClientInit(),
 * SettingsClientExit(), ShareMemInit(), SettingsSetClientId() and
 * SettingsSetQueueId() change the client state that requests read without a
 * lock: they must not run while a request runs. A request runs with thread
 * cancellation disabled and its type deferred, and restores state and type
 * when it returns: a pthread_cancel() that arrives while it runs takes
 * effect after it has returned, also for a thread that uses
 * PTHREAD_CANCEL_ASYNCHRONOUS. Only a cancel sent to such a thread just
 * before a request began may, with some C libraries, end the thread in the
 * request's send or receive: the client lock is released all the same, and
 * a reply left behind is dropped by the next request. A signal handler that
 * interrupts a request does not fail it: the request waits on for its own
 * reply. Leaving a request by siglongjmp() from a signal handler is not
 * allowed: the client lock stays held, and every later request of the
 * process waits for ever.
 *
 * fork: the child gets an unlocked client lock, also when another thread of
 * the parent was inside a request, and keeps the rest of the client: a
 * program that initialises and then forks to go into the background keeps
 * working. The child also keeps the parent's client id. While the parent
 * still makes requests, the child must call SettingsClientInit() with an id
 * of its own before its own requests: replies are told apart by id alone
 * (see "One id per process").
 *
 * No operation is async-signal-safe: none may be called from a signal
 * handler.
 */
#ifndef SETTINGS_CLIENT_SETTINGS_CLIENT_H
#define SETTINGS_CLIENT_SETTINGS_CLIENT_H

#include <pthread.h>
#include <stdint.h>

/* SETTINGS_CLIENT_VERSION_MAJOR, _MINOR and _PATCH: the library's version. */
#include "settings_client/version.h"

#ifdef __cplusplus
extern "C" {
#endif

/** System V IPC key of both the settings queue and the shared segment. */
#define SETTINGS_KEY 0x36F9

/**
 * Size in bytes of a client's payload slot: the largest outgoing payload, and
 * the largest reply payload that SettingsExchange(), SettingsIndexedExchange()
 * and the fields of the Exchange and ExchangeChecked shapes copy back. A
 * longer reply is malformed: nothing is copied and the request returns -1.
 */
#define SETTINGS_PAYLOAD_MAX 12288

/**
 * The message on the settings queue: the platform's message-type word, then
 * a text of exactly 20 bytes (five 32-bit integers); 24 bytes on the device.
 */
typedef struct SettingsRequest {
    long mtype;       /**< 1 for a request; the client id for its reply. */
    int32_t command;  /**< The request's command code. */
    int32_t source;   /**< The requesting client's id. */
    int32_t reserved; /**< Always 0. */
    int32_t length;   /**< Outgoing payload length; in a reply the server's result. */
    int32_t offset;   /**< Outgoing payload offset; in a reply where its payload lies. */
} SettingsRequest;

/** The 136-byte record carried by SettingsRecordExchange(). */
typedef struct SettingsRecord {
    int32_t kind;      /**< The caller's kind; the answer's kind is dropped. */
    int32_t length;    /**< Meaningful bytes of data, 0 to 128. */
    uint8_t data[128]; /**< Request data, and the answer's data on return. */
} SettingsRecord;

/**
 * Makes this process client @p client_id (1 to 13): opens or creates the
 * segment (110,592 bytes, 0660) and the queue (0666) under #SETTINGS_KEY and
 * creates the client lock when none exists. The process must be allowed to
 * read and write both. Once it has the queue, it removes without waiting
 * every message of type @p client_id already queued (for ids 2 to 13):
 * replies meant for an earlier process with this id, one killed while it
 * waited. A reply that a server sends to that earlier process after this
 * call is taken by the request that is waiting when it arrives, and may put
 * the requests that follow back to back one answer behind (see "Stray
 * replies" above): give a restarted client's server time to finish, or use
 * another id.
 *
 * Id 1 is accepted but can make no request: its replies would share the
 * requests' message type, and requests refuse it. Ids 11 to 13 are accepted,
 * but their payload slots lie past the end of the standard 110,592-byte
 * segment: with it they can make no request that sends a payload.
 *
 * The client uses the segment found here. A settings server that removes
 * and re-creates the segment while the old one is still attached somewhere
 * leaves the client using the old one until it initialises again.
 *
 * Writes "queue id:N" (after "Creat queue id:N" when it created the queue)
 * to standard error.
 *
 * Runs with thread cancellation disabled, restoring the caller's state when
 * it returns (a pending cancel then takes effect at the caller's next
 * cancellation point), and the client becomes ready only once every step
 * has succeeded: until then, and after a failure, requests return -1.
 * @return 0 when ready for requests; -1 after writing "Error:Invalid
 * Parameter", "Error:Share Memory init fail" (also when the process may not
 * read and write the segment), "Error:No more memory to create semaphore" or
 * "Error:Msg_Init fail" (also when it may not read and write the queue; this
 * failure destroys the lock), with the client id set to 1. Must not run
 * while a request runs.
 */
int32_t SettingsClientInit(uint32_t client_id);

/**
 * Ends the client: sets the client id to 1 and destroys the client lock,
 * waiting for a request that holds it; without a lock writes "Error:
 * DestroySem: Invalid Semaphore handler". Queue and segment stay. Requests
 * made afterwards return -1 until SettingsClientInit() succeeds again.
 * @return 0, always. Must not run while a request runs or starts.
 */
int32_t SettingsClientExit(void);

/**
 * Opens the segment under @p key, or creates one of 110,592 bytes (0660);
 * a smaller segment already under the key is used as it is. Records its id
 * and size as the process's segment, used by every request and copy.
 * @return the segment id, or -1 when there is none to be had (recorded too).
 * Must not run while a request runs.
 */
int32_t ShareMemInit(int32_t key);

/**
 * As ShareMemInit(), without recording anything.
 * @return the segment id, or -1.
 */
int32_t ShareMemGet(int32_t key);

/**
 * Copies @p length bytes of @p source (which holds them) into the process's
 * segment at @p offset, attaching and detaching the segment around the copy.
 * @return 0; -1 with nothing copied when the region is not inside the
 * segment, @p length is negative, no segment is known or the attach fails;
 * -1 also when the detach fails.
 */
int32_t ShareMemWrite(int32_t offset, const void *source, int32_t length);

/**
 * Copies @p length bytes of the process's segment at @p offset into
 * @p destination, which needs room for @p length bytes.
 * @return as ShareMemWrite(); on -1 @p destination is untouched, except
 * after a failed detach.
 */
int32_t ShareMemRead(int32_t offset, void *destination, int32_t length);

/**
 * Opens the queue under @p key, or creates it (0666) and writes "Creat queue
 * id:N"; then writes "queue id:N" with the result.
 * @return the queue id, or a negative value when it can be neither opened
 * nor created.
 */
int32_t Msg_Init(int32_t key);

/**
 * Removes queue @p queue_id and writes "Kill queue id:N".
 * @return 0, also when the removal fails.
 */
int32_t Msg_Kill(int32_t queue_id);

/**
 * Sends @p record (type word, then text) on queue @p queue_id with
 * @p record_size less sizeof(long) text bytes, waiting while the queue is
 * full; a signal ends the wait.
 * @return 0, or -1 (also for a null record or one smaller than the type word).
 */
int32_t Msg_Send(int32_t queue_id, void *record, int32_t record_size);

/**
 * Receives into @p record (room for @p record_size bytes) the first message
 * of @p type on queue @p queue_id, waiting for it; a signal ends the wait. A
 * message of more than @p record_size less sizeof(long) text bytes fails the
 * receive and stays queued.
 * @return the number of text bytes received, or -1.
 */
int32_t Msg_Recv(int32_t queue_id, long type, void *record, int32_t record_size);

/**
 * Msg_Send(), then, when it succeeded, Msg_Recv() into the same record.
 * @return the send's negative result, or the receive's result.
 */
int32_t Msg_SendRecv(int32_t queue_id, long type, void *record, int32_t record_size);

/**
 * Creates a process-private mutex on the heap.
 * @return its handle; NULL after writing "Error: Not enough memory!!" or
 * "Error: Sem_Creat init faill!!".
 */
pthread_mutex_t *CreateSem(void);

/**
 * Locks @p lock.
 * @return 0, an error number from the mutex, or -1 after writing "Error:
 * SemWait: Invalid Semaphore handler" for NULL.
 */
int32_t SemWait(pthread_mutex_t *lock);

/**
 * Unlocks @p lock.
 * @return 0, an error number from the mutex, or -1 after writing "Error:
 * SemRelease: Invalid Semaphore handler" for NULL.
 */
int32_t SemRelease(pthread_mutex_t *lock);

/**
 * Waits until @p lock is free, then destroys and frees it ("Error: Sem_kill
 * faill!!" when the mutex refuses destruction; it is freed all the same).
 * @return 0; -1 after writing "Error: DestroySem: Invalid Semaphore
 * handler" for NULL.
 */
int32_t DestroySem(pthread_mutex_t *lock);

/**
 * Performs the request of settings field @p field_id (0x0000-0x0041,
 * 0x1000-0x1162, 0x2000-0x20A1) with the caller's @p data and @p length L:
 * the field's command, and by the field's shape either no payload (the read
 * shapes) or the L bytes of @p data (0 to #SETTINGS_PAYLOAD_MAX) through the
 * client's slot. With the reply's length R the shapes copy into @p data and
 * return: ReadExact L bytes when R = L, 0 or -1; ReadClamped min(L, R),
 * min(L, R); ReadClampedZero the same, 0; ReadExactKeepLength L bytes when
 * R = L, L; Write nothing, R; Exchange R bytes, R; ExchangeClamped min(L, R),
 * R; ExchangeExact L bytes when R = L, 0 or -1; ExchangeChecked R bytes, 0
 * when R = L, else -1.
 *
 * Room: @p data needs L bytes; for the Exchange and ExchangeChecked fields
 * (0x0028-0x0037, 0x003F-0x0041, 0x10FB-0x1100, 0x113A-0x113E, 0x2001,
 * 0x2063, 0x2065, 0x2067) room for the command's answer, at most
 * #SETTINGS_PAYLOAD_MAX bytes.
 * @return the shape's result; -1 for an unknown field id (nothing else
 * happens), and -1 with @p data untouched when the request got no usable
 * reply: client not ready, L outside 0 to #SETTINGS_PAYLOAD_MAX for a
 * payload, slot outside the segment, queue gone, reply not 20 bytes, or a
 * copy outside the segment or longer than the room.
 */
int32_t SettingsControl(uint32_t field_id, void *data, int32_t length);

/**
 * The ReadExactKeepLength request with @p command: sends no payload, copies
 * L = @p length bytes into @p data (room for L bytes) when the reply's length
 * is L.
 * @return L; -1 with @p data untouched when no usable reply came (as for
 * SettingsControl()).
 */
int32_t SettingsRead(void *data, int32_t length, int32_t command);

/**
 * The Write request with @p command: sends the @p length bytes of @p data
 * (0 to #SETTINGS_PAYLOAD_MAX; only read).
 * @return the reply's length; -1 when no usable reply came (as for
 * SettingsControl()).
 */
int32_t SettingsWrite(const void *data, int32_t length, int32_t command);

/**
 * SettingsWrite() with command @p index + 375 (32-bit wrap-around, no range
 * check).
 * @return as SettingsWrite().
 */
int32_t SettingsIndexedWrite(int32_t index, const void *data, int32_t length);

/**
 * The Exchange request with command @p index + 380: sends the @p length
 * bytes of @p data and copies the reply's payload back into @p data, which
 * needs room for the command's answer, at most #SETTINGS_PAYLOAD_MAX bytes.
 * @return the reply's length; -1 with @p data untouched for a reply longer
 * than #SETTINGS_PAYLOAD_MAX or no usable reply (as for SettingsControl()).
 */
int32_t SettingsIndexedExchange(int32_t index, void *data, int32_t length);

/**
 * SettingsWrite() with the command that @p index maps to: 0-6 give 436-442,
 * 7-9 give 490-492, 20-41 give 443-464, 60-81 give 465-486; any other index
 * gives command 0, and the request is still sent.
 * @return as SettingsWrite().
 */
int32_t SettingsMappedWrite(uint32_t index, const void *data, int32_t length);

/**
 * Sends a whole SettingsRecord (136 bytes: @p kind, @p length, the first
 * @p length bytes of @p buffer, the rest zero) with @p command, and copies
 * the answer's data back into @p buffer, which needs room for 128 bytes
 * whatever @p length is. A reply of 0 to 4 bytes leaves the record as sent:
 * @p buffer keeps its bytes and the result is @p length.
 * @return the answer's length (0 to 128); -1 with @p buffer untouched when
 * @p length is outside 0 to 128 or @p buffer is NULL (nothing sent), when the
 * reply's length is negative, 5 to 7 or above 136, when the answer's length
 * is outside 0 to 128, or when no usable reply came.
 */
int32_t SettingsRecordExchange(int32_t command, int32_t kind, void *buffer, int32_t length);

/**
 * The Exchange request with the caller's @p command: sends the @p length
 * bytes of @p data (0 to #SETTINGS_PAYLOAD_MAX) and copies the reply's
 * payload back into @p data, which needs room for the command's answer, at
 * most #SETTINGS_PAYLOAD_MAX bytes.
 * @return the reply's length; -1 with @p data untouched for a reply longer
 * than #SETTINGS_PAYLOAD_MAX or no usable reply (as for SettingsControl()).
 */
int32_t SettingsExchange(void *data, int32_t length, int32_t command);

/**
 * Queues one notification (command 433, source 0, no payload) for the
 * settings server without the lock and without waiting for a reply; it
 * waits only while the queue is full, and a signal ends that wait.
 * @return 0 when queued; -1 when the send fails, and -1 with nothing sent
 * while no queue id is known (no successful SettingsClientInit() and no
 * SettingsSetQueueId()).
 */
int32_t SettingsNotify(void);

/**
 * Replaces the client id used by later requests (no range check; requests
 * refuse ids 0, 1 and above INT32_MAX, and payloads whose slot lies outside
 * the segment). Must not run while a request runs.
 * @return @p id.
 */
uint32_t SettingsSetClientId(uint32_t id);

/**
 * Replaces the queue id used by later requests and notifications; from then
 * on a queue id is known, also when it is 0. Must not run while a request
 * runs.
 * @return @p queue_id.
 */
int32_t SettingsSetQueueId(int32_t queue_id);

/**
 * SettingsWrite() with command 359 (as field 0x1129).
 * @return as SettingsWrite().
 */
int32_t SettingsWrite359(const void *data, int32_t length);

/**
 * SettingsWrite() with command 360 (as field 0x112A).
 * @return as SettingsWrite().
 */
int32_t SettingsWrite360(const void *data, int32_t length);

/**
 * SettingsWrite() with command 361 (as field 0x112B).
 * @return as SettingsWrite().
 */
int32_t SettingsWrite361(const void *data, int32_t length);

/**
 * SettingsWrite() with command 371 (as field 0x1131).
 * @return as SettingsWrite().
 */
int32_t SettingsWrite371(const void *data, int32_t length);

/**
 * SettingsWrite() with command 498, which no field sends.
 * @return as SettingsWrite().
 */
int32_t SettingsWrite498(const void *data, int32_t length);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* SETTINGS_CLIENT_SETTINGS_CLIENT_H */
