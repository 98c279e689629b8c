/*
 * Runs the administration port: it reads the settings, opens the listeners and picks RTMP or HTTP
 * for a new channel from the first byte it receives. Commands that wait for answers from cores are
 * kept in m_pending under m_lock until they are removed or a scheduled pass expires them. HTTP
 * sessions are kept by user and virtual host under m_httpLock, so that later requests can reuse
 * them. Handlers are called on copies of the pending map, outside m_lock. init must come before
 * command work can be queued, and term takes the parts down again in a fixed order.
 */
#include "control/plqmg_control_http/admin/WDXAdminAdaptor.h"

#include <set>
#include <vector>

#include "PLQMGUtils/DiagnosticLogger.h"
#include "PLQMGUtils/DiagnosticMessage.h"
#include "PLQMGUtils/ZQAssert.h"
#include "PLQMGUtils/ZQProcess.h"
#include "PLQMGUtils/ZQTime.h"
#include "control/plqmg_control_http/admin/WDXAdminFacilities.h"
#include "control/plqmg_control_http/admin/amf/ZQCommand.h"
#include "control/plqmg_control_http/admin/root/WDXRoot.h"
#include "control/plqmg_control_http/admin/api/ZQAdminConfigUtil.h"
#include "control/plqmg_control_http/util/WDXClientTransport.h"

using namespace kvr_admin_facility;

namespace {

const char kSource[] = "admin/WDXAdminAdaptor";
const unsigned long kPoolIdleMs = 60000;
const unsigned long kPoolDrainMs = 10000;

// Looks a key up under the node's "Admin" child first, then under the node.
class AdminLimitLookup : public IResourceLimitLookup {
public:
    bool getResourceLimit(const ZQConfigNodePtr& node, const char* key, ZQString& out) override
    {
        // An empty text under "Admin" counts as not set, so the search goes on to the node itself.
        // When both are empty, out is left empty and the result is false.
        const ZQString name(key);
        for (const ZQConfigNodePtr& where : {ZQConfigNode::SafeFindNode(node, ZQString(u"Admin")), node}) {
            out = adminConfigText(where, name.c_str());
            if (!out.isEmpty())
                return true;
        }
        return false;
    }
};

// The scheduled expiry pass of one adaptor.
class GCEvent : public IZQScheduleHandler {
public:
    GCEvent(WDXAdminAdaptor* adaptor, int idleSeconds) : m_adaptor(adaptor), m_idle(idleSeconds) {}
    void handle() override { m_adaptor->expireCommands(m_idle); }

private:
    // Not owned. The adaptor cancels the scheduled event in term and in its destructor.
    WDXAdminAdaptor* m_adaptor;
    int m_idle;
};

}  // namespace

// --------------------------------------------------------------- settings

