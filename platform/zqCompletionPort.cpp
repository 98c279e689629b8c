/*
 * Delivers socket completions, posted packets and timer ticks to the threads that call zqPortGet,
 * using one epoll set per port. Each attached descriptor has a slot holding at most one posted
 * read and one posted write; a post fills the slot and arms the socket, and the worker that gets
 * the readiness performs the I/O. Completions without a worker at hand go through the FIFO, and
 * the eventfd wakes a waiter to fetch them. Events carry the attachment's generation beside the
 * descriptor, so those left over from an earlier attachment are dropped. Lock order is slot lock,
 * then FIFO lock.
 */
#include "platform/zqCompletionPort.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include "platform/zqSocket.h"
#include "platform/zqWinsockErrors.h"

namespace {

// Tags in the high half of an event's data for the port's own descriptors.
const uint32_t kTagWake = 0;
// Attachment generations travel in the same half of the data, so zqPortAttach skips both tag
// values.
const uint32_t kTagTimer = 0xFFFFFFFFu;

// Descriptor 5000 lands in chunk 4, slot 904 (5000 - 4 * 1024).
const int kSlotsPerChunk = 1024;
const int kChunks = 4096; // descriptors below 4 Mi

// One posted read or write, kept in its slot until it completes. The pointers belong to the poster
// and must stay valid until the completion is handed out.
struct Operation {
    // Carried back in the completion; the port does not look inside it.
    void* record = nullptr;
    // Read.
    void* data = nullptr;
    size_t length = 0;
    sockaddr* from = nullptr;
    int* fromLength = nullptr;
    // Write.
    const ZQWSABUF* entries = nullptr;
    size_t count = 0;
    // Together with doneOffset, the position of the next unsent byte: this many whole entries are
    // sent, plus doneOffset bytes of the one after. It survives in the slot, so a later worker
    // resumes where the last one stopped.
    size_t doneEntries = 0;
    size_t doneOffset = 0;
    uint64_t sent = 0;
    bool stream = false;
    const sockaddr* to = nullptr;
    int toLength = 0;
};

// State of one descriptor number, guarded by lock. The read and write members mean something only
// while the matching flag is set.
struct Slot {
    std::mutex lock;
    uint32_t gen = 0; // 0 while detached
    uintptr_t key = 0;
    bool reading = false;
    bool writing = false;
    Operation read;
    Operation write;
};

struct Chunk {
    Slot slots[kSlotsPerChunk];
};

} // namespace

struct zqCompletionPort {
    int epfd = -1;
    int wakefd = -1;
    int timerfd = -1;
    uintptr_t timerKey = 0;
    void* timerRecord = nullptr;
    std::atomic<bool> closed{false};
    // Shared by all descriptors of the port, so a reused descriptor number gets a different
    // generation on its next attachment.
    std::atomic<uint32_t> nextGen{1};
    std::mutex fifoLock;
    std::deque<zqCompletion> fifo;
    // The FIFO's length, read without the lock to skip an empty FIFO; a
    // packet pushed just after the read is found through its wake-up.
    std::atomic<size_t> fifoSize{0};
    std::mutex chunkLock;
    std::atomic<Chunk*> chunks[kChunks] = {};
};

