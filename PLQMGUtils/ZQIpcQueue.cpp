// The inter-process message queue on the shared-memory heap.
#include "PLQMGUtils/ZQIpcQueue.h"

#include <atomic>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "PLQMGUtils/ZQAssert.h"
#include "PLQMGUtils/ZQThread.h"
#include "platform/zqNamedMutex.h"
#include "platform/zqProcessSpawn.h"
#include "platform/zqSharedMemory.h"

namespace {

const char kSource[] = "PLQMGUtils/ZQIpcQueue";
const unsigned kOutOfMemory = 0xC000053Bu;
const unsigned kRootBytes = sizeof(tagZQQueueRoot);
const unsigned kStopMessage = 100;
const unsigned kRestartMessage = 103;
const long kStopWaitStepMs = 1000;
const int kStopWaitSteps = 60;

ZQString memberName(const ZQString& name, const char16_t* suffix, int pid)
{
    return name + suffix + ZQString::toString(pid);
}

std::atomic<void (*)(const char*)> g_removalObserver{nullptr};

// kind 'm' a member's mutex, 'e' its event.
void removeName(char kind, const char* name)
{
    if (void (*observer)(const char*) = g_removalObserver.load())
        observer(name);
    if (kind == 'm')
        zqRemoveNamedMutex(name);
    else
        zqRemoveNamedEvent(name);
}

ZQMBString textAt(const char* p)
{
    return p != nullptr ? ZQMBString(p) : ZQMBString();
}

bool sameId(const ZQMBString& a, const ZQMBString& b)
{
    return ZQString(a.c_str()).equalsIgnoreCase(ZQString(b.c_str()));
}

} // namespace

ZQIpcQException::ZQIpcQException(const ZQString& queueName, unsigned code) : m_queueName(queueName), m_code(code)
{
}

ZQIpcQException::~ZQIpcQException() = default;

ZQPrCompare::~ZQPrCompare() = default;

ZQQueueSync::ZQQueueSync(const ZQString& name, int poolSize) : m_name(name), m_mutex(false), m_poolSize(poolSize)
{
}

ZQQueueSync::~ZQQueueSync()
{
    for (auto& entry : m_targets) {
        delete entry.second.condition;
        delete entry.second.mutex;
    }
}

ZQQueueSync::Target ZQQueueSync::get(int pid)
{
    ZQMutexLock guard(m_mutex);
    auto it = m_targets.find(pid);
    if (it != m_targets.end()) {
        Target& t = it->second;
        if (t.mutex->isLinked() && t.condition->isLinked())
            return t;
        delete t.condition;
        delete t.mutex;
        m_targets.erase(it);
    }
    Target t;
    t.condition = new ZQProcessCondition(memberName(m_name, u"_cnd.", pid), m_poolSize);
    t.mutex = new ZQProcessMutex(memberName(m_name, u"_mtx.", pid), m_poolSize);
    m_targets[pid] = t;
    return t;
}

ZQIpcQueue::ZQIpcQueue(const ZQString& name, unsigned heapSize, int maxPendingPerId, int processType,
                       const ZQString& id, int poolSize, const void* userData, int userDataLength, int subType)
    : m_heap(name, kRootBytes, heapSize, false), m_listLock(name + u"_mtx"),
      m_queueLock(memberName(name, u"_mtx.", zqGetPID())), m_condition(memberName(name, u"_cnd.", zqGetPID())),
      m_root(nullptr), m_info(nullptr), m_sync(name, poolSize), m_name(name), m_id(id.toMultiByte()),
      m_pid(zqGetPID()), m_processType(processType), m_subType(subType), m_stop(false), m_running(false),
      m_maxPending(maxPendingPerId), m_runMutex(false), m_receiverActive(false), m_receiverThread(0)
{
    if (id.isEmpty())
        DumpAssertMessage(kSource, 48);
    m_listLock.lockMutex();
    try {
        m_heap.init(name, kRootBytes, heapSize);
        m_root = at<tagZQQueueRoot>(m_heap.getContext());
        if (m_listLock.wasAbandoned())
            checkLists();
        reapDeadMembers();
        init(userData, userDataLength);
    } catch (...) {
        m_listLock.unlockMutex();
        removeDeadMemberNames();
        throw;
    }
    m_listLock.unlockMutex();
    // File-system work, so outside the lock every member waits on.
    removeDeadMemberNames();
}

