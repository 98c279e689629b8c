#include "control/plqmg_control_http/util/ZQAsyncIO.h"

#include <new>

#include "PLQMGUtils/DiagnosticLogger.h"
#include "PLQMGUtils/DiagnosticMessage.h"
#include "PLQMGUtils/SockAddrStore.h"
#include "PLQMGUtils/ZQAssert.h"
#include "PLQMGUtils/ZQBuffer.h"
#include "PLQMGUtils/ZQChannelSecurity.h"
#include "PLQMGUtils/ZQConnection.h"
#include "PLQMGUtils/ZQGatherBuffer.h"
#include "PLQMGUtils/ZQIORequest.h"
#include "PLQMGUtils/ZQPool.h"
#include "PLQMGUtils/ZQSleep.h"
#include "PLQMGUtils/ZQThread.h"
#include "platform/zqCompletionPort.h"
#include "control/plqmg_control_http/util/ZQTrackedThread.h"

namespace {

const char* const kSource = "control/plqmg_control_http/util/ZQAsyncIO.h";

std::atomic<unsigned> g_readLimit{4096};
std::atomic<unsigned> g_readThreshold{70};

// The record every quit packet carries; never destroyed.
ZQIORequest* quitRecord()
{
    static ZQIORequest* record = new ZQIORequest;
    return record;
}

ZQIORequest* collectRecord()
{
    static ZQIORequest* record = new ZQIORequest;
    return record;
}

void logError(int id, const ZQString& where, const ZQString& text)
{
    DiagnosticLogger::Instance()->log(ErrorMessage(0x107, id, where, text));
}

} // namespace

// Lets term wait for every worker to be out of the engine: a worker holds
// the gate (not the engine) past its last use of the engine.
struct ZQAsyncIO::Gate {
    std::mutex mutex;
    std::condition_variable ended;
    // Changed under the mutex (for term's wait), read without it.
    std::atomic<int32_t> live{0};
};

namespace {
struct WorkerArg {
    ZQAsyncIO* engine;
    std::shared_ptr<void> gate;
};
} // namespace

ZQAsyncIO::ZQAsyncIO()
    : m_stopping(false), m_terminated(false), m_iocpThreads(10), m_maxThreads(100), m_crThreads(0), m_pool(nullptr), m_busy(0),
      m_trimGuard(0), m_collectGuard(0), m_plainAdded(0), m_plainRemoved(0), m_secureAdded(0), m_secureRemoved(0),
      m_port(nullptr), m_iocpOnly(true), m_readPool(nullptr), m_gate(std::make_shared<Gate>()), m_collectPeriod(30),
      m_collectIdle(60), m_collectLimit(1000), m_sendTimeoutMs(30000)
{
}

ZQAsyncIO::~ZQAsyncIO()
{
    if (m_port != nullptr)
        term();
    delete m_pool;
    zqPortDestroy(m_port);
}

void ZQAsyncIO::onReadComplete(const ZQObjectPtr&, const ZQBuffer&, uint32_t)
{
    DumpAssertMessage(kSource, 605);
}

void ZQAsyncIO::onWriteComplete(const ZQObjectPtr&, uint32_t)
{
    DumpAssertMessage(kSource, 606);
}

void ZQAsyncIO::onReadCompleteEmpty(const ZQObjectPtr&, uint32_t)
{
    DumpAssertMessage(kSource, 604);
}

void ZQAsyncIO::onReadCompleteFrom(const ZQObjectPtr&, const ZQBuffer&, uint32_t, const SockAddrStore*, int)
{
    DumpAssertMessage(kSource, 599);
}

bool ZQAsyncIO::acceptConnection(ZQConnection*)
{
    return true;
}

bool ZQAsyncIO::onHandleClosing(const ZQIOHandlePtr&)
{
    return false;
}

void ZQAsyncIO::setReadBufferSize(unsigned size)
{
    g_readLimit.store(size < 128 ? 128 : (size > 65536 ? 65536 : size));
}

void ZQAsyncIO::setReadBufferThreshold(unsigned percent)
{
    g_readThreshold.store(percent > 100 ? 100 : percent);
}

unsigned ZQAsyncIO::getReadBufferSize()
{
    return g_readLimit.load();
}

unsigned ZQAsyncIO::getReadBufferThreshold()
{
    return g_readThreshold.load();
}

void ZQAsyncIO::setIdleCollection(unsigned periodSeconds, int idleSeconds, unsigned limit)
{
    m_collectPeriod = periodSeconds;
    m_collectIdle = idleSeconds;
    m_collectLimit = limit;
}

