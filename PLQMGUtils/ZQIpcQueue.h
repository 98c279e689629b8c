// ZQIpcQueue: small typed messages between the processes of one machine.
//
// Every process that constructs a queue of one name is a member: it has a
// record in a shared-memory heap (ZQShrMemHeap) with its own message list,
// guarded by its own named lock and woken by its own named event. A sender
// appends a copy of the message to the target's list and sets the target's
// event; each member's one receiver thread takes its messages and hands them
// to onIpcMessage. Members are addressed by pid, by ID (without regard to
// case), by process type or all at once; messages for an ID that no running
// member has wait in a pending list of that ID until a member with it starts.
//
// Kernel objects of queue N: the heap's (N + "_shm_mtx", N + "_shm_mem"),
// the list lock N + "_mtx", and per member pid P the lock N + "_mtx." + P and
// the event N + "_cnd." + P. Locks are always taken in the order list lock,
// a member's lock, heap lock.
//
// A member hands a message to onIpcMessage only when its sender is a
// registered member; the members "KVRMain" and "KVRMaster" take the stop
// and restart messages (types 100 and 103) only from each other. When a
// member stops, its own lock and event names are removed; when it attaches,
// records of processes that are gone are reaped. The shared objects go with
// the last member.
//
// Threads: any thread of a member may send and query. onIpcMessage runs on
// the receiver thread, with no queue lock held, and may itself send. stop
// (and so the destructor) returns only once the receiver has ended; a
// subclass calls stop in its own destructor, before its part of the object
// is gone, and never destroys the queue from onIpcMessage.
#ifndef KVR_PLQMGUTILS_ZQIPCQUEUE_H
#define KVR_PLQMGUTILS_ZQIPCQUEUE_H

#include <atomic>
#include <cstdint>
#include <map>

#include "PLQMGUtils/ZQConditionSignal.h"
#include "PLQMGUtils/ZQException.h"
#include "PLQMGUtils/ZQMBString.h"
#include "PLQMGUtils/ZQProcessCondition.h"
#include "PLQMGUtils/ZQProcessMutex.h"
#include "PLQMGUtils/ZQShrMemHeap.h"
#include "PLQMGUtils/ZQString.h"
#include "PLQMGUtils/ZQThreadOnlyMutex.h"

// The shared records, little-endian, linked by heap offsets (0 = none).
// Heap blocks are only 4-aligned, hence the packing.
struct __attribute__((packed, aligned(4))) tagZQProcessInfo {
    enum tagProcessState { ZQ_PROCESS_RUNNING = 1, ZQ_PROCESS_STOPPING = 2 };

    int32_t state;
    int32_t type;
    int32_t subType;
    int32_t pid;
    uint32_t idOffset;
    uint32_t reserved1;
    int64_t startTime; // seconds since 1970 UTC
    uint32_t queueHead;
    uint32_t queueTail;
    uint32_t userDataOffset;
    uint32_t userDataLength;
    uint32_t next;
    uint32_t reserved2;
};

struct tagIPCMsg {
    int32_t senderPid;
    uint32_t type;
    uint32_t subType;
    uint32_t dataOffset;
    uint32_t length;
    uint32_t next;
};

struct tagZQPendingQ {
    uint32_t idOffset;
    uint32_t head;
    uint32_t tail;
    int32_t count;
    uint32_t next;
};

// The heap's 12-byte root area.
struct tagZQQueueRoot {
    uint32_t processList;
    uint32_t reserved;
    uint32_t pendingList;
};

static_assert(sizeof(tagZQProcessInfo) == 56);
static_assert(sizeof(tagIPCMsg) == 24);
static_assert(sizeof(tagZQPendingQ) == 20);
static_assert(sizeof(tagZQQueueRoot) == 12);

class ZQIpcQException : public ZQException {
public:
    ZQIpcQException(const ZQString& queueName, unsigned code);
    ZQIpcQException(const ZQIpcQException&) = default;
    ZQIpcQException& operator=(const ZQIpcQException&) = default;
    ~ZQIpcQException() override;

    const ZQString& getQueueName() const { return m_queueName; }
    unsigned getCode() const { return m_code; }

private:
    ZQString m_queueName;
    unsigned m_code;
};

// Chooses a record for findTarget. Called under the list lock: it must not
// call back into the queue.
class ZQPrCompare {
public:
    virtual ~ZQPrCompare();
    virtual bool compare(const tagZQProcessInfo* info) = 0;
};

// The senders' cache of the lock and event of each target pid. Internal to
// the queue; guarded by its own mutex, which is held only for the lookup.
class ZQQueueSync {
public:
    struct Target {
        ZQProcessCondition* condition;
        ZQProcessMutex* mutex;
    };

    ZQQueueSync(const ZQString& name, int poolSize);
    ~ZQQueueSync();
    ZQQueueSync(const ZQQueueSync&) = delete;
    ZQQueueSync& operator=(const ZQQueueSync&) = delete;

    // The pair of pid, made on first use. A pair whose names were removed
    // (its member stopped) is made again, so a new process with the same
    // pid is reached.
    Target get(int pid);

private:
    std::map<int, Target> m_targets;
    ZQString m_name;
    ZQThreadOnlyMutex m_mutex;
    int m_poolSize;
};

