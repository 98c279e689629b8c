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

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "PLQMGUtils/SockAddrStore.h"
#include "PLQMGUtils/ZQCommBridge.h"
#include "PLQMGUtils/ZQConfigNode.h"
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
    // Minimum milliseconds between accepts on one listener; -1: taken from
    // maxConnectionRate (set by the configuration reader from a fractional
    // "MaxConnectionRate").
    int acceptInterval = -1;
};

// One listening address: its socket factory (owning the listening socket),
// the host text as configured (empty: every local address), the port, the
// resolved address it binds and the secure attribute, which only changes
// the description. listening is set by the listener thread while it runs
// its accept loop.
class ZQListenerInfo {
public:
    ZQListenerInfo(const ZQString& host, int port, const SockAddrStore& address, bool secure);
    virtual ~ZQListenerInfo() = default;
    ZQCommBridge& getBridge() { return m_bridge; }
    ZQString getHost() const { return m_host; }
    int getPort() const { return m_port; }
    const SockAddrStore& getAddress() const { return m_address; }
    bool isSecure() const { return m_secure; }
    bool isListening() const { return m_listening.load(); }
    void setListening(bool on) { m_listening.store(on); }
    ZQString getStrFamily() const { return m_address.getStrFamily(); }
    void closeListener() { m_bridge.closeListener(); }
    // "host:port", or the port alone for an empty host (failure texts).
    ZQString getFailureName() const;
    // The listener thread's text: [host:]port[ (secure)] and the family.
    ZQString getDescription() const;

private:
    friend class ZQProtocolAdaptor;
    ZQCommBridge m_bridge{ZQCommBridge::STREAM};
    ZQString m_host;
    int m_port;
    SockAddrStore m_address;
    std::atomic<bool> m_listening{false};
    bool m_secure;
    // Adaptor bookkeeping: the listener flag handed to the engine and the
    // running state of its thread (for the stop wait).
    int m_index = 0;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_running = false;
};
using ZQListenerInfoPtr = std::shared_ptr<ZQListenerInfo>;

class ZQProtocolAdaptor : public ZQAsyncIO {
public:
    explicit ZQProtocolAdaptor(const ZQString& name);
    ~ZQProtocolAdaptor() override;

    // init, then a listener per address besides those added, and
    // startListeners (no listener at all: the engine alone, for imported
    // connections); false (logged, 0xC000045A with the adaptor's name) when
    // a listener cannot be opened or none listens. An order other than "DA"
    // and "AD" with a list set is warned about once.
    bool start(const ZQIOSettings& settings, const std::vector<SockAddrStore>& addresses);
    // A thread per listener (one that cannot be made drops its listener),
    // then up to 60 passes of 1 s until all listen; those that do not are
    // dropped (0xC00003ED). True when at least one listens.
    bool startListeners();
    // Closes the listening sockets and waits for the threads (up to 60
    // passes of 1 s; a record still in use stays alive until its thread
    // ends); true when all ended, else 0xC00003EE.
    bool stopListeners();
    // stopListeners, onListenersStopped, then the engine's term; false from
    // either of the first two stops here and leaves the engine running.
    virtual bool term();
    // stopListeners and the engine's term, without the hook (destructors,
    // and owners that keep no state of their own for it).
    void stop();
    // Tests: the passes of 1 s stopListeners waits (60 by default).
    static void setStopWaitPasses(int passes);
    // The address rules from their texts (comma lists, "Deny,Allow" or
    // "Allow,Deny"); called before start, added to the settings' lists.
    bool setAllowList(const ZQString& text);
    bool setDenyList(const ZQString& text);
    bool setOrder(const ZQString& text);
    bool importConnection(ZQBuffer& record, int listenerFlag) override;
    // Adds a listener whose socket its owner has already opened (its
    // bridge's createListener); start starts a thread for it too. Called
    // before start.
    void addListener(const ZQListenerInfoPtr& listener);

    // Local port of listener i (tests bind port 0).
    int getListenPort(size_t i);
    const ZQString& getName() const { return m_name; }
    const std::vector<ZQListenerInfoPtr>& getListeners() const { return m_listeners; }