namespace {

// Finds the slot of fd, making its chunk on demand when create is set. Null for a descriptor out
// of range or, without create, one whose chunk was not made yet. Chunks live until zqPortDestroy,
// so the pointer may be used without chunkLock.
Slot* slotFor(zqCompletionPort* port, int fd, bool create)
{
    if (fd < 0 || fd >= kSlotsPerChunk * kChunks)
        return nullptr;
    std::atomic<Chunk*>& cell = port->chunks[fd / kSlotsPerChunk];
    Chunk* chunk = cell.load(std::memory_order_acquire);
    if (chunk == nullptr && create) {
        std::lock_guard<std::mutex> g(port->chunkLock);
        // Looked up again under the lock: another thread may have made the chunk since the first
        // load, and replacing it would lose its slots.
        chunk = cell.load(std::memory_order_acquire);
        if (chunk == nullptr) {
            chunk = new Chunk;
            cell.store(chunk, std::memory_order_release);
        }
    }
    return chunk == nullptr ? nullptr : &chunk->slots[fd % kSlotsPerChunk];
}

void wake(zqCompletionPort* port)
{
    uint64_t one = 1;
    // The counter only carries the edge; a full counter still wakes.
    [[maybe_unused]] ssize_t n = ::write(port->wakefd, &one, sizeof(one));
}

// The packet is queued before the wake-up; the other way round, a woken worker could find the FIFO
// empty and go back to sleep.
void pushCompletion(zqCompletionPort* port, const zqCompletion& c)
{
    {
        std::lock_guard<std::mutex> g(port->fifoLock);
        port->fifo.push_back(c);
        port->fifoSize.store(port->fifo.size());
    }
    wake(port);
}

bool popCompletion(zqCompletionPort* port, zqCompletion& out)
{
    if (port->fifoSize.load() == 0)
        return false;
    bool more;
    {
        std::lock_guard<std::mutex> g(port->fifoLock);
        if (port->fifo.empty())
            return false;
        out = port->fifo.front();
        port->fifo.pop_front();
        port->fifoSize.store(port->fifo.size());
        more = !port->fifo.empty();
    }
    // The edge woke one waiter; pass it on while packets remain.
    if (more)
        wake(port);
    return true;
}

// Call with the slot's lock held. EPOLL_CTL_MOD replaces the whole interest set, so both
// directions still posted are named each time. It also checks readiness anew, so data that arrived
// before the post still raises an event.
void arm(zqCompletionPort* port, int fd, Slot& s)
{
    uint32_t events = EPOLLONESHOT;
    if (s.reading)
        events |= EPOLLIN | EPOLLRDHUP;
    if (s.writing)
        events |= EPOLLOUT;
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = (uint64_t(s.gen) << 32) | uint32_t(fd);
    ::epoll_ctl(port->epfd, EPOLL_CTL_MOD, fd, &ev);
}

// One attempt at the posted read; true when it completed into c.
bool tryRead(int fd, Operation& op, zqCompletion& c, uintptr_t key)
{
    ssize_t n;
    if (op.from != nullptr) {
        // recvfrom wants a socklen_t to write to, so a local one stands between it and the
        // caller's int.
        socklen_t len = op.fromLength == nullptr ? 0 : socklen_t(*op.fromLength);
        n = ::recvfrom(fd, op.data, op.length, MSG_DONTWAIT, op.from, &len);
        if (n >= 0 && op.fromLength != nullptr)
            *op.fromLength = int(len);
    } else {
        n = ::recv(fd, op.data, op.length, MSG_DONTWAIT);
    }
    // Nothing to take yet: the operation stays posted and the caller arms the socket again.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return false;
    c.record = op.record;
    c.key = key;
    // A result of 0, from the peer's orderly close or an empty datagram, is a success with 0
    // bytes.
    c.error = n < 0 ? uint32_t(zqWinsockErrorFromErrno(errno)) : 0;
    c.bytes = n < 0 ? 0 : uint32_t(n);
    return true;
}

// Sends as much of the posted write as the socket takes now. True when the operation is over, by
// success or failure, with c filled; false when the socket is full, with the progress kept in op
// for the next attempt.
bool tryWrite(int fd, Operation& op, zqCompletion& c, uintptr_t key)
{
    ZQWSABUF batch[ZQ_IOV_MAX];
    for (;;) {
        size_t k = 0;
        for (size_t i = op.doneEntries; i < op.count && k < ZQ_IOV_MAX; ++i, ++k) {
            // Works on copies, so trimming the first entry leaves the caller's descriptors
            // unchanged.
            batch[k] = op.entries[i];
            if (i == op.doneEntries) {
                batch[k].iov_base = static_cast<char*>(batch[k].iov_base) + op.doneOffset;
                batch[k].iov_len -= op.doneOffset;
            }
        }
        msghdr msg{};
        msg.msg_iov = batch;
        msg.msg_iovlen = k;
        msg.msg_name = const_cast<sockaddr*>(op.to);
        msg.msg_namelen = op.to == nullptr ? 0 : socklen_t(op.toLength);
        // With no entries left to send, the call is skipped and the write completes with what was
        // sent so far.
        ssize_t n = k == 0 ? 0 : ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                return false;
            c.error = uint32_t(zqWinsockErrorFromErrno(errno));
            // A stream that fails part-way still reports the bytes that went out before the error.
            c.bytes = uint32_t(op.sent);
            break;
        }
        op.sent += uint64_t(n);
        size_t left = size_t(n);
        // Moves the position past the n bytes sent. With entries of 100 and 50 bytes and n = 120,
        // the first is used up, leaving 20; that is less than 50, so doneOffset becomes 20. Empty
        // entries have no room and are stepped over.
        while (op.doneEntries < op.count) {
            size_t room = op.entries[op.doneEntries].iov_len - op.doneOffset;
            if (left < room) {
                op.doneOffset += left;
                break;
            }
            left -= room;
            op.doneOffset = 0;
            ++op.doneEntries;
        }
        // A datagram is done after one sendmsg; a stream goes round again until its entries are
        // used up or the socket is full.
        if (!op.stream || op.doneEntries >= op.count) {
            c.error = 0;
            c.bytes = uint32_t(op.sent);
            break;
        }
    }
    c.record = op.record;
    c.key = key;
    return true;
}

