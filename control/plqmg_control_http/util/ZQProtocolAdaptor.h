// ZQProtocolAdaptor: the listening adaptor, an engine with one stream
// ZQCommBridge and one listener thread per listening address; every
// accepted connection goes to addAcceptedConnection. UDPProtocolAdaptor: the
// datagram adaptor over UDPTransport.
//
// Threads: start and stop on one controlling thread; each listener thread
// runs accept until stop closes its listener, then ends; stop joins them
// before it terminates the engine.
#ifndef KVR_CONTROL_UTIL_ZQPROTOCOLADAPTOR_H
#define KVR_CONTROL_UTIL_ZQPROTOCOLADAPTOR_H

#include <memory>
#include <vector>

#include "PLQMGUtils/SockAddrStore.h"
#include "PLQMGUtils/ZQCommBridge.h"
#include "control/plqmg_control_http/util/UDPSession.h"
#include "control/plqmg_control_http/util/ZQAsyncIO.h"

// What start needs: the engine's sizes and the listeners' settings.
struct ZQIOSettings {
    unsigned iocpThreads = 2;
    unsigned maxThreads = 8;
    int slotCount = 1000;
    int stripeCount = 64;
    int sendBuffer = -1;
    int receiveBuffer = -1;
    int backlog = 128;
    ZQFilterList allow;
    ZQFilterList deny;
    ZQString order;
    // Accepts per second on each listener; 0 or less: no pacing.
    int maxConnectionRate = 0;
};

class ZQProtocolAdaptor : public ZQAsyncIO {
public:
    explicit ZQProtocolAdaptor(const ZQString& name);
    ~ZQProtocolAdaptor() override;

    // init, then a listener per address; false (logged, 0xC000045A with the
    // adaptor's name) when a listener cannot be opened or started. An order
    // other than "DA" and "AD" with a list set is warned about once.
    bool start(const ZQIOSettings& settings, const std::vector<SockAddrStore>& addresses);
    // Closes the listeners and waits for their threads (at most 60 passes
    // of 1 s; a record still in use stays alive until its thread ends), then
    // term.
    void stop();
    // The address rules from their texts (comma lists, "Deny,Allow" or
    // "Allow,Deny"); called before start, added to the settings' lists.
    bool setAllowList(const ZQString& text);
    bool setDenyList(const ZQString& text);
    bool setOrder(const ZQString& text);
    bool importConnection(ZQBuffer& record, int listenerFlag) override;

    // Local port of listener i (tests bind port 0).
    int getListenPort(size_t i);
    const ZQString& getName() const { return m_name; }

private:
    struct Listener;
    static int listenerMain(void* arg);

    ZQString m_name;
    ZQIOSettings m_settings;
    ZQFilterList m_allow;
    ZQFilterList m_deny;
    ZQString m_order;
    std::vector<std::shared_ptr<Listener>> m_listeners;
    ZQDNSLookupTable m_dns;
};

// Each bound socket's channel is a UDPTransport over the session that
// createSession makes; the up-calls go to the transport.
class UDPProtocolAdaptor : public ZQAsyncIO {
public:
    explicit UDPProtocolAdaptor(const ZQString& name);
    ~UDPProtocolAdaptor() override;
    // init and a bound datagram connection per address, each added to the
    // engine (listener flag = its index).
    bool start(const ZQIOSettings& settings, const std::vector<SockAddrStore>& addresses);
    void stop();
    // The local port of bound socket i.
    int getBoundPort(size_t i);

    virtual UDPSessionPtr createSession() = 0;

    ZQObjectPtr createChannel(int32_t id, ZQObjectPtr* out, bool secure, int listenerFlag) override;
    bool onConnect(const ZQObjectPtr& channel) override;
    void disconnect(const ZQObjectPtr& channel) override;
    bool queueRead(const ZQObjectPtr& channel) override;
    bool queueWrite(const ZQObjectPtr& channel) override;
    void onWriteComplete(const ZQObjectPtr& channel, uint32_t bytes) override;
    void onReadCompleteFrom(const ZQObjectPtr& channel, const ZQBuffer& buffer, uint32_t bytes,
                            const SockAddrStore* from, int fromLength) override;
    ZQObjectPtr createTransport(const ZQString& name, const ZQObjectPtr& channel) override;
    bool canGC(const ZQObjectPtr& channel) override;
    bool importConnection(ZQBuffer& record, int listenerFlag) override;

private:
    ZQString m_name;
    bool m_started;
    std::vector<int32_t> m_bound;
};

#endif