ZQIpcQueue::~ZQIpcQueue()
{
    // Whether a stop was requested says nothing about the record: it is
    // released whenever it is still held.
    if (!m_stop || m_info != nullptr)
        stop();
    lockList();
    if (m_root->processList == 0 && m_root->pendingList != 0) {
        uint32_t q = m_root->pendingList;
        while (q != 0) {
            tagZQPendingQ* pending = at<tagZQPendingQ>(q);
            uint32_t next = pending->next;
            for (uint32_t m = pending->head; m != 0;) {
                uint32_t after = at<tagIPCMsg>(m)->next;
                disposeMsg(m);
                m = after;
            }
            m_heap.free(at<void>(pending->idOffset));
            m_heap.free(pending);
            q = next;
        }
        m_root->pendingList = 0;
    }
    m_listLock.unlockMutex();
}

void ZQIpcQueue::init(const void* userData, int userDataLength)
{
    uint32_t userOffset = 0;
    if (userData != nullptr && userDataLength > 0) {
        void* copy = m_heap.malloc(static_cast<unsigned>(userDataLength));
        if (copy != nullptr) {
            std::memcpy(copy, userData, static_cast<size_t>(userDataLength));
            userOffset = m_heap.toHandle(copy);
        }
    }
    auto* info = static_cast<tagZQProcessInfo*>(m_heap.malloc(sizeof(tagZQProcessInfo)));
    if (info == nullptr) {
        m_heap.free(at<void>(userOffset));
        throw ZQIpcQException(m_name, kOutOfMemory);
    }
    std::memset(static_cast<void*>(info), 0, sizeof *info);
    if (userOffset != 0) {
        info->userDataOffset = userOffset;
        info->userDataLength = static_cast<uint32_t>(userDataLength);
    }
    info->startTime = static_cast<int64_t>(std::time(nullptr));
    info->pid = m_pid;
    const unsigned idBytes = static_cast<unsigned>(m_id.size()) + 1;
    auto* idCopy = static_cast<char*>(m_heap.malloc(idBytes));
    if (idCopy == nullptr) {
        m_heap.free(at<void>(userOffset));
        m_heap.free(info);
        throw ZQIpcQException(m_name, kOutOfMemory);
    }
    std::memcpy(idCopy, m_id.c_str(), idBytes);
    info->idOffset = m_heap.toHandle(idCopy);
    info->type = m_processType;
    info->subType = m_subType;
    info->state = tagZQProcessInfo::ZQ_PROCESS_RUNNING;
    info->next = m_root->processList;
    m_root->processList = m_heap.toHandle(info);
    m_info = info;
}

// On Linux the records of processes that died stay behind (Windows would
// not have them either, as its objects die with their last holder). Under
// the list lock; their mutexes and events go after it
// (removeDeadMemberNames).
void ZQIpcQueue::reapDeadMembers()
{
    uint32_t* link = &m_root->processList;
    while (*link != 0) {
        tagZQProcessInfo* info = at<tagZQProcessInfo>(*link);
        int error = 0;
        if (info->pid != m_pid && zqProcessLiveness(info->pid, &error) == ZQ_PROCESS_GONE) {
            *link = info->next;
            freeProcessInfo(info);
            continue;
        }
        link = &info->next;
    }
}

// The mutexes and events of members that died: those whose records were
// just reaped, and those of members killed while another still held the
// heap, whose records went with the heap when the last one left. Their
// names carry the pid: those of processes that no longer run go; a running
// one (or one that cannot be told) keeps them. Called without the list lock.
void ZQIpcQueue::removeDeadMemberNames()
{
    const std::string queueName = m_name.toMultiByte().c_str();
    const struct {
        char kind;
        const char16_t* suffix;
    } members[] = {{'m', u"_mtx."}, {'e', u"_cnd."}};
    for (const auto& member : members) {
        const std::string lead = queueName + ZQString(member.suffix).toMultiByte().c_str();
        for (const std::string& found : zqShmListNames(member.kind, lead.c_str())) {
            const std::string digits = found.substr(lead.size());
            if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos)
                continue;
            const int pid = std::stoi(digits);
            int error = 0;
            if (pid == m_pid || pid <= 0 || zqProcessLiveness(pid, &error) != ZQ_PROCESS_GONE)
                continue;
            removeName(member.kind, found.c_str());
        }
    }
}