// Under the slot's lock: 0 when an operation of that direction may be posted.
uint32_t checkPost(const Slot& s, uint32_t gen, bool busy)
{
    // The zero test matters: a detached slot has gen 0 and would otherwise match a caller passing
    // 0.
    if (gen == 0 || s.gen != gen)
        return ZQ_WSAENOTSOCK;
    return busy ? uint32_t(ZQ_WSAEINPROGRESS) : 0;
}

// A readiness of one socket; completions beyond the first go to the FIFO.
bool handleSocket(zqCompletionPort* port, uint64_t data, uint32_t events, zqCompletion& out)
{
    int fd = int(uint32_t(data));
    uint32_t gen = uint32_t(data >> 32);
    Slot* s = slotFor(port, fd, false);
    if (s == nullptr)
        return false;
    zqCompletion done[2];
    int n = 0;
    {
        std::lock_guard<std::mutex> g(s->lock);
        // The event may have been fetched before a detach, or before the descriptor number was
        // attached again; its generation then differs.
        if (s->gen != gen)
            return false;
        // An error or hang-up counts for both directions, so that recv or sendmsg picks up the
        // failure and the operation completes instead of staying posted.
        const uint32_t anyEnd = EPOLLERR | EPOLLHUP;
        if (s->reading && (events & (EPOLLIN | EPOLLRDHUP | anyEnd)) && tryRead(fd, s->read, done[n], s->key)) {
            s->reading = false;
            ++n;
        }
        if (s->writing && (events & (EPOLLOUT | anyEnd)) && tryWrite(fd, s->write, done[n], s->key)) {
            s->writing = false;
            ++n;
        }
        // EPOLLONESHOT has disarmed the socket. With nothing posted it stays so until the next
        // post arms it.
        if (s->reading || s->writing)
            arm(port, fd, *s);
    }
    if (n == 0)
        return false;
    out = done[0];
    if (n == 2)
        pushCompletion(port, done[1]);
    return true;
}

} // namespace

zqCompletionPort* zqPortCreate()
{
    auto* port = new zqCompletionPort;
    port->epfd = ::epoll_create1(EPOLL_CLOEXEC);
    // Non-blocking, so a worker whose wake-up was already drained by another does not hang in
    // read.
    port->wakefd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (port->epfd < 0 || port->wakefd < 0) {
        // The close calls in zqPortDestroy may change errno, which the caller reads for the cause.
        int saved = errno;
        zqPortDestroy(port);
        errno = saved;
        return nullptr;
    }
    epoll_event ev{};
    // Edge-triggered, so that a counter not yet read does not keep waking waiters; each write
    // gives a new edge.
    ev.events = EPOLLIN | EPOLLET;
    ev.data.u64 = uint64_t(kTagWake) << 32;
    ::epoll_ctl(port->epfd, EPOLL_CTL_ADD, port->wakefd, &ev);
    return port;
}

