#include "control/plqmg_control_http/util/ZQProtocolAdaptor.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "PLQMGUtils/DiagnosticLogger.h"
#include "PLQMGUtils/DiagnosticMessage.h"
#include "PLQMGUtils/ZQBuffer.h"
#include "PLQMGUtils/ZQConnection.h"
#include "PLQMGUtils/ZQSleep.h"
#include "PLQMGUtils/ZQThread.h"
#include "platform/zqSocket.h"
#include "control/plqmg_control_http/util/ZQRuleText.h"

struct ZQProtocolAdaptor::Listener {
    ZQProtocolAdaptor* owner = nullptr;
    ZQCommBridge bridge{ZQCommBridge::STREAM};
    int index = 0;
    std::mutex mutex;
    std::condition_variable ended;
    bool running = false;
};

ZQProtocolAdaptor::ZQProtocolAdaptor(const ZQString& name) : m_name(name) {}

bool ZQProtocolAdaptor::setAllowList(const ZQString& text)
{
    zqAddRuleList(text, m_allow);
    return true;
}

bool ZQProtocolAdaptor::setDenyList(const ZQString& text)
{
    zqAddRuleList(text, m_deny);
    return true;
}

bool ZQProtocolAdaptor::setOrder(const ZQString& text)
{
    if (m_order.isEmpty())
        m_order = u"DA";
    zqSetRuleOrder(text, m_order);
    return true;
}

ZQProtocolAdaptor::~ZQProtocolAdaptor()
{
    stop();
}

bool ZQProtocolAdaptor::start(const ZQIOSettings& settings, const std::vector<SockAddrStore>& addresses)
{
    m_settings = settings;
    m_settings.allow.insert(m_settings.allow.end(), m_allow.begin(), m_allow.end());
    m_settings.deny.insert(m_settings.deny.end(), m_deny.begin(), m_deny.end());
    if (!m_order.isEmpty())
        m_settings.order = m_order;
    if (!init(settings.iocpThreads, settings.maxThreads, 0, settings.slotCount, settings.stripeCount))
        return false;
    if ((!settings.allow.empty() || !settings.deny.empty()) && !ZQCommBridge::isKnownOrder(settings.order)) {
        ZQString text;
        text.format(u"%S: unknown filter order \"%S\": the lists set are applied (deny only, else allow then deny)",
                    m_name.c_str(), settings.order.c_str());
        DiagnosticLogger::Instance()->log(WarningMessage(0x107, 0x40000495, text));
    }
    bool ok = true;
    for (size_t i = 0; i < addresses.size() && ok; ++i) {
        auto l = std::make_shared<Listener>();
        l->owner = this;
        l->index = int(i);
        SockAddrStore address = addresses[i];
        ZQString error;
        if (!l->bridge.createListener(&address, error, settings.sendBuffer, settings.receiveBuffer,
                                      settings.backlog)) {
            DiagnosticLogger::Instance()->log(ErrorMessage(0x107, int(0xC000045A), m_name, error));
            ok = false;
            break;
        }
        l->running = true;
        auto* arg = new std::shared_ptr<Listener>(l);
        if (zqCreateThread(0, &ZQProtocolAdaptor::listenerMain, arg, 0) == 0) {
            delete arg;
            l->running = false;
            DiagnosticLogger::Instance()->log(ErrorMessage(0x107, int(0xC000045A), m_name, ZQString()));
            ok = false;
        }
        m_listeners.push_back(l);
    }
    return ok;
}

int ZQProtocolAdaptor::listenerMain(void* p)
{
    std::shared_ptr<Listener> l = *static_cast<std::shared_ptr<Listener>*>(p);
    delete static_cast<std::shared_ptr<Listener>*>(p);
    ZQProtocolAdaptor* owner = l->owner;
    const ZQIOSettings& s = owner->m_settings;
    // Pacing: at most one accept per interval on this listener; a late
    // wake-up shortens the next wait.
    const int64_t interval = s.maxConnectionRate > 0 ? 1000 / s.maxConnectionRate : 0;
    int64_t overrun = 0;
    for (;;) {
        bool error = false;
        const auto started = std::chrono::steady_clock::now();
        ZQConnection* conn = l->bridge.accept(s.allow, s.deny, s.order, &owner->m_dns, nullptr, &error);
        if (interval > 0 && l->bridge.getListenSocket() != ZQ_INVALID_SOCKET) {
            using std::chrono::milliseconds;
            const int64_t elapsed = std::max<int64_t>(
                0, std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - started).count());
            const int64_t remaining = interval - overrun;
            if (elapsed >= remaining) {
                overrun = 0;
            } else {
                const auto before = std::chrono::steady_clock::now();
                plq::util::msleep(uint32_t(remaining - elapsed));
                const int64_t slept =
                    std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - before).count();
                overrun = std::max<int64_t>(0, slept - (remaining - elapsed));
            }
        }
        if (conn != nullptr) {
            owner->addAcceptedConnection(conn, l->index);
            continue;
        }
        if (l->bridge.getListenSocket() == ZQ_INVALID_SOCKET)
            break;
        // A failing accept (descriptors used up) is not retried in a spin.
        if (error)
            plq::util::msleep(1);
    }
    std::lock_guard<std::mutex> g(l->mutex);
    l->running = false;
    l->ended.notify_all();
    return 0;
}

