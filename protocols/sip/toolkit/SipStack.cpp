// The toolkit layer on libre: the stack's start-up (transports, listeners,
// name servers), its trace and debug logs, and its resource counts. With the
// other files of protocols/sip/toolkit/, the only part of the plug-in that
// includes libre.
#include "protocols/sip/toolkit/SipStack_internal.h"

#include <cstdio>

#define DEBUG_MODULE "siptk"
#define DEBUG_LEVEL 5
#include <re_dbg.h>

#include "protocols/sip/toolkit/LibreAdaptation.h"
#include "protocols/sip/toolkit/TcpIntake.h"

namespace siptk {

thread_local Stack::Impl* tl_stack = nullptr;

namespace {

bool g_libreReady = false;

} // namespace

void Stack::Impl::onTrace(bool tx, enum sip_transp tp, const sa* src, const sa* dst, const uint8_t* pkt, size_t len,
                          void* arg)
{
    Impl* self = static_cast<Impl*>(arg);
    if (self != nullptr && !tx && tp == SIP_TRANSP_UDP && dst != nullptr)
        (void)self->measureLag(*dst, true);
    if (self == nullptr || (self->config.msgLogFilters & LOG_FILTER_INFO) == 0 || pkt == nullptr)
        return;
    try {
        if (len > kMaxMessageSize)
            len = kMaxMessageSize;
        std::string message(reinterpret_cast<const char*>(pkt), len);
        // As the UDP intake will send it.
        if (tx && tp == SIP_TRANSP_UDP && message.compare(0, 4, "SIP/") != 0)
            (void)rewriteCallVia(self, message);
        std::string text = std::string(tx ? "SEND " : "RECV ") + sip_transp_name(tp) + " " +
                           addrText(*src) + " -> " + addrText(*dst) + "\n" + message;
        self->writeLog(self->config.msgLogFilters, LOG_FILTER_INFO, maskCredentials(text));
    } catch (...) {
    }
}

bool writeLibreLine(unsigned filter, const char* text, size_t length)
{
    Stack::Impl* self = tl_stack;
    if (self == nullptr || text == nullptr)
        return false;
    try {
        std::string line(text, length);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        self->writeLog(self->config.defaultLogFilters, filter, maskCredentials(line));
    } catch (...) {
    }
    return true;
}

// libre's debug lines are its thread's: the handler is process-wide, so it
// finds the stack of the calling thread, and writes a line of a thread that
// runs none to the standard error, as libre would without a handler.
void Stack::Impl::onDebug(int level, const char* text, size_t length, void*)
{
    unsigned filter = level <= 2   ? LOG_FILTER_EXCEP
                      : level == 3 ? LOG_FILTER_ERROR
                      : level == 4 ? LOG_FILTER_WARNING
                      : level <= 6 ? LOG_FILTER_INFO
                                   : LOG_FILTER_DEBUG;
    if (!writeLibreLine(filter, text, length) && text != nullptr)
        (void)std::fwrite(text, 1, length, stderr);
}

Stack::Stack() : m_impl(new Impl)
{
    tmr_init(&m_impl->checkTimer);
    tmr_init(&m_impl->deferTimer);
    tmr_init(&m_impl->busyTimer);
}

Stack::~Stack()
{
    if (tl_stack == m_impl)
        tl_stack = nullptr;
    tmr_cancel(&m_impl->deferTimer);
    delete m_impl;
}

int Stack::construct(const StackConfig& config)
{
    Impl* d = m_impl;
    if (d->stack != nullptr)
        return SIPTK_ILLEGAL_ACTION;
    if (config.udpAddresses.empty() || config.udpAddresses.size() != config.udpPorts.size())
        return SIPTK_BAD_PARAM;
    d->config = config;
    if (!g_libreReady) {
        if (libre_init() != 0)
            return SIPTK_ERROR;
        g_libreReady = true;
    }
    (void)re_thread_init();
    tl_stack = d;

    unsigned filters = config.defaultLogFilters | config.msgLogFilters;
    dbg_init((filters & LOG_FILTER_DEBUG) != 0 ? DBG_DEBUG : DBG_WARNING, DBG_NONE);
    dbg_handler_set(&Impl::onDebug, nullptr);

    // The system's name servers for the names the stack sends to; without
    // them only numeric destinations work.
    char domain[64] = "";
    sa servers[4];
    uint32_t serverCount = 4;
    if (dns_srv_get(domain, sizeof domain, servers, &serverCount) == 0 && serverCount > 0)
        (void)dnsc_alloc(&d->dns, nullptr, servers, serverCount);

    int err = sip_alloc(&d->stack, d->dns, hashSize(config.maxTransactions), hashSize(config.maxTransactions),
                        hashSize(config.maxConnections), "KVR", nullptr, d);
    if (err != 0)
        return SIPTK_ERROR;
    {
        // An address that cannot be bound (one going away, a tentative one)
        // is left out; the stack needs one UDP address at least.
        size_t udp = 0;
        for (size_t i = 0; i < config.udpAddresses.size(); ++i) {
            sa local;
            if (sa_set_str(&local, config.udpAddresses[i].c_str(), config.udpPorts[i]) == 0 &&
                sip_transp_add(d->stack, SIP_TRANSP_UDP, &local) == 0)
                ++udp;
            else
                d->writeLog(config.defaultLogFilters, LOG_FILTER_ERROR,
                            "UDP address " + config.udpAddresses[i] + " could not be bound");
        }
        if (udp == 0)
            goto fail;
        d->intake.context = d;
        d->intake.rewrite = &Impl::rewriteCallVia;
        d->intake.log = [](void* context, const std::string& text) {
            Impl* self = static_cast<Impl*>(context);
            self->writeLog(self->config.defaultLogFilters, LOG_FILTER_WARNING, text);
        };
        if (attachUdpIntake(d->stack, &d->intake) != udp)
            d->writeLog(config.defaultLogFilters, LOG_FILTER_WARNING,
                        "UDP datagrams above 8192 bytes cannot be read on every address");
        if (config.tcpEnabled)
            setTcpIntake(&d->intake);
        for (size_t i = 0; config.tcpEnabled && i < config.tcpAddresses.size() && i < config.tcpPorts.size(); ++i) {
            sa local;
            if (sa_set_str(&local, config.tcpAddresses[i].c_str(), config.tcpPorts[i]) != 0 ||
                sip_transp_add(d->stack, SIP_TRANSP_TCP, &local) != 0)
                d->writeLog(config.defaultLogFilters, LOG_FILTER_ERROR,
                            "TCP address " + config.tcpAddresses[i] + " could not be bound");
        }
    }
    // INVITE dialogs first: the out-of-dialog listener takes what is left.
    if (sipsess_listen(&d->sessions, d->stack, static_cast<int>(hashSize(config.maxCallLegs)), &Impl::onInvite, d) != 0)
        goto fail;
    if (sip_listen(&d->listener, d->stack, true, &Impl::onRequest, d) != 0)
        goto fail;
    // The message checks before libre's transaction and dialog layers take
    // a request (retransmissions, CANCEL, in-dialog requests).
    if (sip_listen(&d->checker, d->stack, true, &Impl::onCheckRequest, d) != 0 ||
        !libre::listenFirst(d->stack, d->checker))
        goto fail;
    if (mqueue_alloc(&d->queue, &Impl::onQueue, d) != 0)
        goto fail;
    sip_set_trace_handler(d->stack, &Impl::onTrace);
    return SIPTK_OK;

fail:
    d->checker = static_cast<sip_lsnr*>(mem_deref(d->checker));
    d->listener = static_cast<sip_lsnr*>(mem_deref(d->listener));
    d->sessions = static_cast<sipsess_sock*>(mem_deref(d->sessions));
    sip_close(d->stack, true);
    d->stack = static_cast<sip*>(mem_deref(d->stack));
    d->queue = static_cast<mqueue*>(mem_deref(d->queue));
    return SIPTK_ERROR;
}

void Stack::setTransactionEvents(TransactionEvents* events)
{
    m_impl->events = events;
}

bool Stack::reserveCallLeg()
{
    unsigned now = m_impl->callLegs.load(std::memory_order_relaxed);
    do {
        if (now >= static_cast<unsigned>(m_impl->config.maxCallLegs)) {
            m_impl->outOfResources.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
    } while (!m_impl->callLegs.compare_exchange_weak(now, now + 1, std::memory_order_relaxed));
    return true;
}

void Stack::releaseCallLeg()
{
    unsigned now = m_impl->callLegs.load(std::memory_order_relaxed);
    while (now > 0 && !m_impl->callLegs.compare_exchange_weak(now, now - 1, std::memory_order_relaxed)) {
    }
}

Resources Stack::resources() const
{
    const Impl* d = m_impl;
    const StackConfig& c = d->config;
    Resources r;
    r.callLegs = {static_cast<unsigned>(c.maxCallLegs), d->callLegs.load(std::memory_order_relaxed)};
    r.transactions = {static_cast<unsigned>(c.maxTransactions), d->transactions.load(std::memory_order_relaxed)};
    r.connections = {static_cast<unsigned>(c.maxConnections), d->connectionCount.load(std::memory_order_relaxed)};
    unsigned posts = d->pendingPosts.load(std::memory_order_relaxed);
    r.readBuffers = {static_cast<unsigned>(c.numOfReadBuffers), 0};
    r.queueElements = {static_cast<unsigned>(c.processingQueueSize), posts};
    r.queueEvents = {static_cast<unsigned>(c.processingQueueSize), posts};
    unsigned refused = d->outOfResources.load(std::memory_order_relaxed);
    r.outOfResourceEvents = {refused, refused};
    // Messages are held by the live transactions.
    r.msgPool = {static_cast<unsigned>(c.maxTransactions), d->transactions.load(std::memory_order_relaxed)};
    return r;
}

const StackConfig& Stack::config() const
{
    return m_impl->config;
}

} // namespace siptk