// Virtual operations in the system's slot order: onIpcMessage, destructor.
class ZQIpcQueue {
public:
    // Registers this process as a member with `id` (not empty), process
    // type and sub-type, and a copy of the user data when given. A queue
    // whose heap cannot hold the record or its ID throws ZQIpcQException
    // (code 0xC000053B); a heap that cannot be mapped ends the process.
    // poolSize has no effect.
    ZQIpcQueue(const ZQString& name, unsigned heapSize, int maxPendingPerId, int processType, const ZQString& id,
               int poolSize, const void* userData, int userDataLength, int subType);

    // Receiver thread: one message, in list order. data is null when
    // length is 0 and valid only during the call.
    virtual void onIpcMessage(int senderPid, unsigned type, unsigned subType, const unsigned char* data,
                              unsigned length) = 0;
    // Stops when not stopped, then frees the pending lists when this was the
    // last member.
    virtual ~ZQIpcQueue();

    ZQIpcQueue(const ZQIpcQueue&) = delete;
    ZQIpcQueue& operator=(const ZQIpcQueue&) = delete;

    // Takes over the messages pending for the own ID, then starts the
    // receiver. False when the receiver could not be started.
    bool start();
    // No further message reaches this member; the receiver ends and is
    // waited for; the record and its waiting messages are freed. True.
    bool stop();

    // To the running member of that pid, at the tail of its list. False
    // when there is none or the heap is full.
    bool post(int pid, unsigned type, unsigned subType, const void* data = nullptr, unsigned length = 0);
    // To the running member with that ID, else into the ID's pending list.
    // False when the heap is full or the pending list is.
    bool post(const ZQString& id, unsigned type, unsigned subType, const void* data = nullptr,
              unsigned length = 0);
    // As post by pid, at the head of the list.
    bool postUrgent(int pid, unsigned type, unsigned subType, const void* data = nullptr, unsigned length = 0);
    // A copy to every running member of the process type (this one too).
    void broadcast(int processType, unsigned type, unsigned subType, const void* data = nullptr,
                   unsigned length = 0);
    // A copy to every running member.
    void broadcastAll(unsigned type, unsigned subType, const void* data = nullptr, unsigned length = 0);

    // About the first record of pid, whatever its state: state (0 none),
    // sub-type (-1 none), ID (empty none).
    int getState(int pid);
    int getSubType(int pid);
    ZQString getID(int pid);
    // Null buffer: the length only. A buffer shorter than the data: false,
    // length 0.
    bool getUserData(int pid, void* buffer, unsigned& length);
    bool setUserData(const void* data, unsigned length);
    void setState(tagZQProcessInfo::tagProcessState state);
    // The pid of the first record the comparator accepts; 0 none.
    int findTarget(ZQPrCompare& compare);
    // Removes the record of pid with its waiting messages; the caller has
    // made sure the process is gone. False when there is none (or it is
    // this member's own record, which only stop removes).
    bool reapProcess(int pid);
    ZQShrMemHeap* getAllocator();

    static int __IPCQueueEntry(void* queue);

    // Called with the name of each member mutex or event just before it is
    // removed; null for none. For tests that watch what the removal holds.
    static void setNameRemovalObserver(void (*observer)(const char* name));

private:
    void init(const void* userData, int userDataLength);
    uint32_t createMsg(unsigned type, unsigned subType, const void* data, unsigned length);
    void disposeMsg(uint32_t msg);
    tagZQProcessInfo* findProcessInfo(int pid);
    void freeProcessInfo(tagZQProcessInfo* info);
    tagZQPendingQ* getPendingQ(const ZQMBString& id, bool create);
    bool addPendingMsg(const ZQMBString& id, uint32_t msg);
    bool removePendingMsgs();
    void run();

    void deliver(tagZQProcessInfo* target, uint32_t msg, bool urgent);
    bool postToPid(int pid, unsigned type, unsigned subType, const void* data, unsigned length, bool urgent);
    void broadcastTo(bool anyType, int processType, unsigned type, unsigned subType, const void* data,
                     unsigned length);
    bool unlinkRecord(tagZQProcessInfo* info);
    void reapDeadMembers();
    void removeMemberNames(int pid);
    void removeDeadMemberNames();
    // After a take-over of a lock from a process that died holding it.
    void lockList();
    void checkLists();
    void checkMessages(tagZQProcessInfo* info);
    bool acceptSender(const tagIPCMsg* msg);

    template <typename T>
    T* at(uint32_t offset) const
    {
        return static_cast<T*>(m_heap.toPtr(offset));
    }

    // Lock order: m_listLock, then m_queueLock (or a target's lock), then
    // the heap's lock.
    ZQShrMemHeap m_heap;
    ZQProcessMutex m_listLock;
    ZQProcessMutex m_queueLock;
    ZQProcessCondition m_condition;
    tagZQQueueRoot* m_root;
    tagZQProcessInfo* m_info; // null after stop
    ZQQueueSync m_sync;
    ZQString m_name;
    ZQMBString m_id;
    int m_pid;
    int m_processType;
    int m_subType;
    std::atomic<bool> m_stop;
    std::atomic<bool> m_running;
    int m_maxPending;

    // The receiver's life, so stop can wait for its end.
    ZQThreadOnlyMutex m_runMutex;
    ZQConditionSignal m_runEnded;
    bool m_receiverActive GUARDED_BY(m_runMutex);
    std::atomic<unsigned long> m_receiverThread;
};

#endif