void ZQIpcQueue::removeMemberNames(int pid)
{
    removeName('m', memberName(m_name, u"_mtx.", pid).toMultiByte().c_str());
    removeName('e', memberName(m_name, u"_cnd.", pid).toMultiByte().c_str());
}

void ZQIpcQueue::setNameRemovalObserver(void (*observer)(const char* name))
{
    g_removalObserver.store(observer);
}

bool ZQIpcQueue::start()
{
    removePendingMsgs();
    {
        ZQMutexLock guard(m_runMutex);
        if (m_receiverActive)
            return !m_stop;
        // Set before the thread exists, so a stop that comes at once waits.
        m_receiverActive = true;
    }
    unsigned long thread = zqCreateThread(0, &ZQIpcQueue::__IPCQueueEntry, this, 0);
    if (thread == 0) {
        {
            ZQMutexLock guard(m_runMutex);
            m_receiverActive = false;
        }
        // Nobody would ever take this member's messages: its record goes
        // now, so that posts to it fail instead of piling up.
        DumpAssertMessage(kSource, 210);
        stop();
        return false;
    }
    return !m_stop;
}

bool ZQIpcQueue::stop()
{
    lockList();
    if (m_info != nullptr)
        m_info->state = tagZQProcessInfo::ZQ_PROCESS_STOPPING;
    m_listLock.unlockMutex();

    m_queueLock.lockMutex();
    if (!m_stop) {
        m_stop = true;
        m_condition.signalCondition();
    }
    m_queueLock.unlockMutex();

    // The record and the object must outlive the receiver: wait for its end,
    // however long onIpcMessage takes (reported once after 60 s).
    if (m_receiverThread.load() != zqGetThreadID()) {
        ZQMutexLock guard(m_runMutex);
        int waits = 0;
        while (m_receiverActive) {
            m_runEnded.waitForCondition(m_runMutex, kStopWaitStepMs);
            if (++waits == kStopWaitSteps && m_receiverActive)
                DumpAssertMessage(kSource, 400);
        }
    } else {
        DumpAssertMessage(kSource, 401);
        return true;
    }

    lockList();
    if (m_info != nullptr) {
        unlinkRecord(m_info);
        freeProcessInfo(m_info);
        if (m_root->processList == 0)
            m_heap.remove();
        m_info = nullptr;
    }
    m_listLock.unlockMutex();
    // POSIX names outlive their holders: a stopped member's go now. Senders
    // that still hold them notice and open anew when the pid comes back.
    removeMemberNames(m_pid);
    return true;
}

bool ZQIpcQueue::unlinkRecord(tagZQProcessInfo* info)
{
    uint32_t target = m_heap.toHandle(info);
    for (uint32_t* link = &m_root->processList; *link != 0; link = &at<tagZQProcessInfo>(*link)->next) {
        if (*link == target) {
            *link = info->next;
            return true;
        }
    }
    return false;
}

uint32_t ZQIpcQueue::createMsg(unsigned type, unsigned subType, const void* data, unsigned length)
{
    auto* msg = static_cast<tagIPCMsg*>(m_heap.malloc(sizeof(tagIPCMsg)));
    if (msg == nullptr)
        return 0;
    msg->senderPid = m_pid;
    msg->type = type;
    msg->subType = subType;
    msg->length = length;
    msg->next = 0;
    msg->dataOffset = 0;
    if (length > 0) {
        void* payload = m_heap.malloc(length);
        if (payload == nullptr) {
            m_heap.free(msg);
            return 0;
        }
        if (data != nullptr)
            std::memcpy(payload, data, length);
        else
            std::memset(payload, 0, length);
        msg->dataOffset = m_heap.toHandle(payload);
    }
    return m_heap.toHandle(msg);
}

void ZQIpcQueue::disposeMsg(uint32_t msg)
{
    if (msg == 0)
        return;
    tagIPCMsg* m = at<tagIPCMsg>(msg);
    if (m->dataOffset != 0)
        m_heap.free(at<void>(m->dataOffset));
    m_heap.free(m);
}

