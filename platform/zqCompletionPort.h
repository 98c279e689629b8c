// An I/O completion port on epoll.
//
// One epoll set per port. Sockets are attached with a completion key and
// stay blocking; a read or write posted on an attached socket is performed
// by a worker thread that waits in zqPortGet (recv or sendmsg with
// MSG_DONTWAIT | MSG_NOSIGNAL) when the socket is ready, and comes back from
// zqPortGet as a completion (operation record, error, bytes, key). Posted
// packets (zqPortPost) and completions found while posting go through a FIFO
// woken by an eventfd in the set, so nothing completes on the posting thread.
//
// A socket is armed EPOLLONESHOT (one readiness goes to one worker) and armed
// again under its slot's lock with the directions still posted, so a read and
// a write of one socket may complete on two workers at once. A stream write
// completes once, with the whole count, sending in batches of ZQ_IOV_MAX.
// Detaching a socket takes it out of the set and completes each operation
// still posted with 995 before any packet posted later. The port never
// closes the descriptors it serves.
//
// Windows codes kept: 995 cancelled, 997 pending, 258 time-out of the wait,
// 735 port closed while waiting; socket failures carry the Winsock codes of
// platform/zqWinsockErrors.h. Any thread may call any function; zqPortDestroy
// only once no thread waits in or posts to the port.
#ifndef KVR_PLATFORM_ZQCOMPLETIONPORT_H
#define KVR_PLATFORM_ZQCOMPLETIONPORT_H

#include <cstddef>
#include <cstdint>

#include <sys/socket.h>

#include "platform/zqIoVec.h"

const uint32_t ZQ_ERROR_OPERATION_ABORTED = 995;
const uint32_t ZQ_ERROR_IO_PENDING = 997;
const uint32_t ZQ_WAIT_TIMEOUT = 258;
const uint32_t ZQ_ERROR_ABANDONED_WAIT_0 = 735;

struct zqCompletionPort;

// One completion as zqPortGet hands it out.
struct zqCompletion {
    void* record; // the operation record given when posting (null for a failed wait)
    uintptr_t key;
    uint32_t error; // 0 for success
    uint32_t bytes;
};

// Null when the epoll set or its eventfd cannot be made (the Winsock-style
// error text comes from the caller's errno reader).
zqCompletionPort* zqPortCreate();
// Wakes every waiter, which then gets 735; later posts fail.
void zqPortClose(zqCompletionPort* port);
void zqPortDestroy(zqCompletionPort* port);

// Puts fd in the set with key; returns the attachment's generation (never
// 0), which later calls name; 0 on failure.
uint32_t zqPortAttach(zqCompletionPort* port, int fd, uintptr_t key);
// Takes fd out of the set and completes its posted operations with 995.
// Does nothing for a stale generation.
void zqPortDetach(zqCompletionPort* port, int fd, uint32_t gen);

// Posts a read into data (length bytes); for datagrams from and fromLength
// receive the source (fromLength in: the room of from). 0 when posted, else
// the Winsock code (10038 for a socket no longer attached).
uint32_t zqPortPostRead(zqCompletionPort* port, int fd, uint32_t gen, void* record, void* data, size_t length,
                        sockaddr* from, int* fromLength);
// Posts a write of count descriptors (they stay valid until completion);
// stream: every byte, one completion with the whole count; otherwise one
// datagram to to (null: the connected peer). 0 or a Winsock code.
uint32_t zqPortPostWrite(zqCompletionPort* port, int fd, uint32_t gen, void* record, const ZQWSABUF* entries,
                         size_t count, bool stream, const sockaddr* to, int toLength);

// PostQueuedCompletionStatus: false once the port is closed.
bool zqPortPost(zqCompletionPort* port, uint32_t bytes, uintptr_t key, void* record);
// A timerfd in the set: every periodMs a packet (key, record, 0 bytes).
bool zqPortStartTimer(zqCompletionPort* port, unsigned periodMs, uintptr_t key, void* record);

// GetQueuedCompletionStatus: waits at most timeoutMs (-1 without limit).
// True for a successful completion or packet; false with record set for a
// failed operation, with record null for a failed wait (258 time-out, 735
// closed port).
bool zqPortGet(zqCompletionPort* port, zqCompletion& out, int timeoutMs);

#endif
