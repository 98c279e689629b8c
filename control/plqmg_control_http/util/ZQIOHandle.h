// ZQIOHandle: the engine's record of one connection (the connection, the
// adaptor's channel, busy bytes, state, identifier, times, read size) with
// the wrapped connection operations; ZQConnectionPool: the engine's handles
// by 32-bit identifier (a slot table with generations, then stripes) and
// the idle sweep.
//
// Threads: engine workers, the engine's callers and the sweep reach handles
// at once. A handle's fields are guarded by its lock, one of 250 shared by
// every handle of the process; connection operations run outside it, the
// busy bytes keeping a second operation of a direction out. The slot table
// has its lock, each stripe its own (re-entrant: remove and sweep take them
// again through the engine). Lock order: table or stripe lock, then a
// handle lock.
#ifndef KVR_CONTROL_UTIL_ZQIOHANDLE_H
#define KVR_CONTROL_UTIL_ZQIOHANDLE_H

#include <atomic>
#include <cstdint>
#include <map>
#include <vector>

#include "PLQMGUtils/ZQObject.h"
#include "PLQMGUtils/ZQThreadOnlyMutex.h"

class SockAddrStore;
class ZQAsyncIO;
class ZQBuffer;
class ZQConnection;
class ZQGatherBuffer;
class ZQIOHandlePtr;
struct ZQIORequest;

class ZQIOHandle : public ZQObject {
public:
    enum State { OPEN = 1, CLOSING = 2, CLOSED = 3, CLAIMED = 4, CONSTRUCTED = 5 };

    // The engine makes handles only through this; the handle owns conn.
    static ZQIOHandlePtr create(ZQConnection* conn, ZQAsyncIO* engine);
    ZQIOHandle(const ZQIOHandle&) = delete;
    ZQIOHandle& operator=(const ZQIOHandle&) = delete;

    // Closes the connection (graceful: shutdown, else reset); true when the
    // handle is now closed (state 3 or 5). A close with an operation still
    // posted leaves state 2 and tells the engine.
    bool close(bool graceful);
    // close; true only for the one caller that moves state 3 to 4.
    bool closeAndClaim(bool graceful);
    // Clears the read busy byte and the read record's posted byte.
    int clearReadPending();
    // Clears the write busy byte and the write record's posted byte.
    int clearWritePending();
    // Drops both records' references on the handle when nothing is posted.
    bool canRelease();

    // Wrapped operations (each fails at once unless the state is open).
    bool readAsync(const ZQBuffer& buffer);
    int read(ZQBuffer& buffer);
    bool writeAsync(const ZQGatherBuffer& gather);
    bool writeAsync(const ZQBuffer& buffer);
    bool writeToAsync(const ZQGatherBuffer& gather, const SockAddrStore* to);
    bool writeToAsync(const ZQBuffer& buffer, const SockAddrStore* to);
    int writeSync(const ZQGatherBuffer& gather, int flag);
    int write(ZQBuffer& buffer, int flag);
    int write(const void* data, unsigned length, int flag);
    int writeSyncTo(const ZQGatherBuffer& gather, const SockAddrStore* to);
    int writeTo(ZQBuffer& buffer, const SockAddrStore* to);
    int writeTo(const void* data, unsigned length, const SockAddrStore* to);

    int64_t getCreated();
    int64_t getLastRead();
    int64_t getLastWrite();
    int64_t getLastActivity();
    // Tests age a handle with these.
    void setLastRead(int64_t t);
    void setLastWrite(int64_t t);
    int32_t getId();
    void setId(int32_t id);
    ZQObjectPtr getChannel();
    void setChannel(const ZQObjectPtr& channel);
    ZQConnection* getConnection() const { return m_connection; }
    ZQAsyncIO* getEngine() const { return m_engine; }
    int getState();
    uint32_t getReadSize();
    void setReadSize(uint32_t size);
    ZQThreadOnlyMutex& getLock() { return *m_lock; }
    bool isReadBusy();
    bool isWriteBusy();

protected:
    ~ZQIOHandle() override;

private:
    ZQIOHandle(ZQConnection* conn, ZQAsyncIO* engine);
    template <class F>
    int syncWrite(F op);
    bool failedAsyncWrite();
    // Under the lock: false unless open; sets the write busy byte (a second
    // queued write is reported when mustBeFree) and stamps the time.
    bool beginWrite(bool mustBeFree);
    int clearPending(uint8_t& pending, ZQIORequest* (ZQConnection::*record)() const, uint8_t ZQIORequest::*posted);

    ZQThreadOnlyMutex* m_lock;
    ZQConnection* m_connection;
    ZQAsyncIO* m_engine;
    ZQObjectPtr m_channel;
    uint8_t m_readPending;
    uint8_t m_writePending;
    uint16_t m_state;
    int32_t m_id;
    int64_t m_created;
    int64_t m_lastRead;
    int64_t m_lastWrite;
    uint32_t m_readSize;
};

class ZQIOHandlePtr : public ZQPtr<ZQIOHandle> {
public:
    ZQIOHandlePtr(ZQIOHandle* ptr = nullptr) : ZQPtr<ZQIOHandle>(ptr) {}
    ZQIOHandlePtr(const ZQIOHandlePtr& other) = default;
    ZQIOHandlePtr& operator=(const ZQIOHandlePtr& other) = default;
    ~ZQIOHandlePtr() override = default;
};

class ZQConnectionPool {
public:
    // slotCount below 1: every handle goes to the stripes.
    ZQConnectionPool(ZQAsyncIO* engine, int slotCount, int stripeCount);
    virtual ~ZQConnectionPool();
    ZQConnectionPool(const ZQConnectionPool&) = delete;
    ZQConnectionPool& operator=(const ZQConnectionPool&) = delete;

    int32_t add(const ZQIOHandlePtr& handle);
    ZQIOHandlePtr find(int32_t id);
    ZQIOHandlePtr remove(int32_t id);
    // Closes idle handles the engine's canGC allows (idleSeconds -1 with
    // strict: every handle); returns the handles visited.
    int sweep(int idleSeconds, bool strict);
    // Takes every stripe lock in table order, a loop the lock analysis
    // cannot follow.
    bool stripesEmpty() NO_THREAD_SAFETY_ANALYSIS;

private:
    void check(ZQIOHandle* handle, int64_t now, int idleSeconds, bool strict);

    ZQAsyncIO* m_engine;
    uint32_t m_stripeCount;
    std::map<uint32_t, std::map<int32_t, ZQIOHandlePtr>> m_buckets;
    std::vector<int32_t> m_counters;
    std::vector<ZQThreadOnlyMutex*> m_stripeLocks;
    ZQThreadOnlyMutex m_tableLock;
    int32_t m_freeHead;
    int32_t m_freeTail;
    int32_t m_slotCount;
    std::vector<int32_t> m_next;
    std::vector<ZQIOHandlePtr> m_slots;
    std::atomic<uint32_t> m_generation;
};

#endif