tagZQProcessInfo* ZQIpcQueue::findProcessInfo(int pid)
{
    for (uint32_t off = m_root->processList; off != 0;) {
        tagZQProcessInfo* info = at<tagZQProcessInfo>(off);
        if (info->pid == pid)
            return info;
        off = info->next;
    }
    return nullptr;
}

void ZQIpcQueue::freeProcessInfo(tagZQProcessInfo* info)
{
    m_heap.free(at<void>(info->idOffset));
    if (info->userDataOffset != 0)
        m_heap.free(at<void>(info->userDataOffset));
    // The message list belongs to its member's lock, which senders take to
    // append: the own record under the own lock, another member's under
    // that member's (the list lock is held, as the lock order wants).
    ZQProcessMutex* lock = &m_queueLock;
    if (info->pid != m_pid)
        lock = m_sync.get(info->pid).mutex;
    lock->lockMutex();
    uint32_t m = info->queueHead;
    info->queueHead = info->queueTail = 0;
    while (m != 0) {
        uint32_t next = at<tagIPCMsg>(m)->next;
        disposeMsg(m);
        m = next;
    }
    lock->unlockMutex();
    m_heap.free(info);
}

void ZQIpcQueue::deliver(tagZQProcessInfo* target, uint32_t msg, bool urgent)
{
    // The own list through the member's own lock and event: the same kernel
    // objects, opened once.
    ZQQueueSync::Target t{&m_condition, &m_queueLock};
    if (target->pid != m_pid)
        t = m_sync.get(target->pid);
    t.mutex->lockMutex();
    if (t.mutex->wasAbandoned())
        checkMessages(target);
    tagIPCMsg* m = at<tagIPCMsg>(msg);
    if (target->queueHead == 0) {
        m->next = 0;
        target->queueHead = target->queueTail = msg;
    } else if (urgent) {
        m->next = target->queueHead;
        target->queueHead = msg;
    } else {
        m->next = 0;
        at<tagIPCMsg>(target->queueTail)->next = msg;
        target->queueTail = msg;
    }
    t.condition->signalCondition();
    t.mutex->unlockMutex();
}

bool ZQIpcQueue::postToPid(int pid, unsigned type, unsigned subType, const void* data, unsigned length, bool urgent)
{
    lockList();
    tagZQProcessInfo* target = nullptr;
    for (uint32_t off = m_root->processList; off != 0;) {
        tagZQProcessInfo* info = at<tagZQProcessInfo>(off);
        if (info->pid == pid && info->state == tagZQProcessInfo::ZQ_PROCESS_RUNNING) {
            target = info;
            break;
        }
        off = info->next;
    }
    if (target == nullptr) {
        m_listLock.unlockMutex();
        return false;
    }
    uint32_t msg = createMsg(type, subType, data, length);
    if (msg == 0) {
        m_listLock.unlockMutex();
        return false;
    }
    deliver(target, msg, urgent);
    m_listLock.unlockMutex();
    return true;
}

bool ZQIpcQueue::post(int pid, unsigned type, unsigned subType, const void* data, unsigned length)
{
    return postToPid(pid, type, subType, data, length, false);
}

bool ZQIpcQueue::postUrgent(int pid, unsigned type, unsigned subType, const void* data, unsigned length)
{
    return postToPid(pid, type, subType, data, length, true);
}

bool ZQIpcQueue::post(const ZQString& id, unsigned type, unsigned subType, const void* data, unsigned length)
{
    lockList();
    uint32_t msg = createMsg(type, subType, data, length);
    if (msg == 0) {
        m_listLock.unlockMutex();
        return false;
    }
    const ZQMBString wanted = id.toMultiByte();
    for (uint32_t off = m_root->processList; off != 0;) {
        tagZQProcessInfo* info = at<tagZQProcessInfo>(off);
        if (info->state == tagZQProcessInfo::ZQ_PROCESS_RUNNING
            && sameId(textAt(at<char>(info->idOffset)), wanted)) {
            deliver(info, msg, false);
            m_listLock.unlockMutex();
            return true;
        }
        off = info->next;
    }
    bool kept = addPendingMsg(wanted, msg);
    if (!kept)
        disposeMsg(msg);
    m_listLock.unlockMutex();
    return kept;
}