unsigned ZQAsyncIO::getLiveThreads()
{
    return unsigned(m_gate->live.load());
}

ZQIOStats ZQAsyncIO::getStats()
{
    ZQIOStats s;
    {
        ZQMutexLock lock(m_statsMutex);
        s = m_stats;
    }
    s.busyThreads = m_busy.load();
    s.liveThreads = int32_t(getLiveThreads());
    s.plainAdded = m_plainAdded.load();
    s.plainRemoved = m_plainRemoved.load();
    s.secureAdded = m_secureAdded.load();
    s.secureRemoved = m_secureRemoved.load();
    return s;
}

bool ZQAsyncIO::startWorker()
{
    {
        std::lock_guard<std::mutex> g(m_gate->mutex);
        ++m_gate->live;
    }
    auto* arg = new WorkerArg{this, m_gate};
    if (zqStartTrackedThread(&ZQAsyncIO::workerMain, arg) != 0)
        return true;
    delete arg;
    std::lock_guard<std::mutex> g(m_gate->mutex);
    --m_gate->live;
    m_gate->ended.notify_all();
    return false;
}

int ZQAsyncIO::workerMain(void* p)
{
    auto* arg = static_cast<WorkerArg*>(p);
    std::shared_ptr<Gate> gate = std::static_pointer_cast<Gate>(arg->gate);
    ZQAsyncIO* engine = arg->engine;
    delete arg;
    engine->run_GCQS();
    ReleaseThreadCryptoState();
    std::lock_guard<std::mutex> g(gate->mutex);
    --gate->live;
    gate->ended.notify_all();
    return 0;
}

bool ZQAsyncIO::init(unsigned n, unsigned max, unsigned nCR, int slotCount, int stripeCount)
{
    if (m_pool == nullptr)
        m_pool = new ZQConnectionPool(this, slotCount, stripeCount);
    if (n == 0)
        n = 10;
    if (max < n)
        max = n;
    if (nCR == 0)
        nCR = 10;
    m_iocpThreads = n;
    m_maxThreads = max;
    m_crThreads = 0;
    (void)nCR; // completion-routine threads: that mode is not built
    m_port = zqPortCreate();
    if (m_port == nullptr) {
        logError(int(0xC00003F0), u"ZQAsyncIO::init", DiagnosticLogger::Instance()->getLastNativeErrorText());
        return false;
    }
    if (m_collectPeriod > 0)
        zqPortStartTimer(m_port, m_collectPeriod * 1000, KEY_COLLECT, &collectRecord()->header);
    unsigned started = 0;
    for (unsigned i = 0; i < n; ++i) {
        if (startWorker())
            ++started;
        else
            logError(int(0xC00003EF), u"ZQAsyncIO::init (IOCP thread)", ZQString());
    }
    return started > 0;
}

void ZQAsyncIO::term()
{
    if (m_pool == nullptr || m_port == nullptr || m_terminated)
        return;
    m_terminated = true;
    for (int i = 0; m_pool->sweep(-1, true) != 0 && i < 10; ++i)
        plq::util::msleep(200);
    unsigned live = getLiveThreads();
    postQuit(live, live);
    {
        std::unique_lock<std::mutex> g(m_gate->mutex);
        m_gate->ended.wait(g, [&] { return m_gate->live == 0; });
    }
    zqPortClose(m_port);
}

void ZQAsyncIO::postQuit(unsigned count, unsigned)
{
    if (m_port == nullptr)
        return;
    for (unsigned i = 0; i < count; ++i)
        zqPortPost(m_port, 0, KEY_QUIT, &quitRecord()->header);
}

void ZQAsyncIO::trimThreads()
{
    int32_t expected = 0;
    if (!m_trimGuard.compare_exchange_strong(expected, 1))
        return;
    unsigned live = getLiveThreads();
    if (live > m_iocpThreads + m_crThreads)
        postQuit((live - m_iocpThreads - m_crThreads) / 2, 0);
    m_trimGuard.store(0);
}