    // The adaptor's settings beneath resourceLimits (Server/ResourceLimits):
    // the element named protocol under "Protocol", or resourceLimits itself
    // when there is none; each key is looked for under its "Admin" child
    // first, then directly. "SocketSndBuf", "SocketRcvBuf" (taken above 0),
    // "MaxConnectionRate" (a decimal fraction; above 0 gives an accept
    // interval of 1000 / rate ms) and "MaxListenQueueSize" (above 0; else 20).
    static void readSettings(const ZQConfigNodePtr& resourceLimits, const ZQString& protocol, ZQIOSettings& out);

protected:
    // The name table handed to the address filter of each accept.
    virtual ZQDNSLookupTable* dnsLookupTable() { return &m_dns; }
    // A listener whose thread failed could not be given a new thread.
    virtual void onListenerThreadFailure(const ZQListenerInfoPtr&) {}
    // term's step between the listeners' stop and the engine's; false ends
    // term there.
    virtual bool onListenersStopped() { return true; }
    bool stopAll();

private:
    bool startListenerThread(const ZQListenerInfoPtr& l);
    static int listenerMain(void* arg);
    ZQConnection* acceptNext(ZQListenerInfo& l, int64_t interval, int64_t& overrun);

    ZQString m_name;
    ZQIOSettings m_settings;
    ZQFilterList m_allow;
    ZQFilterList m_deny;
    ZQString m_order;
    std::vector<ZQListenerInfoPtr> m_listeners;
    ZQDNSLookupTable m_dns;
};

// Each bound socket's channel is a UDPTransport over the session that
// createSession makes; the up-calls go to the transport. The socket buffer
// sizes come from Server/ResourceLimits/Protocol/UDP ("SocketSndBuf",
// "SocketRcvBuf", taken above 0; else -1, the system's default).
class UDPProtocolAdaptor : public ZQAsyncIO {
public:
    // root: the main tree of the server configuration (null: defaults).
    explicit UDPProtocolAdaptor(const ZQString& name, const ZQConfigNodePtr& root = ZQConfigNodePtr());
    ~UDPProtocolAdaptor() override;
    // The engine with its fixed sizes (4 completion-port threads, at most
    // 10, 4 completion-routine threads, a table of 5000 and 256 overflow
    // buckets), then a bound datagram connection per address, each added to
    // the engine (listener flag = its index). False when the engine or a
    // socket cannot be made.
    bool start(const std::vector<SockAddrStore>& addresses);
    void stop();
    // The local port of bound socket i.
    int getBoundPort(size_t i);
    int getSendBufferSize() const { return m_sendBuffer; }
    int getReceiveBufferSize() const { return m_receiveBuffer; }

    virtual UDPSessionPtr createSession() = 0;

    // Peer id 0 gets no transport.
    ZQObjectPtr createChannel(int32_t id, ZQObjectPtr* out, bool secure, int listenerFlag) override;
    bool onConnect(const ZQObjectPtr& channel) override;
    void disconnect(const ZQObjectPtr& channel) override;
    bool queueRead(const ZQObjectPtr& channel) override;
    bool queueWrite(const ZQObjectPtr& channel) override;
    void onWriteComplete(const ZQObjectPtr& channel, uint32_t bytes) override;
    void onReadCompleteFrom(const ZQObjectPtr& channel, const ZQBuffer& buffer, uint32_t bytes,
                            const SockAddrStore* from, int fromLength) override;
    // UDP knows no transport kinds: always empty.
    ZQObjectPtr createTransport(const ZQString& name, const ZQObjectPtr& channel) override;
    // False: a bound socket that stays quiet is never swept (nothing would
    // bind it again).
    bool canGC(const ZQObjectPtr& channel) override;
    bool importConnection(ZQBuffer& record, int listenerFlag) override;

private:
    ZQString m_name;
    bool m_started;
    int m_sendBuffer = -1;
    int m_receiveBuffer = -1;
    std::vector<int32_t> m_bound;
};

#endif