WDXAdminAdaptorSettings WDXAdminAdaptorSettings::read(const ZQConfigNodePtr& root, unsigned processors)
{
    WDXAdminAdaptorSettings s;
    const ZQConfigNodePtr admin = adminConfigChild(root, {u"AdminServer"});
    const ZQConfigNodePtr limits = adminConfigChild(root, {u"Server", u"ResourceLimits"});
    const ZQConfigNodePtr rtmp = adminConfigChild(limits, {u"Protocol", u"RTMP"});
    const ZQConfigNodePtr cmd = adminConfigChild(rtmp, {u"Admin", u"CmdHandler"});

    s.allow = adminConfigText(admin, u"Allow");
    s.deny = adminConfigText(admin, u"Deny");
    const ZQString order = adminConfigText(admin, u"Order");
    if (!order.isEmpty())
        s.order = order;

    // RTMP channels: plain always; RTMPE revision 1 or 2 when configured.
    const ZQConfigNodePtr rtmpNode = ZQConfigNode::SafeFindNode(admin, ZQString(u"RTMP"));
    // Without an RTMP node, or with RTMPE's enabled set to "false", rtmpFlags keeps its initial
    // value. Revision 2 gives 1 | 4 = 5; any other number gives 1 | 2 = 3, as does a missing RTMPE
    // node.
    if (rtmpNode) {
        const ZQConfigNodePtr rtmpe = rtmpNode->findNode(ZQString(u"RTMPE"));
        if (!rtmpe) {
            s.rtmpFlags = 1 | 2;
        } else if (!rtmpe->getAttribute(ZQString(u"enabled")).equalsIgnoreCase(u"false")) {
            const int revision = rtmpe->getAttribute(ZQString(u"revision")).atoi();
            s.rtmpFlags = revision == 2 ? (1 | 4) : (1 | 2);
        }
    }

    s.cmdIdleTime = adminConfigInt(cmd, u"CmdIdleTime", 30);
    // -1 passes through on purpose: init then schedules no expiry pass at all. Other values that
    // are not positive, such as 0 or -5, become 30.
    if (s.cmdIdleTime != -1 && s.cmdIdleTime <= 0)
        s.cmdIdleTime = 30;
    s.gcInterval = adminConfigInt(cmd, u"GCInterval", 30);
    if (s.gcInterval <= 0)
        s.gcInterval = 30;
    s.terminateUnresponsiveCores = adminConfigText(cmd, u"TerminateUnresponsiveCores").equalsIgnoreCase(u"true");

    // The default of -1 falls into the out-of-range branches below, so missing and bad values end
    // up alike. A minimum of 60 becomes 1 and a maximum of 150 becomes 10. With a minimum of 20
    // and no maximum, the maximum first becomes 10 and is then raised to 20, so that the pair
    // stays ordered.
    int minCmd = adminConfigInt(cmd, u"MinCmdThreads", -1);
    int maxCmd = adminConfigInt(cmd, u"MaxCmdThreads", -1);
    if (minCmd <= 0 || minCmd > 50)
        minCmd = 1;
    if (maxCmd <= 0 || maxCmd > 100)
        maxCmd = 10;
    if (maxCmd < minCmd)
        maxCmd = minCmd;
    s.minCmdThreads = minCmd;
    s.maxCmdThreads = maxCmd;

    // Through this lookup a limit set under the RTMP node's "Admin" child wins over the same limit
    // on the node itself.
    AdminLimitLookup lookup;
    readIOResourceLimits(&lookup, rtmp, &s.minIOThreads, &s.maxIOThreads, nullptr, nullptr, nullptr, nullptr,
                         nullptr, &s.socketTableSize, &s.socketOverflowBuckets, nullptr, processors);
    // This has to run before the four assignments below, which put the administration port's own
    // limits over whatever it filled in.
    ZQProtocolAdaptor::readSettings(limits, ZQString(u"RTMP"), s.io);
    // Zero and negative counts become 1 before the cast, since a negative number would turn into a
    // huge unsigned one.
    s.io.iocpThreads = unsigned(s.minIOThreads > 0 ? s.minIOThreads : 1);
    s.io.maxThreads = unsigned(s.maxIOThreads > 0 ? s.maxIOThreads : 1);
    s.io.slotCount = s.socketTableSize;
    s.io.stripeCount = s.socketOverflowBuckets;
    return s;
}

// ---------------------------------------------------------------- adaptor

WDXAdminAdaptor::WDXAdminAdaptor() : WDXChannelAdaptor(ZQString(u"WDXAdminAdaptor"))
{
    // No RTMP channel flag is set until init has read the configuration.
    m_settings.rtmpFlags = 0;
}

// Works with or without an earlier term: after term the event id is -1 and both pool pointers are
// null, so the cancel is skipped and the deletes do nothing.
WDXAdminAdaptor::~WDXAdminAdaptor()
{
    // Without term the expiry pass would outlive the adaptor on the
    // scheduler.
    if (m_expiryEventId >= 0 && m_scheduler != nullptr)
        m_scheduler->cancel(m_expiryEventId);
    {
        ZQMutexLock lock(m_expiryLock);
        m_expiryStopped = true;
    }
    // Listener threads and engine workers call back into this object: they
    // end before its members go.
    stop();
    delete m_commandPool;
    delete m_singlePool;
}

// The pools are created before start, because a listener may bring in a command as soon as it is
// open. A failed init undoes nothing itself: the scheduled event and the pools stay in their
// members, where term or the destructor finds them.
bool WDXAdminAdaptor::init()
{
    m_settings = WDXAdminAdaptorSettings::read(m_configRoot);
    setAllowList(m_settings.allow);
    setDenyList(m_settings.deny);
    setOrder(m_settings.order);
    {
        // term leaves the flag set, so it has to be cleared here or the passes of a new run would
        // return at once.
        ZQMutexLock lock(m_expiryLock);
        m_expiryStopped = false;
    }
    if (m_settings.cmdIdleTime != -1) {
        IZQScheduleHandlerPtr event(new GCEvent(this, m_settings.cmdIdleTime));
        // The interval is held in seconds and scaled here: 30 becomes 30000.0. A missing scheduler
        // counts as a failure, but only when expiry is switched on.
        m_expiryEventId = m_scheduler == nullptr
                              ? -1
                              : m_scheduler->schedule(true, 0, -1, double(m_settings.gcInterval) * 1000.0, event);
        if (m_expiryEventId == -1) {
            DumpAssertMessage(kSource, __LINE__);
            return false;
        }
    }
    m_commandPool = new ZQThreadPool(m_settings.minCmdThreads, m_settings.maxCmdThreads, -1, kPoolIdleMs, false, false);
    m_singlePool = new ZQThreadPool(1, 1, -1, kPoolIdleMs, false, false);
    if (!start(m_settings.io, m_addresses)) {
        DiagnosticLogger::Instance()->log(ErrorMessage(kAdaptorFacility, int(0xC000045A), getName()));
        return false;
    }
    return true;
}