void ZQAsyncIO::run_GCQS()
{
    for (;;) {
        if (m_stopping)
            break;
        zqCompletion c{};
        bool ok = zqPortGet(m_port, c, -1);
        m_busy.fetch_add(1);
        try {
            if (ok && c.key == KEY_QUIT)
                break;
            ZQIORequest* request = c.record == nullptr
                                       ? nullptr
                                       : ZQIORequest::fromHeader(static_cast<ZQCompletionHeader*>(c.record));
            if (ok && c.key == KEY_REMOVE) {
                if (request != nullptr) {
                    ZQIOHandlePtr h(request->owner);
                    if (h)
                        removeConnection(h->getId());
                    delete request;
                }
                m_busy.fetch_sub(1);
                continue;
            }
            if (ok && c.key == KEY_COLLECT) {
                collectIdle(m_collectIdle, m_collectLimit);
                m_busy.fetch_sub(1);
                continue;
            }
            if (request != nullptr && c.key != KEY_IO)
                DumpAssertMessage(kSource, 455);
            uint32_t error = ok ? 0 : c.error;
            if (ok && c.bytes > 0) {
                unsigned live = getLiveThreads();
                if (unsigned(m_busy.load()) == live && live < m_maxThreads)
                    startWorker();
            }
            if (request != nullptr) {
                request->header.error = error;
                request->header.bytes = c.bytes;
            }
            if (!run(request, error, c.bytes))
                break;
        } catch (...) {
            logError(int(0xC0000455), u"ZQAsyncIO::run_GCQS()", ZQString());
            if (getLiveThreads() <= 1)
                startWorker();
            break;
        }
        m_busy.fetch_sub(1);
    }
    m_busy.fetch_sub(1);
}

bool ZQAsyncIO::run(ZQIORequest* request, uint32_t error, uint32_t bytes)
{
    if (error == 0 && request != nullptr) {
        if (request->isWrite) {
            writeCompletion(request, bytes);
        } else if (bytes > 0) {
            readCompletion(request, bytes);
        } else {
            ZQIOHandlePtr h(request->owner);
            closeHandle(h, false);
        }
        return true;
    }
    if (request == nullptr) {
        if (error == ZQ_WAIT_TIMEOUT)
            return false;
        ZQString text = ZQConnection::errorText(int(error));
        logError(int(0xC00003F0), u"ZQAsyncIO::run", text);
        return false;
    }
    ZQIOHandlePtr h(request->owner);
    if (error == ZQ_ERROR_OPERATION_ABORTED && request->readPosted && h) {
        h->clearReadPending();
        request->buffer.reset();
        if (queueRead(h->getChannel()))
            return true;
    }
    if (request->isWrite) {
        request->buffer.reset();
        request->gather.clear();
    } else {
        request->buffer.reset();
    }
    closeHandle(h, request->isWrite != 0);
    return true;
}

void ZQAsyncIO::readCompletion(ZQIORequest* request, uint32_t bytes)
{
    {
        ZQMutexLock lock(m_statsMutex);
        m_stats.bytesRead += bytes;
        ++m_stats.readsCompleted;
    }
    ZQIOHandlePtr h(request->owner);
    if (!h)
        return;
    ZQObjectPtr channel = h->getChannel();
    if (request->buffer.getMemory()) {
        ZQBuffer& buffer = request->buffer;
        if (uint64_t(buffer.getEnd()) + bytes > buffer.getCapacity())
            DumpAssertMessage("PLQMGUtils/ZQBuffer.h", 88);
        buffer.extend(bytes);
        // Handed on as a copy: the record is free for the next read.
        ZQBuffer data = buffer;
        buffer.reset();
        if (request->addressLength != nullptr && *request->addressLength > 0) {
            SockAddrStore from(request->peer.getSockAddrStorage(), ZQString(), 0);
            onReadCompleteFrom(channel, data, bytes, &from, *request->addressLength);
        } else {
            onReadComplete(channel, data, bytes);
        }
    } else {
        onReadCompleteEmpty(channel, bytes);
    }
    uint32_t size = h->getReadSize();
    if (size < g_readLimit.load() && uint64_t(bytes) * 100 >= uint64_t(size) * g_readThreshold.load())
        h->setReadSize(size * 2);
    if (h->clearReadPending() == ZQIOHandle::OPEN && queueRead(channel))
        return;
    closeHandle(h, false);
}

void ZQAsyncIO::writeCompletion(ZQIORequest* request, uint32_t bytes)
{
    {
        ZQMutexLock lock(m_statsMutex);
        m_stats.bytesWritten += bytes;
        ++m_stats.writesCompleted;
    }
    ZQIOHandlePtr h(request->owner);
    request->buffer.reset();
    request->gather.clear();
    if (!h) {
        DumpAssertMessage(kSource, 1249);
        return;
    }
    ZQObjectPtr channel = h->getChannel();
    int state = h->clearWritePending();
    onWriteComplete(channel, bytes);
    if (state == ZQIOHandle::OPEN && queueWrite(channel))
        return;
    closeHandle(h, true);
}

