// ZQAsyncIO: the control module's asynchronous network engine on the
// platform's completion port (platform/zqCompletionPort.h): worker threads,
// a pool of ZQIOHandle objects (one per connection, named by identifier),
// and the up-calls through which a derived adaptor speaks the protocol.
//
// Threads: workers run completions and call the up-calls (a read and a
// write completion of one connection may run at once on two workers);
// listener threads call addConnection; any thread calls the id-based
// operations; one thread calls init and, at the end, term. Removal of a
// connection is posted through the port and runs on a worker, once.
// Virtual operations are kept in the system's slot order.
#ifndef KVR_CONTROL_UTIL_ZQASYNCIO_H
#define KVR_CONTROL_UTIL_ZQASYNCIO_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "PLQMGUtils/ZQObject.h"
#include "PLQMGUtils/ZQString.h"
#include "PLQMGUtils/ZQThreadOnlyMutex.h"
#include "control/plqmg_control_http/util/ZQIOHandle.h"

class SockAddrStore;
class ZQBuffer;
class ZQConnection;
class ZQGatherBuffer;
struct ZQIORequest;
struct zqCompletionPort;
template <class T>
class ZQPool;
class ZQMemory;

// Counters of the engine. Byte and completion counts under the engine's
// statistics mutex; thread and connection counts are atomic.
struct ZQIOStats {
    int32_t busyThreads = 0;
    int32_t liveThreads = 0;
    uint64_t bytesRead = 0;
    uint64_t bytesWritten = 0;
    uint32_t readsCompleted = 0;
    uint32_t writesCompleted = 0;
    uint32_t plainAdded = 0;
    uint32_t plainRemoved = 0;
    uint32_t secureAdded = 0;
    uint32_t secureRemoved = 0;
};

class ZQAsyncIO {
public:
    // Completion keys.
    enum { KEY_IO = 1, KEY_QUIT = 2, KEY_REMOVE = 3, KEY_COLLECT = 4 };

    ZQAsyncIO();
    ZQAsyncIO(const ZQAsyncIO&) = delete;
    ZQAsyncIO& operator=(const ZQAsyncIO&) = delete;

    // 0-6: up-calls of the adaptor.
    virtual ZQObjectPtr createChannel(int32_t id, ZQObjectPtr* out, bool secure, int listenerFlag) = 0;
    virtual bool onConnect(const ZQObjectPtr& channel) = 0;
    virtual void disconnect(const ZQObjectPtr& channel) = 0;
    virtual bool queueRead(const ZQObjectPtr& channel) = 0;
    virtual bool queueWrite(const ZQObjectPtr& channel) = 0;
    virtual void onReadComplete(const ZQObjectPtr& channel, const ZQBuffer& buffer, uint32_t bytes);
    virtual void onWriteComplete(const ZQObjectPtr& channel, uint32_t bytes);
    // 7-18: id-based operations (false, 0 or -1 for an unknown id).
    virtual bool readAsync(int32_t id);
    virtual int read(int32_t id, ZQBuffer& buffer);
    virtual bool writeToAsync(int32_t id, const ZQGatherBuffer& gather, const SockAddrStore* to);
    virtual bool writeAsync(int32_t id, const ZQGatherBuffer& gather);
    virtual bool writeToAsync(int32_t id, const ZQBuffer& buffer, const SockAddrStore* to);
    virtual bool writeAsync(int32_t id, const ZQBuffer& buffer);
    virtual int writeSyncTo(int32_t id, const ZQGatherBuffer& gather, const SockAddrStore* to);
    virtual int writeSync(int32_t id, const ZQGatherBuffer& gather, int flag);
    virtual int writeTo(int32_t id, ZQBuffer& buffer, const SockAddrStore* to);
    virtual int write(int32_t id, ZQBuffer& buffer, int flag);
    virtual int writeTo(int32_t id, const void* data, unsigned length, const SockAddrStore* to);
    virtual int write(int32_t id, const void* data, unsigned length, int flag);
    // 19: closes and queues the removal; true for the one caller that
    // claimed the closed handle.
    virtual bool close(int32_t id, bool graceful);
    // 20-27: fields of the handle or its connection.
    virtual bool isSecure(int32_t id);
    virtual ZQString getPeerAddress(int32_t id);
    // The address object lives as long as the connection: hold the handle
    // (queryHandle) while using it.
    virtual const SockAddrStore* getPeerSockAddr(int32_t id);
    virtual uint16_t getPeerPort(int32_t id);
    virtual int64_t getCreateTime(int32_t id);
    virtual int64_t getLastReadTime(int32_t id);
    virtual int64_t getLastWriteTime(int32_t id);
    virtual int64_t getLastActivityTime(int32_t id);
    // 28-29.
    virtual ZQObjectPtr createTransport(const ZQString& name, const ZQObjectPtr& channel) = 0;
    virtual bool canGC(const ZQObjectPtr& channel) = 0;
    // 30: the export record of the id's socket (ZQConnection::duplicate).
    virtual bool duplicate(int32_t id, unsigned long processId, ZQBuffer& out, void* unused);
    // 31: rebuilds and adds a connection from an export record.
    virtual bool importConnection(ZQBuffer& record, int listenerFlag) = 0;
    // 32-33.
    virtual bool acceptConnection(ZQConnection* conn);
    virtual bool onHandleClosing(const ZQIOHandlePtr& handle);
    virtual ~ZQAsyncIO();
    // 35-36.
    virtual void onReadCompleteEmpty(const ZQObjectPtr& channel, uint32_t bytes);
    virtual void onReadCompleteFrom(const ZQObjectPtr& channel, const ZQBuffer& buffer, uint32_t bytes,
                                    const SockAddrStore* from, int fromLength);