tagZQPendingQ* ZQIpcQueue::getPendingQ(const ZQMBString& id, bool create)
{
    for (uint32_t* link = &m_root->pendingList; *link != 0;) {
        tagZQPendingQ* q = at<tagZQPendingQ>(*link);
        if (sameId(textAt(at<char>(q->idOffset)), id)) {
            if (!create)
                *link = q->next;
            return q;
        }
        link = &q->next;
    }
    if (!create)
        return nullptr;
    auto* q = static_cast<tagZQPendingQ*>(m_heap.malloc(sizeof(tagZQPendingQ)));
    if (q == nullptr)
        return nullptr;
    const unsigned idBytes = static_cast<unsigned>(id.size()) + 1;
    auto* idCopy = static_cast<char*>(m_heap.malloc(idBytes));
    if (idCopy == nullptr) {
        m_heap.free(q);
        return nullptr;
    }
    std::memcpy(idCopy, id.c_str(), idBytes);
    std::memset(static_cast<void*>(q), 0, sizeof *q);
    q->idOffset = m_heap.toHandle(idCopy);
    q->next = m_root->pendingList;
    m_root->pendingList = m_heap.toHandle(q);
    return q;
}

bool ZQIpcQueue::addPendingMsg(const ZQMBString& id, uint32_t msg)
{
    tagZQPendingQ* q = getPendingQ(id, true);
    if (q == nullptr)
        return false;
    if (!(m_maxPending == -1 || (m_maxPending > 0 && q->count < m_maxPending)))
        return false;
    tagIPCMsg* m = at<tagIPCMsg>(msg);
    m->next = 0;
    if (q->head == 0)
        q->head = q->tail = msg;
    else {
        at<tagIPCMsg>(q->tail)->next = msg;
        q->tail = msg;
    }
    ++q->count;
    return true;
}

bool ZQIpcQueue::removePendingMsgs()
{
    lockList();
    tagZQPendingQ* q = m_info != nullptr ? getPendingQ(m_id, false) : nullptr;
    if (q == nullptr) {
        m_listLock.unlockMutex();
        return false;
    }
    bool moved = false;
    for (uint32_t m = q->head; m != 0;) {
        uint32_t next = at<tagIPCMsg>(m)->next;
        deliver(m_info, m, false);
        --q->count;
        moved = true;
        m = next;
    }
    m_heap.free(at<void>(q->idOffset));
    m_heap.free(q);
    m_listLock.unlockMutex();
    return moved;
}

void ZQIpcQueue::broadcastTo(bool anyType, int processType, unsigned type, unsigned subType, const void* data,
                             unsigned length)
{
    lockList();
    for (uint32_t off = m_root->processList; off != 0;) {
        tagZQProcessInfo* info = at<tagZQProcessInfo>(off);
        if (info->state == tagZQProcessInfo::ZQ_PROCESS_RUNNING && (anyType || info->type == processType)) {
            uint32_t msg = createMsg(type, subType, data, length);
            if (msg != 0)
                deliver(info, msg, false);
        }
        off = info->next;
    }
    m_listLock.unlockMutex();
}

void ZQIpcQueue::broadcast(int processType, unsigned type, unsigned subType, const void* data, unsigned length)
{
    broadcastTo(false, processType, type, subType, data, length);
}

void ZQIpcQueue::broadcastAll(unsigned type, unsigned subType, const void* data, unsigned length)
{
    broadcastTo(true, 0, type, subType, data, length);
}

int ZQIpcQueue::__IPCQueueEntry(void* queue)
{
    static_cast<ZQIpcQueue*>(queue)->run();
    return 0;
}

// Whether msg may be handed over: its sender is a member now, and the stop
// and restart messages between gateway and master come from the other one.
bool ZQIpcQueue::acceptSender(const tagIPCMsg* msg)
{
    tagZQProcessInfo* sender = findProcessInfo(msg->senderPid);
    if (sender == nullptr)
        return false;
    if (msg->type != kStopMessage && msg->type != kRestartMessage)
        return true;
    const ZQMBString senderId = textAt(at<char>(sender->idOffset));
    if (sameId(m_id, "KVRMain"))
        return sameId(senderId, "KVRMaster");
    if (sameId(m_id, "KVRMaster"))
        return sameId(senderId, "KVRMain");
    return true;
}