bool ZQAsyncIO::closeHandle(const ZQIOHandlePtr& handle, bool isWrite)
{
    if (!handle)
        return true;
    if (isWrite)
        handle->clearWritePending();
    else
        handle->clearReadPending();
    if (handle->closeAndClaim(true))
        removeConnection(handle->getId());
    return true;
}

void ZQAsyncIO::removeConnection(int32_t id)
{
    if (m_pool == nullptr)
        return;
    ZQIOHandlePtr h = m_pool->remove(id);
    if (!h)
        return;
    bool secure = h->getConnection() != nullptr && h->getConnection()->isSecure();
    ZQObjectPtr channel = h->getChannel();
    (secure ? m_secureRemoved : m_plainRemoved).fetch_add(1);
    if (channel)
        disconnect(channel);
}

void ZQAsyncIO::addConnection(ZQObjectPtr* out, ZQConnection* conn, const ZQBuffer& initialData, int listenerFlag)
{
    if (conn == nullptr)
        return;
    if (m_pool == nullptr || m_port == nullptr) {
        delete conn;
        return;
    }
    bool secure = conn->isSecure();
    (secure ? m_secureAdded : m_plainAdded).fetch_add(1);
    ZQIOHandlePtr handle;
    int32_t id = 0;
    try {
        handle = ZQIOHandle::create(conn, this);
        id = m_pool->add(handle);
        conn->setSendTimeout(m_sendTimeoutMs);
        ZQObjectPtr channel = createChannel(id, out, secure, listenerFlag);
        if (channel) {
            if (out != nullptr)
                *out = channel;
            handle->setChannel(channel);
            if (acceptConnection(conn) && (!m_iocpOnly || conn->attach(m_port))) {
                onConnect(channel);
                if (initialData.length() > 0) {
                    {
                        ZQMutexLock lock(m_statsMutex);
                        m_stats.bytesRead += initialData.length();
                        ++m_stats.readsCompleted;
                    }
                    onReadComplete(channel, initialData, initialData.length());
                }
                if (!queueRead(channel))
                    closeHandle(handle, false);
                return;
            }
        }
    } catch (const std::bad_alloc& e) {
        DiagnosticLogger::Instance()->log(WarningMessage(0x109, 0x40000495, ZQString(e.what())));
    } catch (...) {
        DiagnosticLogger::Instance()->log(WarningMessage(0x109, int(0xC0000455), u"ZQAsyncIO::addConnection"));
    }
    // Refused, without a channel or failed part way: nothing may stay in the
    // pool.
    if (!handle) {
        delete conn;
        return;
    }
    if (handle->closeAndClaim(true))
        removeConnection(handle->getId());
}

void ZQAsyncIO::addAcceptedConnection(ZQConnection* conn, int listenerFlag)
{
    acceptConnection(conn);
    addConnection(nullptr, conn, ZQBuffer(), listenerFlag);
}

ZQIOHandlePtr ZQAsyncIO::queryHandle(int32_t id)
{
    return m_pool == nullptr ? ZQIOHandlePtr() : m_pool->find(id);
}

bool ZQAsyncIO::attach(int32_t id)
{
    ZQIOHandlePtr h = queryHandle(id);
    return h && h->getConnection() != nullptr && h->getConnection()->attach(m_port);
}

void ZQAsyncIO::collectIdle(int idleSeconds, unsigned limit)
{
    int32_t expected = 0;
    if (m_pool == nullptr || !m_collectGuard.compare_exchange_strong(expected, 1))
        return;
    int visited = m_pool->sweep(idleSeconds, false);
    if (visited > 0 && unsigned(visited) > limit)
        m_pool->sweep(idleSeconds, true);
    m_collectGuard.store(0);
}

bool ZQAsyncIO::readAsync(int32_t id)
{
    ZQIOHandlePtr h = queryHandle(id);
    if (!h)
        return false;
    uint32_t size = h->getReadSize();
    if (h->getConnection() != nullptr && h->getConnection()->isSecure())
        size = 0x4400;
    ZQMemoryPtr block(size, m_readPool);
    ZQBuffer buffer;
    buffer.set(block, 0, 0);
    return h->readAsync(buffer);
}

int ZQAsyncIO::read(int32_t id, ZQBuffer& buffer)
{
    ZQIOHandlePtr h = queryHandle(id);
    return h ? h->read(buffer) : -1;
}

bool ZQAsyncIO::writeToAsync(int32_t id, const ZQGatherBuffer& gather, const SockAddrStore* to)
{
    ZQIOHandlePtr h = queryHandle(id);
    return h && h->writeToAsync(gather, to);
}