// The order matters: expiry is stopped first, so that no pass works on commands during the rest;
// then the pools go, then the pending commands, and the listeners last. False means that listener
// threads were still running after the wait.
bool WDXAdminAdaptor::term()
{
    if (m_expiryEventId >= 0 && m_scheduler != nullptr)
        m_scheduler->cancel(m_expiryEventId);
    m_expiryEventId = -1;
    {
        // Waits for a pass that is running; a pass that starts later does
        // nothing.
        ZQMutexLock lock(m_expiryLock);
        m_expiryStopped = true;
    }
    for (ZQThreadPool** pool : {&m_commandPool, &m_singlePool}) {
        if (*pool != nullptr && (*pool)->destroy(true, kPoolDrainMs))
            delete *pool;
        else if (*pool != nullptr)
            // A pool that did not drain in time is left to its workers,
            // who still run the plug-in's code.
            WDXRoot::noteUndrained();
        *pool = nullptr;
    }
    // Swapping the map out lets the handlers be released after m_lock is free again, so a
    // handler's destructor does not run under it.
    std::map<int, IAdminCmdHandlerPtr> dropped;
    {
        ZQMutexLock lock(m_lock);
        dropped.swap(m_pending);
    }
    dropped.clear();
    // Listener threads that did not end in the wait still run the
    // plug-in's code.
    if (ZQProtocolAdaptor::term())
        return true;
    WDXRoot::noteUndrained();
    return false;
}

// A handler already stored under the key is replaced. The result is always true.
bool WDXAdminAdaptor::addPendingCommand(int key, const IAdminCmdHandlerPtr& handler)
{
    ZQMutexLock lock(m_lock);
    m_pending[key] = handler;
    return true;
}

bool WDXAdminAdaptor::removePendingCommand(int key)
{
    // Declared before the lock, so it is destroyed after it: if this was the last reference, the
    // handler dies with m_lock already released. An unknown key is not an error.
    IAdminCmdHandlerPtr gone;
    ZQMutexLock lock(m_lock);
    auto it = m_pending.find(key);
    if (it != m_pending.end()) {
        gone = it->second;
        m_pending.erase(it);
    }
    return true;
}

// Hands out a counted pointer, so the handler stays alive for the caller even if another thread
// removes the entry meanwhile.
IAdminCmdHandlerPtr WDXAdminAdaptor::findPendingCommand(int key)
{
    ZQMutexLock lock(m_lock);
    auto it = m_pending.find(key);
    return it == m_pending.end() ? IAdminCmdHandlerPtr() : it->second;
}

size_t WDXAdminAdaptor::pendingCount()
{
    ZQMutexLock lock(m_lock);
    return m_pending.size();
}

// Returns false before init has created the pool and after term has dropped it, as well as for a
// null item.
bool WDXAdminAdaptor::addCommandWork(ZQThreadPoolHandler* item)
{
    return m_commandPool != nullptr && item != nullptr && m_commandPool->addWork(item);
}

// This pool is created with a minimum and maximum of one thread, so its items run one at a time,
// unlike those given to addCommandWork.
bool WDXAdminAdaptor::addSingleWork(ZQThreadPoolHandler* item)
{
    return m_singlePool != nullptr && item != nullptr && m_singlePool->addWork(item);
}

void WDXAdminAdaptor::coreSessionClosed(int pid)
{
    // The calls below run on a copy, so a handler may add or remove pending commands without
    // waiting on m_lock or upsetting the loop.
    std::map<int, IAdminCmdHandlerPtr> copy;
    {
        ZQMutexLock lock(m_lock);
        copy = m_pending;
    }
    for (auto& entry : copy) {
        // The command is finished right away instead of waiting for the expiry pass.
        if (entry.second->removeReachedCore(pid))
            entry.second->onTimeout();
    }
}