void ZQProtocolAdaptor::stop()
{
    for (auto& l : m_listeners)
        l->bridge.closeListener();
    for (int pass = 0; pass < 60; ++pass) {
        bool all = true;
        for (auto& l : m_listeners) {
            std::unique_lock<std::mutex> g(l->mutex);
            if (l->running && !l->ended.wait_for(g, std::chrono::seconds(1), [&] { return !l->running; }))
                all = false;
        }
        if (all)
            break;
    }
    // Records of threads still running stay alive through the threads' own
    // references.
    m_listeners.clear();
    term();
}

int ZQProtocolAdaptor::getListenPort(size_t i)
{
    if (i >= m_listeners.size())
        return -1;
    SockAddrStore local(unsigned(m_listeners[i]->bridge.getListenSocket()), SockAddrStore::GetByLocal, AF_INET);
    return uint16_t(local.getPort());
}

bool ZQProtocolAdaptor::importConnection(ZQBuffer& record, int listenerFlag)
{
    ZQCommBridge bridge(ZQCommBridge::STREAM);
    ZQConnection* conn = bridge.import(record);
    if (conn == nullptr)
        return false;
    addConnection(nullptr, conn, ZQBuffer(), listenerFlag);
    return true;
}

UDPProtocolAdaptor::UDPProtocolAdaptor(const ZQString& name) : m_name(name), m_started(false) {}

UDPProtocolAdaptor::~UDPProtocolAdaptor()
{
    stop();
}

bool UDPProtocolAdaptor::start(const ZQIOSettings& settings, const std::vector<SockAddrStore>& addresses)
{
    // An engine that cannot start serves nothing: refuse.
    if (!init(settings.iocpThreads, settings.maxThreads, 0, settings.slotCount, settings.stripeCount))
        return false;
    m_started = true;
    ZQCommBridge bridge(ZQCommBridge::DATAGRAM);
    for (size_t i = 0; i < addresses.size(); ++i) {
        ZQConnection* conn = bridge.bind(addresses[i].getIp(), addresses[i].getPort(), true);
        if (conn == nullptr) {
            DiagnosticLogger::Instance()->log(ErrorMessage(0x107, int(0xC000045A), m_name, ZQString()));
            return false;
        }
        ZQObjectPtr channel;
        addConnection(&channel, conn, ZQBuffer(), int(i));
        if (!channel)
            return false;
        m_bound.push_back(int32_t(static_cast<UDPTransport*>(channel.Ptr())->getId()));
    }
    return true;
}

int UDPProtocolAdaptor::getBoundPort(size_t i)
{
    ZQIOHandlePtr h = i < m_bound.size() ? queryHandle(m_bound[i]) : ZQIOHandlePtr();
    if (!h || h->getConnection() == nullptr)
        return -1;
    bool v6 = SockAddrStore::isIPV6();
    SockAddrStore local(unsigned(h->getConnection()->getSocket()), SockAddrStore::GetByLocal,
                        v6 ? AF_INET6 : AF_INET);
    return uint16_t(local.getPort());
}

ZQObjectPtr UDPProtocolAdaptor::createChannel(int32_t id, ZQObjectPtr*, bool, int)
{
    UDPSessionPtr session = createSession();
    if (!session)
        return ZQObjectPtr();
    return ZQObjectPtr(new UDPTransport(uint32_t(id), this, session));
}

bool UDPProtocolAdaptor::onConnect(const ZQObjectPtr&)
{
    return true;
}

void UDPProtocolAdaptor::disconnect(const ZQObjectPtr& channel)
{
    static_cast<UDPTransport*>(channel.Ptr())->onDisconnect();
}

bool UDPProtocolAdaptor::queueRead(const ZQObjectPtr& channel)
{
    return static_cast<UDPTransport*>(channel.Ptr())->queueRead();
}

bool UDPProtocolAdaptor::queueWrite(const ZQObjectPtr& channel)
{
    return static_cast<UDPTransport*>(channel.Ptr())->queueWrite();
}

void UDPProtocolAdaptor::onWriteComplete(const ZQObjectPtr& channel, uint32_t bytes)
{
    static_cast<UDPTransport*>(channel.Ptr())->onWriteComplete(bytes);
}

void UDPProtocolAdaptor::onReadCompleteFrom(const ZQObjectPtr& channel, const ZQBuffer& buffer, uint32_t bytes,
                                            const SockAddrStore* from, int fromLength)
{
    static_cast<UDPTransport*>(channel.Ptr())->onReadComplete(buffer, bytes, *from, fromLength);
}

ZQObjectPtr UDPProtocolAdaptor::createTransport(const ZQString&, const ZQObjectPtr&)
{
    return ZQObjectPtr();
}

bool UDPProtocolAdaptor::canGC(const ZQObjectPtr& channel)
{
    return static_cast<UDPTransport*>(channel.Ptr())->canGC();
}

void UDPProtocolAdaptor::stop()
{
    if (m_started)
        term();
    m_started = false;
    m_bound.clear();
}

bool UDPProtocolAdaptor::importConnection(ZQBuffer&, int)
{
    return false;
}