    // Pool, port and threads; n = 0 gives 10 threads, max below n gives n.
    // False (logged) when the port or every worker thread cannot be made.
    bool init(unsigned iocpThreads, unsigned maxThreads, unsigned crThreads, int slotCount, int stripeCount);
    // Closes every connection, lets every worker end and joins it, then
    // closes the port.
    void term();
    void postQuit(unsigned count, unsigned crCount);
    void trimThreads();

    // Adopts a connection (the engine owns it from here, also on failure).
    void addConnection(ZQObjectPtr* out, ZQConnection* conn, const ZQBuffer& initialData, int listenerFlag);
    void addAcceptedConnection(ZQConnection* conn, int listenerFlag);
    void removeConnection(int32_t id);
    bool closeHandle(const ZQIOHandlePtr& handle, bool isWrite);
    // The handle of an id, counted, so a removal cannot delete its
    // connection under the caller; empty when unknown.
    ZQIOHandlePtr queryHandle(int32_t id);
    bool attach(int32_t id);
    // Closes connections idle more than 5 x idleSeconds (idleSeconds once
    // more than limit are open) whose transport allows it.
    void collectIdle(int idleSeconds, unsigned limit);
    // Idle collection on the engine's timer (before init): every
    // periodSeconds, collectIdle (idleSeconds, limit); period 0 turns it off.
    void setIdleCollection(unsigned periodSeconds, int idleSeconds, unsigned limit);
    // Time limit of blocking writes (before connections are added).
    void setSendTimeout(int ms) { m_sendTimeoutMs = ms; }

    ZQIOStats getStats();
    ZQConnectionPool* getPool() const { return m_pool; }
    void setReadPool(ZQPool<ZQMemory>* pool) { m_readPool = pool; }
    unsigned getLiveThreads();

    // Process-wide adaptive read size: limit clamped to 128..65536
    // (default 4096), threshold to 0..100 (default 70).
    static void setReadBufferSize(unsigned size);
    static void setReadBufferThreshold(unsigned percent);
    static unsigned getReadBufferSize();
    static unsigned getReadBufferThreshold();

    // Dispatch of one completion; false ends the calling worker.
    bool run(ZQIORequest* request, uint32_t error, uint32_t bytes);

protected:
    void readCompletion(ZQIORequest* request, uint32_t bytes);
    void writeCompletion(ZQIORequest* request, uint32_t bytes);

private:
    struct Gate;
    static int workerMain(void* arg);
    void run_GCQS();
    bool startWorker();

    // Never set here: workers end on quit packets.
    bool m_stopping;
    bool m_terminated;
    unsigned m_iocpThreads;
    unsigned m_maxThreads;
    unsigned m_crThreads;
    ZQConnectionPool* m_pool;
    ZQIOStats m_stats;
    ZQThreadOnlyMutex m_statsMutex;
    std::atomic<int32_t> m_busy;
    std::atomic<int32_t> m_trimGuard;
    std::atomic<int32_t> m_collectGuard;
    std::atomic<uint32_t> m_plainAdded, m_plainRemoved, m_secureAdded, m_secureRemoved;
    zqCompletionPort* m_port;
    bool m_iocpOnly;
    ZQPool<ZQMemory>* m_readPool;
    std::shared_ptr<Gate> m_gate;
    unsigned m_collectPeriod;
    int m_collectIdle;
    unsigned m_collectLimit;
    int m_sendTimeoutMs;
};

#endif