void ZQIpcQueue::run()
{
    m_receiverThread = zqGetThreadID();
    m_running = true;
    std::vector<uint32_t> batch;
    std::vector<bool> accepted;
    while (!m_stop) {
        m_queueLock.lockMutex();
        if (m_queueLock.wasAbandoned())
            checkMessages(m_info);
        m_condition.waitForCondition(m_queueLock);
        if (m_stop) {
            m_queueLock.unlockMutex();
            break;
        }
        batch.clear();
        for (uint32_t m = m_info->queueHead; m != 0;) {
            // Offsets come from memory other processes write: a link that
            // leads out of the heap ends the list here.
            if (!m_heap.holdsBlock(m, sizeof(tagIPCMsg))) {
                DumpAssertMessage(kSource, 510);
                m_info->queueHead = 0;
                break;
            }
            tagIPCMsg* msg = at<tagIPCMsg>(m);
            m_info->queueHead = msg->next;
            msg->next = 0;
            batch.push_back(m);
            m = m_info->queueHead;
        }
        m_info->queueTail = 0;
        m_queueLock.unlockMutex();
        if (batch.empty())
            continue;

        lockList();
        accepted.assign(batch.size(), false);
        for (size_t i = 0; i < batch.size(); ++i)
            accepted[i] = acceptSender(at<tagIPCMsg>(batch[i]));
        m_listLock.unlockMutex();

        for (size_t i = 0; i < batch.size(); ++i) {
            tagIPCMsg* msg = at<tagIPCMsg>(batch[i]);
            // A payload outside the heap would be read past the mapping: the
            // message is dropped and its payload left alone.
            if (msg->length > 0 && !m_heap.holdsBlock(msg->dataOffset, msg->length)) {
                DumpAssertMessage(kSource, 511);
                msg->dataOffset = 0;
                msg->length = 0;
                m_heap.free(msg);
                continue;
            }
            if (msg->length == 0 && msg->dataOffset != 0 && !m_heap.holdsBlock(msg->dataOffset, 0))
                msg->dataOffset = 0;
            if (accepted[i]) {
                const auto* data = msg->dataOffset != 0 ? at<const unsigned char>(msg->dataOffset) : nullptr;
                try {
                    onIpcMessage(msg->senderPid, msg->type, msg->subType, data, msg->length);
                } catch (...) {
                    // One failing handler must not end the member's reception.
                    DumpAssertMessage(kSource, 500);
                }
            }
            disposeMsg(batch[i]);
        }
    }
    m_running = false;
    ZQMutexLock guard(m_runMutex);
    m_receiverActive = false;
    m_runEnded.signalCondition();
}

int ZQIpcQueue::getState(int pid)
{
    lockList();
    tagZQProcessInfo* info = findProcessInfo(pid);
    int state = info != nullptr ? info->state : 0;
    m_listLock.unlockMutex();
    return state;
}

int ZQIpcQueue::getSubType(int pid)
{
    lockList();
    tagZQProcessInfo* info = findProcessInfo(pid);
    int subType = info != nullptr ? info->subType : -1;
    m_listLock.unlockMutex();
    return subType;
}

ZQString ZQIpcQueue::getID(int pid)
{
    lockList();
    tagZQProcessInfo* info = findProcessInfo(pid);
    ZQString id;
    if (info != nullptr && info->idOffset != 0)
        id = ZQString(at<const char>(info->idOffset));
    m_listLock.unlockMutex();
    return id;
}

bool ZQIpcQueue::getUserData(int pid, void* buffer, unsigned& length)
{
    lockList();
    tagZQProcessInfo* info = findProcessInfo(pid);
    bool ok = false;
    if (info != nullptr && info->userDataOffset != 0) {
        if (buffer == nullptr) {
            length = info->userDataLength;
            ok = true;
        } else if (length >= info->userDataLength) {
            std::memcpy(buffer, at<void>(info->userDataOffset), info->userDataLength);
            length = info->userDataLength;
            ok = true;
        } else {
            length = 0;
        }
    }
    m_listLock.unlockMutex();
    return ok;
}

