// The auxiliary connection pool of one leg service: connections of
// category 3 to the service's application that carry the legs' media, each
// with a fixed number of leg slots. The pool opens and closes connections
// so that the free slots stay between a lower and an upper bound read from
// the "AuxConnectionPool" element of rtmp.xml.
//
// Threads: slots are taken and given back on the threads that set legs up
// and tear them down, status reports come on the message thread. Every
// operation holds the pool's lock, also while connections are opened and
// closed.
#ifndef KVR_PROTO_RTMP_RTMPAUXCONNECTIONPOOL_H
#define KVR_PROTO_RTMP_RTMPAUXCONNECTIONPOOL_H

#include <cstdint>
#include <list>
#include <map>
#include <vector>

#include "PLQMGUtils/ZQConfigNode.h"
#include "PLQMGUtils/ZQObject.h"
#include "PLQMGUtils/ZQString.h"
#include "PLQMGUtils/ZQThreadAnnotations.h"
#include "PLQMGUtils/ZQThreadOnlyMutex.h"
#include "protocols/plqmg_proto_rtmp/RTMPConnection.h"

class RTMPAuxConnectionPool : public ZQObject {
public:
    static constexpr uint32_t kDefaultLoadPerConnection = 5;
    static constexpr uint32_t kDefaultMinFreeSlots = 10;
    static constexpr uint32_t kDefaultMaxFreeSlots = 100;

    // Configures from node (none: stays off) and, when enabled, opens the
    // first connections to url. connectArguments are the leg service's
    // encoded connect arguments (service name and passcode), sent by every
    // auxiliary connection; queue is the leg service's, so that their
    // status reports reach it.
    RTMPAuxConnectionPool(const ZQConfigNodePtr& node, const std::vector<uint8_t>& connectArguments,
                          const ZQString& serviceName, const RtmpMGMessageQueuePtr& queue, const ZQString& url);
    ~RTMPAuxConnectionPool() override;

    bool isEnabled();
    // A connection with a free slot, or none (logged). Connections still
    // connecting are passed over; one found closed after its first status
    // report leaves the pool's free slots, so that growth replaces it.
    RTMPConnectionPtr takeConnection();
    // Gives a slot taken from connection back.
    void returnConnection(const RTMPConnectionPtr& connection);
    // A status report of one of the pool's connections (logged only).
    void onStatus(const RtmpMGMessagePtr& message);

    // Counts, for status and tests.
    uint32_t connectionCount();
    uint32_t freeSlots();
    uint32_t totalSlots();
    uint32_t loadPerConnection();
    uint32_t minFreeSlots();
    uint32_t maxFreeSlots();
    // The pool's connections in creation order.
    std::vector<RTMPConnectionPtr> connections();

private:
    struct ConnectionOrder {
        bool operator()(const RTMPConnectionPtr& a, const RTMPConnectionPtr& b) const
        {
            return a.Ptr() < b.Ptr();
        }
    };

    void configure(const ZQConfigNodePtr& node) REQUIRES(m_lock);
    void rebalance() REQUIRES(m_lock);
    void grow() REQUIRES(m_lock);
    void shrink() REQUIRES(m_lock);
    // Takes connection out of the list; its release happens in released.
    void dropConnection(const RTMPConnectionPtr& connection, std::vector<RTMPConnectionPtr>& released)
        REQUIRES(m_lock);

    std::list<RTMPConnectionPtr> m_connections GUARDED_BY(m_lock);
    std::map<RTMPConnectionPtr, uint32_t, ConnectionOrder> m_free GUARDED_BY(m_lock);
    // Connections found closed while legs still use them: legs on each.
    std::map<RTMPConnectionPtr, uint32_t, ConnectionOrder> m_closedInUse GUARDED_BY(m_lock);
    uint32_t m_load GUARDED_BY(m_lock) = kDefaultLoadPerConnection;
    uint32_t m_minFree GUARDED_BY(m_lock) = kDefaultMinFreeSlots;
    uint32_t m_maxFree GUARDED_BY(m_lock) = kDefaultMaxFreeSlots;
    uint32_t m_target GUARDED_BY(m_lock) = 0;
    uint32_t m_connectionCount GUARDED_BY(m_lock) = 0;
    uint32_t m_totalSlots GUARDED_BY(m_lock) = 0;
    uint32_t m_freeSlots GUARDED_BY(m_lock) = 0;
    bool m_enabled GUARDED_BY(m_lock) = false;
    ZQThreadOnlyMutex m_lock;
    const std::vector<uint8_t> m_connectArguments;
    const ZQString m_serviceName;
    const ZQString m_url;
    const RtmpMGMessageQueuePtr m_queue;
};

class RTMPAuxConnectionPoolPtr : public ZQPtr<RTMPAuxConnectionPool> {
public:
    RTMPAuxConnectionPoolPtr(RTMPAuxConnectionPool* pool = nullptr) : ZQPtr<RTMPAuxConnectionPool>(pool) {}
    RTMPAuxConnectionPoolPtr(const RTMPAuxConnectionPoolPtr& other) = default;
    RTMPAuxConnectionPoolPtr& operator=(const RTMPAuxConnectionPoolPtr& other) = default;
    ~RTMPAuxConnectionPoolPtr() override = default;
};

#endif
