#include "control/plqmg_control_http/util/ZQProtocolAdaptor.h"

#include <algorithm>
#include <atomic>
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
#include "platform/zqUdpSocket.h"
#include "control/plqmg_control_http/util/ZQRuleText.h"
#include "control/plqmg_control_http/util/ZQTrackedThread.h"

ZQListenerInfo::ZQListenerInfo(const ZQString& host, int port, const SockAddrStore& address, bool secure)
    : m_host(host), m_port(port), m_address(address), m_secure(secure)
{
}

ZQString ZQListenerInfo::getFailureName() const
{
    ZQString text;
    if (!m_host.isEmpty()) {
        text = m_host;
        text += u':';
    }
    text += ZQString::toString(m_port);
    return text;
}

ZQString ZQListenerInfo::getDescription() const
{
    ZQString text = getFailureName();
    if (m_secure)
        text += u" (secure)";
    text += m_address.getStrFamily();
    return text;
}

namespace {

// One second of a start or stop pass; 60 of them bound each wait.
constexpr int kWaitPasses = 60;
std::atomic<int> g_stopWaitPasses{kWaitPasses};

// The text of key under node's "Admin" child, else directly under node.
bool settingText(const ZQConfigNodePtr& node, const char16_t* key, ZQString& out)
{
    ZQConfigNodePtr admin = ZQConfigNode::SafeFindNode(node, u"Admin");
    ZQConfigNodePtr n = ZQConfigNode::SafeFindNode(admin, key);
    if (!n)
        n = ZQConfigNode::SafeFindNode(node, key);
    if (!n)
        return false;
    out = n->getData();
    out.trim();
    return !out.isEmpty();
}

ZQString joined(const std::vector<ZQString>& names)
{
    ZQString text;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0)
            text += u", ";
        text += names[i];
    }
    return text;
}

} // namespace

void ZQProtocolAdaptor::readSettings(const ZQConfigNodePtr& resourceLimits, const ZQString& protocol,
                                     ZQIOSettings& out)
{
    out.sendBuffer = -1;
    out.receiveBuffer = -1;
    out.acceptInterval = 0;
    out.backlog = 20;
    ZQConfigNodePtr node = ZQConfigNode::SafeFindNode(ZQConfigNode::SafeFindNode(resourceLimits, u"Protocol"),
                                                      protocol);
    if (!node)
        node = resourceLimits;
    ZQString text;
    if (settingText(node, u"SocketSndBuf", text) && text.atoi() > 0)
        out.sendBuffer = text.atoi();
    if (settingText(node, u"SocketRcvBuf", text) && text.atoi() > 0)
        out.receiveBuffer = text.atoi();
    if (settingText(node, u"MaxConnectionRate", text) && text.atof() > 0)
        out.acceptInterval = int(1000.0 / text.atof());
    if (settingText(node, u"MaxListenQueueSize", text) && text.atoi() > 0)
        out.backlog = text.atoi();
}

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
    // Listener threads call into this object: they end before it goes.
    stopAll();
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
    // The rules the listeners apply: the settings' lists with the ones set
    // on this adaptor.
    if ((!m_settings.allow.empty() || !m_settings.deny.empty()) && !ZQCommBridge::isKnownOrder(m_settings.order)) {
        ZQString text;
        text.format(u"%S: unknown filter order \"%S\": the lists set are applied (deny only, else allow then deny)",
                    m_name.c_str(), m_settings.order.c_str());
        DiagnosticLogger::Instance()->log(WarningMessage(0x107, 0x40000495, text));
    }
    for (size_t i = 0; i < addresses.size(); ++i) {
        auto l = std::make_shared<ZQListenerInfo>(addresses[i].getIp(), int(uint16_t(addresses[i].getPort())),
                                                  addresses[i], false);
        l->m_index = int(m_listeners.size());
        SockAddrStore address = addresses[i];
        ZQString error;
        if (!l->m_bridge.createListener(&address, error, settings.sendBuffer, settings.receiveBuffer,
                                        settings.backlog)) {
            DiagnosticLogger::Instance()->log(ErrorMessage(0x107, int(0xC000045A), m_name, error));
            return false;
        }
        m_listeners.push_back(l);
    }
    // No listeners at all: an engine that only takes imported connections.
    if (m_listeners.empty())
        return true;
    if (!startListeners()) {
        DiagnosticLogger::Instance()->log(ErrorMessage(0x107, int(0xC000045A), m_name, ZQString()));
        return false;
    }
    return true;
}