bool ZQAsyncIO::writeAsync(int32_t id, const ZQGatherBuffer& gather)
{
    ZQIOHandlePtr h = queryHandle(id);
    return h && h->writeAsync(gather);
}

bool ZQAsyncIO::writeToAsync(int32_t id, const ZQBuffer& buffer, const SockAddrStore* to)
{
    ZQIOHandlePtr h = queryHandle(id);
    return h && h->writeToAsync(buffer, to);
}

bool ZQAsyncIO::writeAsync(int32_t id, const ZQBuffer& buffer)
{
    ZQIOHandlePtr h = queryHandle(id);
    return h && h->writeAsync(buffer);
}

int ZQAsyncIO::writeSyncTo(int32_t id, const ZQGatherBuffer& gather, const SockAddrStore* to)
{
    ZQIOHandlePtr h = queryHandle(id);
    return h ? h->writeSyncTo(gather, to) : 0;
}

int ZQAsyncIO::writeSync(int32_t id, const ZQGatherBuffer& gather, int flag)
{
    ZQIOHandlePtr h = queryHandle(id);
    return h ? h->writeSync(gather, flag) : 0;
}

int ZQAsyncIO::writeTo(int32_t id, ZQBuffer& buffer, const SockAddrStore* to)
{
    ZQIOHandlePtr h = queryHandle(id);
    return h ? h->writeTo(buffer, to) : 0;
}

int ZQAsyncIO::write(int32_t id, ZQBuffer& buffer, int flag)
{
    ZQIOHandlePtr h = queryHandle(id);
    return h ? h->write(buffer, flag) : 0;
}

int ZQAsyncIO::writeTo(int32_t id, const void* data, unsigned length, const SockAddrStore* to)
{
    ZQIOHandlePtr h = queryHandle(id);
    return h ? h->writeTo(data, length, to) : 0;
}

int ZQAsyncIO::write(int32_t id, const void* data, unsigned length, int flag)
{
    ZQIOHandlePtr h = queryHandle(id);
    return h ? h->write(data, length, flag) : 0;
}

bool ZQAsyncIO::close(int32_t id, bool graceful)
{
    ZQIOHandlePtr h = queryHandle(id);
    if (!h || !h->closeAndClaim(graceful))
        return false;
    auto* request = new ZQIORequest;
    request->owner = h.Ptr();
    request->context = ZQObjectPtr(h.Ptr());
    if (m_port == nullptr || !zqPortPost(m_port, 0, KEY_REMOVE, &request->header)) {
        delete request;
        removeConnection(id);
    }
    return true;
}

bool ZQAsyncIO::isSecure(int32_t id)
{
    ZQIOHandlePtr h = queryHandle(id);
    return h && h->getConnection() != nullptr && h->getConnection()->isSecure();
}

ZQString ZQAsyncIO::getPeerAddress(int32_t id)
{
    ZQIOHandlePtr h = queryHandle(id);
    return h && h->getConnection() != nullptr ? h->getConnection()->getPeerAddress() : ZQString();
}

const SockAddrStore* ZQAsyncIO::getPeerSockAddr(int32_t id)
{
    ZQIOHandlePtr h = queryHandle(id);
    return h && h->getConnection() != nullptr ? &h->getConnection()->getPeer() : nullptr;
}

uint16_t ZQAsyncIO::getPeerPort(int32_t id)
{
    ZQIOHandlePtr h = queryHandle(id);
    return h && h->getConnection() != nullptr ? uint16_t(h->getConnection()->getPeer().getPort()) : 0;
}

int64_t ZQAsyncIO::getCreateTime(int32_t id)
{
    ZQIOHandlePtr h = queryHandle(id);
    return h ? h->getCreated() : 0;
}

int64_t ZQAsyncIO::getLastReadTime(int32_t id)
{
    ZQIOHandlePtr h = queryHandle(id);
    return h ? h->getLastRead() : 0;
}

int64_t ZQAsyncIO::getLastWriteTime(int32_t id)
{
    ZQIOHandlePtr h = queryHandle(id);
    return h ? h->getLastWrite() : 0;
}

int64_t ZQAsyncIO::getLastActivityTime(int32_t id)
{
    ZQIOHandlePtr h = queryHandle(id);
    return h ? h->getLastActivity() : 0;
}

bool ZQAsyncIO::duplicate(int32_t id, unsigned long processId, ZQBuffer& out, void*)
{
    ZQIOHandlePtr h = queryHandle(id);
    return h && h->getConnection() != nullptr && h->getConnection()->duplicate(processId, out);
}