void WDXAdminAdaptor::expireCommands(int idleSeconds)
{
    // Held for the whole pass, which is what makes term wait for it. m_lock is taken inside it, so
    // code that holds m_lock must not ask for m_expiryLock, or the two could block each other.
    ZQMutexLock pass(m_expiryLock);
    if (m_expiryStopped)
        return;
    std::map<int, IAdminCmdHandlerPtr> copy;
    {
        ZQMutexLock lock(m_lock);
        copy = m_pending;
    }
    const double now = ZQTime::getCurrentTime();
    for (auto& entry : copy) {
        IAdminCmdHandlerPtr& handler = entry.second;
        // The age is cut to whole seconds and must exceed the limit: with 30, a command aged 30.9
        // stays and one aged 31 expires. As passes come every GCInterval seconds, a limit and an
        // interval of 30 can let a command wait almost 61 seconds.
        const long long age = static_cast<long long>(now - handler->getCreationTime());
        if (age <= idleSeconds)
            continue;
        ZQString text;
        text.format(u"Command (%S) timed out.", handler->getMethod().c_str());
        // Copied before the core list is appended: the administrator gets the short sentence, the
        // log the full one.
        const ZQString answer = text;
        const std::vector<int> cores = handler->getReachedCores();
        if (!cores.empty()) {
            // For two silent cores the log text ends like "12 (active), 15 (inactive)". Only a
            // core whose process still exists is asked to stop, and only when the setting allows
            // it.
            text += u" No response from core(s) : ";
            for (size_t i = 0; i < cores.size(); ++i) {
                if (i > 0)
                    text += u", ";
                text += ZQString::toString(cores[i]);
                const bool alive = zqIsProcessAlive(cores[i], nullptr);
                text += alive ? u" (active)" : u" (inactive)";
                if (alive && m_settings.terminateUnresponsiveCores)
                    stopCore(cores[i]);
            }
        }
        DiagnosticLogger::Instance()->log(ErrorMessage(kAdminFacility, int(0xC0000507), text));
        // Taken out of the map before it is answered, so a late reply no longer finds it by key.
        // The copy keeps the handler alive for the calls below.
        removePendingCommand(entry.first);
        // The handler answers its administrator ("Request timed out" in the
        // base); one whose onTimeout sends nothing still gets this error, so
        // an HTTP connection that answers in request order does not stall.
        handler->onTimeout();
        handler->replyError(answer.toMultiByte().c_str());
    }
}

void WDXAdminAdaptor::stopCore(int pid)
{
    // Nothing is killed here. A "StopCore" command with the process id as its one argument goes to
    // "Master" through m_poster; when no poster is set, no message leaves.
    ZQCommand command;
    command.setMethodName("StopCore");
    ZQAmfValue id;
    id.setNumber(double(pid));
    command.addArg(id);
    const plq::ZQMessagePtr message = command.toMessage();
    if (m_poster && message)
        m_poster(ZQString(u"Master"), 110, ZQMBString(reinterpret_cast<const char*>(message->getData()),
                                                      int(message->getFill())));
    ZQString text(u"Core PID : ");
    text += ZQString::toString(pid);
    DiagnosticLogger::Instance()->log(ErrorMessage(kAdminFacility, int(0xC000051B), text));
}

// The user name keeps its case while the virtual host is lowered: user "ops" on "Main" and on
// "main" share a key, "Ops" has another.
ZQString WDXAdminAdaptor::sessionKey(const ZQString& user, const ZQString& vhost)
{
    // A line feed cannot be part of either name as a request carries it.
    ZQString lower = vhost;
    lower.toLowerCase();
    return user + u"\n" + lower;
}

IWDXHttpAdminSessionPtr WDXAdminAdaptor::findSession(const ZQString& user, const ZQString& vhost)
{
    const ZQString key = sessionKey(user, vhost);
    ZQObjectPtr found = findHttpConnection(key);
    // A kept connection whose users file changed, or idle too long, is
    // dropped: the request then logs in anew.
    if (auto* connection = dynamic_cast<WDXHttpAdminConnection*>(found.Ptr())) {
        const int64_t now = int64_t(ZQTime::GetTime64() / 1000);
        if (connection->isStale(now)) {
            removeHttpConnection(key);
            return IWDXHttpAdminSessionPtr();
        }
        // Each reuse is recorded, so idle time counts from the latest request and not from the
        // login.
        connection->touch(now);
    }
    // An entry that is no session casts to null and looks like a miss to the caller. found holds
    // its reference until the returned pointer has taken its own.
    return IWDXHttpAdminSessionPtr(dynamic_cast<IWDXHttpAdminSession*>(found.Ptr()));
}