bool ZQProtocolAdaptor::startListeners()
{
    // A listener whose thread cannot be made is dropped; the others serve.
    for (size_t i = 0; i < m_listeners.size();) {
        if (startListenerThread(m_listeners[i]))
            ++i;
        else
            m_listeners.erase(m_listeners.begin() + long(i));
    }
    if (m_listeners.empty())
        return false;
    // Up to 60 passes of 1 s for every thread to reach its accept loop.
    const size_t wanted = m_listeners.size();
    size_t listening = 0;
    for (int pass = 0; pass < kWaitPasses; ++pass) {
        listening = 0;
        for (auto& l : m_listeners) {
            std::unique_lock<std::mutex> g(l->m_mutex);
            if (!l->isListening())
                l->m_changed.wait_for(g, std::chrono::seconds(1), [&] { return l->isListening(); });
            listening += l->isListening() ? 1 : 0;
        }
        if (listening == wanted)
            break;
    }
    if (listening < wanted) {
        std::vector<ZQString> late;
        for (size_t i = 0; i < m_listeners.size();) {
            if (m_listeners[i]->isListening()) {
                ++i;
                continue;
            }
            late.push_back(m_listeners[i]->getFailureName());
            m_listeners[i]->closeListener();
            m_listeners.erase(m_listeners.begin() + long(i));
        }
        DiagnosticLogger::Instance()->log(ErrorMessage(0x107, int(0xC00003ED), m_name, joined(late)));
    }
    return !m_listeners.empty();
}

void ZQProtocolAdaptor::addListener(const ZQListenerInfoPtr& listener)
{
    listener->m_index = int(m_listeners.size());
    m_listeners.push_back(listener);
}

bool ZQProtocolAdaptor::startListenerThread(const ZQListenerInfoPtr& l)
{
    {
        std::lock_guard<std::mutex> g(l->m_mutex);
        l->m_running = true;
    }
    // The thread's context shares the record, so a record dropped from the
    // list lives until its thread ends.
    auto* arg = new std::pair<ZQProtocolAdaptor*, ZQListenerInfoPtr>(this, l);
    if (zqStartTrackedThread(&ZQProtocolAdaptor::listenerMain, arg) == 0) {
        delete arg;
        std::lock_guard<std::mutex> g(l->m_mutex);
        l->m_running = false;
        l->m_changed.notify_all();
        DiagnosticLogger::Instance()->log(
            ErrorMessage(0x107, int(0xC00003EF), ZQString(u"ZQProtocolAdaptor::startListenerThread")));
        return false;
    }
    return true;
}