void zqPortClose(zqCompletionPort* port)
{
    // Set before the wake-up, so the woken waiter sees it; that waiter then wakes the next one in
    // zqPortGet.
    port->closed.store(true);
    wake(port);
}

// Also takes a half-made port from zqPortCreate, hence the tests for -1. Packets still queued and
// operations still posted are dropped without a completion.
void zqPortDestroy(zqCompletionPort* port)
{
    if (port == nullptr)
        return;
    if (port->timerfd >= 0)
        ::close(port->timerfd);
    if (port->wakefd >= 0)
        ::close(port->wakefd);
    if (port->epfd >= 0)
        ::close(port->epfd);
    for (auto& c : port->chunks)
        delete c.load();
    delete port;
}

uint32_t zqPortAttach(zqCompletionPort* port, int fd, uintptr_t key)
{
    Slot* s = slotFor(port, fd, true);
    if (s == nullptr || port->closed.load())
        return 0;
    std::lock_guard<std::mutex> g(s->lock);
    uint32_t gen;
    do {
        gen = port->nextGen.fetch_add(1);
    } while (gen == kTagWake || gen == kTagTimer);
    epoll_event ev{};
    // No direction is asked for until something is posted.
    ev.events = EPOLLONESHOT;
    ev.data.u64 = (uint64_t(gen) << 32) | uint32_t(fd);
    // The socket may report an error or hang-up at once, before gen is stored; the slot lock, held
    // here, makes handleSocket wait until it is.
    if (::epoll_ctl(port->epfd, EPOLL_CTL_ADD, fd, &ev) < 0)
        return 0;
    s->gen = gen;
    s->key = key;
    s->reading = s->writing = false;
    return gen;
}

// Call it before closing fd, since EPOLL_CTL_DEL needs the open descriptor.
void zqPortDetach(zqCompletionPort* port, int fd, uint32_t gen)
{
    Slot* s = slotFor(port, fd, false);
    if (s == nullptr)
        return;
    std::lock_guard<std::mutex> g(s->lock);
    if (gen == 0 || s->gen != gen)
        return;
    ::epoll_ctl(port->epfd, EPOLL_CTL_DEL, fd, nullptr);
    // From here on, posts naming the old generation get ZQ_WSAENOTSOCK and events already fetched
    // are ignored.
    s->gen = 0;
    // Under the slot lock, so these come before anything posted after the
    // detach returns.
    if (s->reading)
        pushCompletion(port, zqCompletion{s->read.record, s->key, ZQ_ERROR_OPERATION_ABORTED, 0});
    if (s->writing)
        pushCompletion(port, zqCompletion{s->write.record, s->key, ZQ_ERROR_OPERATION_ABORTED, 0});
    s->reading = s->writing = false;
}

uint32_t zqPortPostRead(zqCompletionPort* port, int fd, uint32_t gen, void* record, void* data, size_t length,
                        sockaddr* from, int* fromLength)
{
    Slot* s = slotFor(port, fd, false);
    if (s == nullptr)
        return ZQ_WSAENOTSOCK;
    std::lock_guard<std::mutex> g(s->lock);
    if (uint32_t rc = checkPost(*s, gen, s->reading))
        return rc;
    // Clears what the previous read left in the slot.
    s->read = Operation{};
    s->read.record = record;
    s->read.data = data;
    s->read.length = length;
    s->read.from = from;
    s->read.fromLength = fromLength;
    s->reading = true;
    arm(port, fd, *s);
    return 0;
}

uint32_t zqPortPostWrite(zqCompletionPort* port, int fd, uint32_t gen, void* record, const ZQWSABUF* entries,
                         size_t count, bool stream, const sockaddr* to, int toLength)
{
    Slot* s = slotFor(port, fd, false);
    if (s == nullptr)
        return ZQ_WSAENOTSOCK;
    std::lock_guard<std::mutex> g(s->lock);
    if (uint32_t rc = checkPost(*s, gen, s->writing))
        return rc;
    s->write = Operation{};
    s->write.record = record;
    s->write.entries = entries;
    s->write.count = count;
    s->write.stream = stream;
    s->write.to = to;
    s->write.toLength = toLength;
    // Most writes fit the socket buffer: send at once and let a worker
    // deliver the completion, arming the socket only for what is left.
    zqCompletion c{};
    // True for a failed send too: the error then arrives as a completion, and the post itself
    // still returns 0.
    if (tryWrite(fd, s->write, c, s->key)) {
        pushCompletion(port, c);
        return 0;
    }
    s->writing = true;
    arm(port, fd, *s);
    return 0;
}