IWDXHttpAdminSessionPtr WDXAdminAdaptor::openSession(const ZQAdminInfoPtr& admin, const ZQString& user,
                                                     const ZQString& vhost)
{
    // Loaded once into a local, so the null check and the call below see the same factory even if
    // it is changed in between.
    IAdminConnectionFactory* factory = m_factory.load();
    if (!admin || factory == nullptr)
        return IWDXHttpAdminSessionPtr();
    IWDXHttpAdminSessionPtr session = factory->newHttpSession(this, admin);
    // Stored under the key findSession uses; an earlier session of the same user and host is
    // replaced. If the factory made none, nothing is stored and the empty pointer is returned.
    if (session.Ptr() != nullptr)
        addHttpConnection(sessionKey(user, vhost), ZQObjectPtr(session.Ptr()));
    return session;
}

ZQObjectPtr WDXAdminAdaptor::findHttpConnection(const ZQString& key)
{
    ZQMutexLock lock(m_httpLock);
    auto it = m_httpConnections.find(key);
    return it == m_httpConnections.end() ? ZQObjectPtr() : it->second;
}

void WDXAdminAdaptor::addHttpConnection(const ZQString& key, const ZQObjectPtr& connection)
{
    ZQMutexLock lock(m_httpLock);
    m_httpConnections[key] = connection;
}

bool WDXAdminAdaptor::removeHttpConnection(const ZQString& key)
{
    // As in removePendingCommand, the last reference is dropped only after the lock is released.
    // Here, though, the result tells whether the key was there.
    ZQObjectPtr gone;
    ZQMutexLock lock(m_httpLock);
    auto it = m_httpConnections.find(key);
    if (it == m_httpConnections.end())
        return false;
    gone = it->second;
    m_httpConnections.erase(it);
    return true;
}

// ------------------------------------------------------------- dispatch

const char16_t* WDXAdminAdaptor::transportForFirstByte(uint8_t byte)
{
    // The byte is read as signed, so 0x80 to 0xFF are negative and count as RTMP, like 0 to 3 and
    // 6. The letter G of a GET request is 71 and selects HTTP, as do 4 and 5.
    const int8_t value = int8_t(byte);
    return value <= 3 || value == 6 ? u"RTMPTransport" : u"HTTPTransport";
}

void WDXAdminAdaptor::onReadComplete(const ZQObjectPtr& channelObject, const ZQBuffer& buffer, uint32_t bytes)
{
    ZQChannelPtr channel(static_cast<ZQChannel*>(channelObject.Ptr()));
    ZQTransportPtr transport = channel->getTransport();
    // A null transport marks a channel whose protocol is not chosen yet. This branch sets one, so
    // later reads go straight to the last line.
    if (transport->isNull()) {
        // There is no first byte to look at, so nothing can be chosen and the channel is closed.
        if (bytes == 0 || buffer.length() == 0) {
            transport->close();
            return;
        }
        // Only looked at: the chosen transport parses from the first byte.
        const ZQString name(transportForFirstByte(buffer.begin()[0]));
        ZQObjectPtr made = createTransport(name, channelObject);
        ZQTransport* created = dynamic_cast<ZQTransport*>(made.Ptr());
        // Reached when no factory is set; the channel cannot be served and is closed.
        if (created == nullptr) {
            close(channel->getId(), false);
            return;
        }
        transport = ZQTransportPtr(created);
        channel->setTransport(transport);
        // The transport learns its channel before it sees data. The same buffer then goes on to it
        // below, including the byte looked at here.
        transport->onConnect(channel->getId());
    }
    transport->onReadComplete(buffer, bytes);
}

ZQObjectPtr WDXAdminAdaptor::createTransport(const ZQString& name, const ZQObjectPtr&)
{
    // Checked for both transports, although only the HTTP one is made by the factory: the RTMP
    // side needs it later, in newClientSession.
    IAdminConnectionFactory* factory = m_factory.load();
    if (factory == nullptr)
        return ZQObjectPtr();
    if (name.equalsIgnoreCase(u"HTTPTransport")) {
        ZQTransportPtr t = factory->newHttpTransport(this);
        return ZQObjectPtr(t.Ptr());
    }
    if (name.equalsIgnoreCase(u"RTMPTransport"))
        return ZQObjectPtr(new WDXClientTransport(this));
    return ZQObjectPtr();
}

// Null when no factory is set, so callers have to check the result.
IWDXClientSession* WDXAdminAdaptor::newClientSession()
{
    IAdminConnectionFactory* factory = m_factory.load();
    return factory == nullptr ? nullptr : factory->newClientSession(this);
}