ZQConnection* ZQProtocolAdaptor::acceptNext(ZQListenerInfo& l, int64_t interval, int64_t& overrun)
{
    const ZQIOSettings& s = m_settings;
    for (;;) {
        bool retry = false;
        const auto started = std::chrono::steady_clock::now();
        ZQConnection* conn = l.m_bridge.accept(s.allow, s.deny, s.order, dnsLookupTable(), nullptr, &retry);
        // Pacing: at most one accept per interval on this listener; a late
        // wake-up shortens the next wait.
        if (interval > 0 && l.m_bridge.getListenSocket() != ZQ_INVALID_SOCKET) {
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
        if (conn != nullptr)
            return conn;
        if (l.m_bridge.getListenSocket() == ZQ_INVALID_SOCKET)
            return nullptr;
        // A failing accept (descriptors used up) is not retried in a spin.
        if (retry)
            plq::util::msleep(1);
    }
}

int ZQProtocolAdaptor::listenerMain(void* p)
{
    auto* ctx = static_cast<std::pair<ZQProtocolAdaptor*, ZQListenerInfoPtr>*>(p);
    ZQProtocolAdaptor* owner = ctx->first;
    ZQListenerInfoPtr l = ctx->second;
    delete ctx;
    const ZQIOSettings& s = owner->m_settings;
    const int64_t interval =
        s.acceptInterval >= 0 ? s.acceptInterval : (s.maxConnectionRate > 0 ? 1000 / s.maxConnectionRate : 0);
    int64_t overrun = 0;
    const ZQString description = l->getDescription();
    auto setListening = [&](bool on) {
        std::lock_guard<std::mutex> g(l->m_mutex);
        l->setListening(on);
        l->m_changed.notify_all();
    };
    try {
        setListening(true);
        while (ZQConnection* conn = owner->acceptNext(*l, interval, overrun))
            owner->addAcceptedConnection(conn, l->m_index);
    } catch (...) {
        // The listener goes on in a fresh thread; this one ends.
        DiagnosticLogger::Instance()->log(InformationMessage(0x107, 0x40000497, owner->m_name, description));
        if (owner->startListenerThread(l))
            return 0;
        owner->onListenerThreadFailure(l);
    }
    std::lock_guard<std::mutex> g(l->m_mutex);
    l->setListening(false);
    l->m_running = false;
    l->m_changed.notify_all();
    return 0;
}

void ZQProtocolAdaptor::setStopWaitPasses(int passes)
{
    g_stopWaitPasses.store(passes > 0 ? passes : kWaitPasses);
}

bool ZQProtocolAdaptor::stopListeners()
{
    for (auto& l : m_listeners)
        l->closeListener();
    if (m_listeners.empty())
        return true;
    const int passes = g_stopWaitPasses.load();
    for (int pass = 0; pass < passes && !m_listeners.empty(); ++pass) {
        for (size_t i = 0; i < m_listeners.size();) {
            auto& l = m_listeners[i];
            std::unique_lock<std::mutex> g(l->m_mutex);
            if (l->m_running)
                l->m_changed.wait_for(g, std::chrono::seconds(1), [&] { return !l->m_running; });
            const bool ended = !l->m_running;
            g.unlock();
            if (ended)
                m_listeners.erase(m_listeners.begin() + long(i));
            else
                ++i;
        }
    }
    if (m_listeners.empty())
        return true;
    std::vector<ZQString> names;
    for (auto& l : m_listeners)
        names.push_back(l->getFailureName());
    DiagnosticLogger::Instance()->log(ErrorMessage(0x107, int(0xC00003EE), joined(names), m_name));
    // Records of threads still running stay alive through the threads' own
    // references.
    m_listeners.clear();
    return false;
}

bool ZQProtocolAdaptor::term()
{
    if (!stopListeners())
        return false;
    if (!onListenersStopped())
        return false;
    ZQAsyncIO::term();
    return true;
}

bool ZQProtocolAdaptor::stopAll()
{
    if (!stopListeners())
        return false;
    ZQAsyncIO::term();
    return true;
}

void ZQProtocolAdaptor::stop()
{
    stopAll();
}

int ZQProtocolAdaptor::getListenPort(size_t i)
{
    if (i >= m_listeners.size())
        return -1;
    SockAddrStore local(unsigned(m_listeners[i]->m_bridge.getListenSocket()), SockAddrStore::GetByLocal, AF_INET);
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

UDPProtocolAdaptor::UDPProtocolAdaptor(const ZQString& name, const ZQConfigNodePtr& root)
    : m_name(name), m_started(false)
{
    ZQIOSettings io;
    ZQProtocolAdaptor::readSettings(ZQConfigNode::SafeFindNode(ZQConfigNode::SafeFindNode(root, u"Server"), u"ResourceLimits"),
                 ZQString(u"UDP"), io);
    m_sendBuffer = io.sendBuffer;
    m_receiveBuffer = io.receiveBuffer;
}

UDPProtocolAdaptor::~UDPProtocolAdaptor()
{
    stop();
}

bool UDPProtocolAdaptor::start(const std::vector<SockAddrStore>& addresses)
{
    // An engine that cannot start serves nothing: refuse.
    if (!init(4, 10, 4, 5000, 256))
        return false;
    m_started = true;
    ZQCommBridge bridge(ZQCommBridge::DATAGRAM);
    for (size_t i = 0; i < addresses.size(); ++i) {
        ZQConnection* conn = bridge.bind(addresses[i].getIp(), addresses[i].getPort(), true);
        if (conn == nullptr) {
            DiagnosticLogger::Instance()->log(ErrorMessage(0x107, int(0xC000045A), m_name, ZQString()));
            return false;
        }
        // A size the system refuses leaves its default.
        if (m_sendBuffer > 0)
            zqUdpSocketSetBufferSize(int(conn->getSocket()), false, m_sendBuffer);
        if (m_receiveBuffer > 0)
            zqUdpSocketSetBufferSize(int(conn->getSocket()), true, m_receiveBuffer);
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
    if (id == 0)
        return ZQObjectPtr();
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

bool UDPProtocolAdaptor::canGC(const ZQObjectPtr&)
{
    return false;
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
