// The channel machinery the two administration adaptors share: a
// connection's channel (its current transport, a placeholder until the
// first bytes arrive) and an adaptor that forwards the engine's up-calls to
// the channel's transport; and the small configuration readers both use.
//
// Threads: the engine's workers; a channel's transport is swapped under the
// channel's lock.
#ifndef KVR_CONTROL_HTTP_ADMIN_WDXCHANNELADAPTOR_H
#define KVR_CONTROL_HTTP_ADMIN_WDXCHANNELADAPTOR_H

#include <cstdint>
#include <initializer_list>

#include "PLQMGUtils/ZQConfigNode.h"
#include "PLQMGUtils/ZQThreadAnnotations.h"
#include "PLQMGUtils/ZQThreadOnlyMutex.h"
#include "PLQMGUtils/ZQTransport.h"
#include "control/plqmg_control_http/util/ZQProtocolAdaptor.h"

// A connection's channel: its current transport and the engine's flag.
class ZQChannel : public ZQObject {
public:
    ZQChannel(int32_t id, ZQAsyncIO* engine, bool flag);
    ~ZQChannel() override;
    int32_t getId() const { return m_id; }
    bool getFlag() const { return m_flag; }
    ZQTransportPtr getTransport() const;
    void setTransport(const ZQTransportPtr& transport);

private:
    int32_t m_id;
    bool m_flag;
    mutable ZQThreadOnlyMutex m_lock;
    ZQTransportPtr m_transport GUARDED_BY(m_lock);
};

class ZQChannelPtr : public ZQPtr<ZQChannel> {
public:
    ZQChannelPtr(ZQChannel* ptr = nullptr) : ZQPtr<ZQChannel>(ptr) {}
    ZQChannelPtr(const ZQChannelPtr& other) = default;
    ZQChannelPtr& operator=(const ZQChannelPtr& other) = default;
    ~ZQChannelPtr() override = default;
};

// Channels with a placeholder transport; every up-call goes to the
// channel's current transport. Choosing the transport on the first bytes
// (onReadComplete, createTransport) is the subclass's.
class WDXChannelAdaptor : public ZQProtocolAdaptor {
public:
    explicit WDXChannelAdaptor(const ZQString& name) : ZQProtocolAdaptor(name) {}

    ZQObjectPtr createChannel(int32_t id, ZQObjectPtr* out, bool flag, int listenerFlag) override;
    bool onConnect(const ZQObjectPtr& channel) override;
    void disconnect(const ZQObjectPtr& channel) override;
    bool queueRead(const ZQObjectPtr& channel) override;
    bool queueWrite(const ZQObjectPtr& channel) override;
    void onWriteComplete(const ZQObjectPtr& channel, uint32_t bytes) override;
    bool canGC(const ZQObjectPtr& channel) override;

protected:
    // No name table when accepted peers are matched against the rules.
    ZQDNSLookupTable* dnsLookupTable() override { return nullptr; }
    static ZQTransportPtr transportOf(const ZQObjectPtr& channel);
};

// The node at path below node (null when a step is missing).
ZQConfigNodePtr adminConfigChild(ZQConfigNodePtr node, std::initializer_list<const char16_t*> path);
// The trimmed text of node's child name (empty when missing).
ZQString adminConfigText(const ZQConfigNodePtr& node, const char16_t* name);
// The integer of node's child name; missing when it has no text.
int adminConfigInt(const ZQConfigNodePtr& node, const char16_t* name, int missing);

#endif