bool ZQIpcQueue::setUserData(const void* data, unsigned length)
{
    if (data == nullptr || length == 0)
        return false;
    void* copy = m_heap.malloc(length);
    if (copy == nullptr)
        return false;
    std::memcpy(copy, data, length);
    lockList();
    if (m_info == nullptr) {
        m_heap.free(copy);
        m_listLock.unlockMutex();
        return false;
    }
    if (m_info->userDataOffset != 0)
        m_heap.free(at<void>(m_info->userDataOffset));
    m_info->userDataOffset = m_heap.toHandle(copy);
    m_info->userDataLength = length;
    m_listLock.unlockMutex();
    return true;
}

void ZQIpcQueue::setState(tagZQProcessInfo::tagProcessState state)
{
    lockList();
    if (m_info != nullptr)
        m_info->state = state;
    m_listLock.unlockMutex();
}

int ZQIpcQueue::findTarget(ZQPrCompare& compare)
{
    lockList();
    int pid = 0;
    for (uint32_t off = m_root->processList; off != 0;) {
        tagZQProcessInfo* info = at<tagZQProcessInfo>(off);
        if (compare.compare(info)) {
            pid = info->pid;
            break;
        }
        off = info->next;
    }
    m_listLock.unlockMutex();
    return pid;
}

bool ZQIpcQueue::reapProcess(int pid)
{
    lockList();
    tagZQProcessInfo* info = findProcessInfo(pid);
    // The own record is still read by this member's receiver.
    if (info == nullptr || info == m_info) {
        m_listLock.unlockMutex();
        return false;
    }
    unlinkRecord(info);
    freeProcessInfo(info);
    m_listLock.unlockMutex();
    if (pid != m_pid)
        removeMemberNames(pid);
    return true;
}

ZQShrMemHeap* ZQIpcQueue::getAllocator()
{
    return &m_heap;
}

void ZQIpcQueue::lockList()
{
    m_listLock.lockMutex();
    if (m_listLock.wasAbandoned())
        checkLists();
}

// A member died holding the list lock: keep only the records and pending
// lists that are whole, cutting each list at its first broken link.
void ZQIpcQueue::checkLists()
{
    if (m_root == nullptr)
        return;
    const unsigned limit = m_heap.m_heapSize / sizeof(tagIPCMsg) + 1;
    unsigned steps = 0;
    for (uint32_t* link = &m_root->processList; *link != 0; link = &at<tagZQProcessInfo>(*link)->next) {
        tagZQProcessInfo* info = at<tagZQProcessInfo>(*link);
        if (++steps > limit || !m_heap.isAllocated(*link, sizeof(tagZQProcessInfo))
            || !m_heap.isAllocated(info->idOffset, 1)) {
            DumpAssertMessage(kSource, 600);
            *link = 0;
            break;
        }
    }
    steps = 0;
    for (uint32_t* link = &m_root->pendingList; *link != 0; link = &at<tagZQPendingQ>(*link)->next) {
        tagZQPendingQ* q = at<tagZQPendingQ>(*link);
        bool whole = ++steps <= limit && m_heap.isAllocated(*link, sizeof(tagZQPendingQ))
            && m_heap.isAllocated(q->idOffset, 1);
        uint32_t last = 0;
        int count = 0;
        for (uint32_t* m = &q->head; whole && *m != 0; m = &at<tagIPCMsg>(*m)->next) {
            if (count > static_cast<int>(limit) || !m_heap.isAllocated(*m, sizeof(tagIPCMsg))) {
                *m = 0;
                break;
            }
            last = *m;
            ++count;
        }
        if (!whole) {
            DumpAssertMessage(kSource, 601);
            *link = 0;
            break;
        }
        q->tail = last;
        q->count = count;
    }
}

// A member died holding the lock of info's message list.
void ZQIpcQueue::checkMessages(tagZQProcessInfo* info)
{
    if (info == nullptr)
        return;
    const unsigned limit = m_heap.m_heapSize / sizeof(tagIPCMsg) + 1;
    unsigned steps = 0;
    uint32_t last = 0;
    for (uint32_t* m = &info->queueHead; *m != 0; m = &at<tagIPCMsg>(*m)->next) {
        if (++steps > limit || !m_heap.isAllocated(*m, sizeof(tagIPCMsg))) {
            DumpAssertMessage(kSource, 602);
            *m = 0;
            break;
        }
        last = *m;
    }
    info->queueTail = last;
}