bool zqPortPost(zqCompletionPort* port, uint32_t bytes, uintptr_t key, void* record)
{
    if (port->closed.load())
        return false;
    pushCompletion(port, zqCompletion{record, key, 0, bytes});
    return true;
}

bool zqPortStartTimer(zqCompletionPort* port, unsigned periodMs, uintptr_t key, void* record)
{
    // One timer per port. A period of 0 is refused because timerfd_settime would take it as
    // disarming the timer.
    if (port->timerfd >= 0 || periodMs == 0)
        return false;
    int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (fd < 0)
        return false;
    itimerspec period{};
    period.it_interval.tv_sec = periodMs / 1000;
    // 1500 ms becomes 1 s and 500000000 ns.
    period.it_interval.tv_nsec = long(periodMs % 1000) * 1000000L;
    // The first tick comes one full period after the start.
    period.it_value = period.it_interval;
    port->timerKey = key;
    port->timerRecord = record;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLET;
    ev.data.u64 = uint64_t(kTagTimer) << 32;
    if (::timerfd_settime(fd, 0, &period, nullptr) < 0 || ::epoll_ctl(port->epfd, EPOLL_CTL_ADD, fd, &ev) < 0) {
        ::close(fd);
        return false;
    }
    port->timerfd = fd;
    return true;
}

// Each round looks at the FIFO, then at the closed flag, then waits for one event. Events that
// yield no completion start another round.
bool zqPortGet(zqCompletionPort* port, zqCompletion& out, int timeoutMs)
{
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        if (popCompletion(port, out))
            return out.error == 0;
        // Tested after the FIFO, so packets already queued are handed out before waiters get 735.
        if (port->closed.load()) {
            out = zqCompletion{nullptr, 0, ZQ_ERROR_ABANDONED_WAIT_0, 0};
            wake(port);
            return false;
        }
        int wait = timeoutMs;
        if (timeoutMs >= 0) {
            timespec now{};
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            // The nanosecond part may be negative: from 10.9 s to 12.1 s gives 2000 - 800 = 1200
            // ms. Measuring from the start keeps fruitless wake-ups from prolonging the time-out.
            long elapsed = (now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1000000L;
            wait = elapsed >= timeoutMs ? 0 : int(timeoutMs - elapsed);
        }
        epoll_event ev{};
        int n = ::epoll_wait(port->epfd, &ev, 1, wait);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            out = zqCompletion{nullptr, 0, uint32_t(zqWinsockErrorFromErrno(errno)), 0};
            return false;
        }
        if (n == 0) {
            // A last look, for a packet queued since the top of the loop.
            if (popCompletion(port, out))
                return out.error == 0;
            out = zqCompletion{nullptr, 0, ZQ_WAIT_TIMEOUT, 0};
            return false;
        }
        uint32_t tag = uint32_t(ev.data.u64 >> 32);
        if (tag == kTagWake) {
            uint64_t v;
            // Only resets the counter; the packets themselves are fetched at the top of the loop.
            [[maybe_unused]] ssize_t r = ::read(port->wakefd, &v, sizeof(v));
            continue;
        }
        if (tag == kTagTimer) {
            // The read returns the expirations since the last one, so ticks that pile up while
            // workers are busy merge into one packet.
            uint64_t expirations = 0;
            if (::read(port->timerfd, &expirations, sizeof(expirations)) == ssize_t(sizeof(expirations)) &&
                expirations > 0) {
                out = zqCompletion{port->timerRecord, port->timerKey, 0, 0};
                return true;
            }
            continue;
        }
        if (handleSocket(port, ev.data.u64, ev.events, out))
            return out.error == 0;
    }
}
