#include "control/plqmg_control_http/admin/WDXAdminServer.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <exception>

#include "PLQMGUtils/DiagnosticLogger.h"
#include "PLQMGUtils/DiagnosticMessage.h"
#include "PLQMGUtils/ZQAssert.h"
#include "PLQMGUtils/ZQMessageCatalogue.h"
#include "PLQMGUtils/ZQProcess.h"
#include "PLQMGUtils/ZQSysInfo.h"
#include "PLQMGUtils/ZQThread.h"
#include "PLQMGUtils/ZQTime.h"
#include "platform/zqFileReplace.h"
#include "control/plqmg_control_http/admin/WDXAdminAuth.h"
#include "control/plqmg_control_http/admin/WDXAdminFacilities.h"
#include "control/plqmg_control_http/admin/amf/ZQCommand.h"
#include "control/plqmg_control_http/admin/root/WDXRoot.h"
#include "control/plqmg_control_http/common/IAdminCmdHandler.h"

using namespace kvr_admin_facility;

namespace {

const char kSource[] = "WDXAdminServer";
const int kFallbackPort = 2222;
const int kIpcPort = 11110;
const char16_t kFallbackHost[] = u"127.0.0.1";

std::atomic<WDXAdminServer*> g_instance{nullptr};

ZQString catalogueText(uint32_t id, const char* parameter)
{
    const ZQString* templ = ZQMessageCatalogue::lookup(int(id));
    if (templ == nullptr)
        return ZQString();
    const ZQString p(parameter != nullptr ? parameter : "");
    const char16_t* args[] = {p.c_str()};
    return ZQMessageCatalogue::format(templ->c_str(), args, 1);
}

// The text of a string or XML value, else empty.
ZQString textOf(const ZQAmfValue& v)
{
    if (v.getType() == ZQAmfValue::STRING || v.getType() == ZQAmfValue::XML)
        return ZQString(v.getString());
    return ZQString();
}

// A number truncated toward zero, a boolean 0 or 1, a string's leading
// integer; any other value 0.
int64_t counterOf(const ZQAmfValue& v)
{
    switch (v.getType()) {
    case ZQAmfValue::NUMBER: {
        // Truncated toward zero; a value no 64-bit integer holds (NaN, the
        // infinities, beyond the range) is 0 rather than undefined.
        const double d = v.getNumber();
        return std::isfinite(d) && d > -9.2e18 && d < 9.2e18 ? int64_t(d) : 0;
    }
    case ZQAmfValue::BOOLEAN:
        return v.getBoolean() ? 1 : 0;
    case ZQAmfValue::STRING:
        return std::atoll(v.getString());
    default:
        return 0;
    }
}

bool isObjectKind(const ZQAmfValue& v)
{
    switch (v.getType()) {
    case 3: case 8: case 10: case 16: case 17:
        return v.getObject() != nullptr;
    default:
        return false;
    }
}

// Resolves host for port into every address it names; false on a resolver
// error.
bool resolve(const ZQString& host, int port, std::vector<SockAddrStore>& out)
{
    SockAddrStore store;
    if (!store.setStore(host, host.isEmpty() ? SockAddrStore::ResolveByPassiveName : SockAddrStore::ResolveByName,
                        short(port), AF_INET, SockAddrStore::ProtoTCP))
        return false;
    for (unsigned n = 0; n < store.getAddrCount(); ++n) {
        const SockAddrStore* a = store.getAddr(n);
        if (a != nullptr) {
            SockAddrStore copy(a->getSockAddrStorage(), host, 0);
            copy.setPort(short(port));
            out.push_back(copy);
        }
    }
    return true;
}

struct HostPorts {
    ZQString host;
    std::vector<int> ports;
    bool secure = false;
};

std::vector<HostPorts> readHostPorts(const ZQConfigNodePtr& root)
{
    std::vector<HostPorts> out;
    ZQConfigNodePtr admin = adminConfigChild(root, {u"AdminServer"});
    if (!admin)
        return out;
    for (ZQConfigNode* e : admin->getNodes(ZQString(u"HostPort"))) {
        ZQString value = e->getData();
        value.trim();
        if (value.isEmpty())
            continue;
        ZQString host, portText;
        if (!SockAddrStore::parseHostPort(value, host, portText) || portText.isEmpty())
            continue;
        HostPorts hp;
        hp.host = host;
        hp.secure = e->getAttribute(ZQString(u"secure")).equalsIgnoreCase(u"true");
        int start = 0;
        while (start <= portText.length()) {
            int end = portText.indexOf(u',');
            ZQString rest = portText.substring(start, -1);
            end = rest.indexOf(u',');
            ZQString piece = end < 0 ? rest : rest.substring(0, end);
            piece.trim();
            const int port = piece.atoi();
            if (port > 0 && port <= 65535)
                hp.ports.push_back(port);
            if (end < 0)
                break;
            start += end + 1;
        }
        out.push_back(hp);
    }
    return out;
}

}  // namespace

// The administration queue: every message goes to the server.
class WDXAdminServer::AdminQueue : public ZQIpcQueue {
public:
    AdminQueue(WDXAdminServer* server, unsigned heap, int maxQueue, int conditionPool, bool registry)
        : ZQIpcQueue(ZQString(u"__KVR_REGISTRY__"), heap, maxQueue, 4, ZQString(u"admin"), conditionPool, nullptr, 0,
                     registry ? 1 : 0),
          m_server(server)
    {
    }
    ~AdminQueue() override { stop(); }
    void onIpcMessage(int senderPid, unsigned type, unsigned subType, const unsigned char* data,
                      unsigned length) override
    {
        m_server->onIpcMessage(senderPid, type, subType, data, length);
    }

private:
    WDXAdminServer* m_server;
};

WDXAdminServer::WDXAdminServer(IAdminRoot* root, const ZQString& statsName)
    : m_root(root), m_stats(new ZQServerStats(statsName, ZQServerStats::ADMIN_KIND)), m_lastSample(ZQTime::getCurrentTime())
{
    g_instance.store(this);
}

WDXAdminServer::~WDXAdminServer()
{
    // A command pool that did not drain still runs handlers that reply
    // through the adaptor: it is left to them (the library stays mapped).
    if (WDXRoot::undrained())
        (void)m_adaptor.release();
    m_adaptor.reset();
    m_ipc.reset();
    WDXAdminServer* self = this;
    g_instance.compare_exchange_strong(self, nullptr);
    m_queue.reset();
}

ZQIpcQueue* WDXAdminServer::getAdminQueue() const
{
    return m_queue.get();
}

WDXAdminServer* WDXAdminServer::instance()
{
    return g_instance.load();
}

std::vector<SockAddrStore> WDXAdminServer::configuredAddresses(const ZQConfigNodePtr& root, bool* fallback)
{
    std::vector<SockAddrStore> out;
    for (const HostPorts& hp : readHostPorts(root)) {
        for (int port : hp.ports) {
            if (!resolve(hp.host, port, out))
                DiagnosticLogger::Instance()->log(ErrorMessage(kAdaptorFacility, int(0xC00003F5), ZQString(u"admin"),
                                                               hp.host, ZQString::toString(port), ZQString()));
        }
    }
    if (fallback != nullptr)
        *fallback = out.empty();
    if (out.empty())
        resolve(ZQString(kFallbackHost), kFallbackPort, out);
    return out;
}

bool WDXAdminServer::ipcAddress(const ZQConfigNodePtr& root, SockAddrStore& out)
{
    ZQString value;
    ZQConfigNode::GetNodeDataStr(adminConfigChild(root, {u"AdminServer", u"IpcHostPort"}), value);
    value.trim();
    ZQString host, portText;
    int port = kIpcPort;
    if (SockAddrStore::parseHostPort(value, host, portText)) {
        portText.trim();
        if (portText.atoi() > 0 && portText.atoi() <= 65535)
            port = portText.atoi();
    } else {
        // A value without a colon is the host alone.
        host = value;
    }
    std::vector<SockAddrStore> found;
    if (!resolve(host, port, found) || found.empty())
        return false;
    out = found.front();
    return true;
}

bool WDXAdminServer::createListeners(const ZQString& name)
{
    const ZQConfigNodePtr root = m_root->configRoot();
    const WDXAdminAdaptorSettings settings = WDXAdminAdaptorSettings::read(root);
    std::vector<HostPorts> configured = readHostPorts(root);
    bool any = false;
    for (int pass = 0; pass < 2 && !any; ++pass) {
        if (pass == 1) {
            // Nothing configured could be opened: the local host only, never
            // every address, unless an address is configured.
            HostPorts fallback;
            fallback.host = kFallbackHost;
            fallback.ports.push_back(m_fallbackPort);
            configured.assign(1, fallback);
        }
        for (const HostPorts& hp : configured) {
            for (int port : hp.ports) {
                std::vector<SockAddrStore> addresses;
                if (!resolve(hp.host, port, addresses)) {
                    DiagnosticLogger::Instance()->log(ErrorMessage(kAdaptorFacility, int(0xC00003F5), name, hp.host,
                                                                   ZQString::toString(port), ZQString()));
                    continue;
                }
                for (SockAddrStore& a : addresses) {
                    auto l = std::make_shared<ZQListenerInfo>(hp.host, port, a, hp.secure);
                    ZQString error;
                    SockAddrStore bindTo = a;
                    if (!l->getBridge().createListener(&bindTo, error, settings.io.sendBuffer,
                                                       settings.io.receiveBuffer, settings.io.backlog)) {
                        DiagnosticLogger::Instance()->log(ErrorMessage(kAdaptorFacility, int(0xC00003F5), name,
                                                                       hp.host, ZQString::toString(port), error));
                        continue;
                    }
                    m_adaptor->addListener(l);
                    any = true;
                }
            }
        }
    }
    return any;
}

bool WDXAdminServer::createIpcQueue()
{
    const ZQConfigNodePtr services = adminConfigChild(m_root->configRoot(), {u"Server", u"ResourceLimits", u"IPCQueues", u"Services"});
    int heap = adminConfigInt(services, u"HeapSize", 100);
    if (heap <= 0)
        heap = 100;
    int maxQueue = adminConfigInt(services, u"MaxQueueSize", 100);
    if (maxQueue == 0 || maxQueue < -2)
        maxQueue = 100;
    int conditionPool = adminConfigInt(services, u"ConditionPoolSize", -1);
    if (conditionPool <= 0)
        conditionPool = -1;
    try {
        m_queue.reset(new AdminQueue(this, unsigned(heap) * 1024u, maxQueue, conditionPool, m_registry));
    } catch (const std::exception&) {
        return false;
    } catch (const ZQThrowable&) {
        return false;
    }
    return true;
}

bool WDXAdminServer::startup()
{
    // Configuration of the process.
    ZQString privilege;
    if (!zqEnableDebugPrivilege(privilege))
        DiagnosticLogger::Instance()->trace(InformationMessage(kAdminFacility, 0x40000495, privilege), 1);
    m_serverName = ZQString();
    const ZQString configFile = m_root->configFile();
    const int sep = configFile.lastIndexOf(u'/');
    m_configDir = sep > 0 ? configFile.substring(0, sep) : ZQString();
    m_login.reset(new WDXAdminLogin(configFile, m_serverName));
    // A save killed half-way leaves its temporary file behind; nothing is
    // saved yet, so every such file of the configuration is stale.
    if (!m_configDir.isEmpty())
        zqRemoveStaleReplaceFiles(m_configDir.toMultiByte().c_str(), 3);

    // Nobody could log in: the server does not open a port at all.
    ZQString why;
    m_noAdministrator = false;
    if (WDXAdminAuth::countAdministrators(m_configDir, why) == 0) {
        m_noAdministrator = true;
        DiagnosticLogger::Instance()->log(
            ErrorMessage(kServerFacility, int(0xC00003F0), ZQString(u"Administration server start-up"),
                         ZQString(u"no administrator can log in: ") + why));
        return false;
    }

    m_adaptor.reset(new WDXAdminAdaptor());
    m_adaptor->setConfigRoot(m_root->configRoot());
    m_adaptor->setScheduler(m_root->scheduler());
    m_adaptor->setConnectionFactory(m_factory);
    m_adaptor->setQueuePoster([this](const ZQString& member, unsigned type, const ZQMBString& bytes) {
        return m_queue && m_queue->post(member, type, 0, bytes.c_str(), unsigned(bytes.size()));
    });
    if (!createListeners(ZQString(u"admin"))) {
        DiagnosticLogger::Instance()->log(ErrorMessage(kAdaptorFacility, int(0xC000045F), ZQString(u"admin")));
        return false;
    }
    m_ipc.reset(new WDXAdminIpcProtocol(m_configDir));
    m_ipc->setProcessKind(m_root->processKind());
    // The core protocol's address is known but not listened on: nothing in
    // the gateway starts that protocol.
    m_ipcAddress.clear();
    SockAddrStore ipc;
    if (ipcAddress(m_root->configRoot(), ipc))
        m_ipcAddress.push_back(ipc);

    m_registry = m_root->startupVariable(u"WDX_APP").equalsIgnoreCase(u"registry");
    m_adaptorName = m_root->startupVariable(u"WDX_ADAPTOR");
    m_instanceName = m_root->startupVariable(u"WDX_NAME");
    ZQString service;
    ZQConfigNode::GetNodeDataStr(adminConfigChild(m_root->configRoot(), {u"AdminServer", u"ServiceName"}), service);
    service.trim();
    if (!service.isEmpty())
        m_serviceName = service;
    m_root->addMonitorWatch(60, kBandwidthWatch);
    return createIpcQueue();
}

void WDXAdminServer::reapProcess()
{
    ZQIpcQueue* q = m_root->rootQueue();
    if (q == nullptr) {
        DumpAssertMessage(kSource, 298);
        return;
    }
    struct Reap : ZQPrCompare {
        int self = zqGetPID();
        bool compare(const tagZQProcessInfo* info) override
        {
            unsigned long error = 0;
            return int(info->pid) != self && !zqIsProcessAlive(int(info->pid), &error) && error == 0;
        }
    } reap;
    for (int pid = q->findTarget(reap); pid != 0; pid = q->findTarget(reap)) {
        if (!q->reapProcess(pid))
            break;
    }
}

bool WDXAdminServer::run()
{
    reapProcess();
    if (m_adaptor && m_adaptor->init() && m_queue && m_queue->start()) {
        if (ZQIpcQueue* q = m_root->rootQueue())
            q->broadcast(2, 103, 0);
        return true;
    }
    DiagnosticLogger::Instance()->log(ErrorMessage(kServerFacility, int(0xC00003EA)));
    return false;
}

bool WDXAdminServer::shutdown()
{
    if (!m_adaptor || !m_adaptor->term())
        DiagnosticLogger::Instance()->log(ErrorMessage(kServerFacility, int(0xC00003EB)));
    if (m_queue) {
        m_queue->stop();
        m_queue.reset();
    }
    return true;
}

void WDXAdminServer::onMonitor(int kind)
{
    if (kind == kBandwidthWatch)
        sampleBandwidth();
}

void WDXAdminServer::sampleBandwidth()
{
    ZQStatsBlock sum;
    int32_t count = 0;
    m_stats->aggregate(sum, count);
    const uint64_t in = sum.get64(ZQStatsBlock::BYTES_IN);
    const uint64_t out = sum.get64(ZQStatsBlock::BYTES_OUT);
    const double now = ZQTime::getCurrentTime();
    ZQMutexLock lock(m_bandwidthLock);
    const double elapsed = now - m_lastSample;
    m_lastSample = now;
    // Totals that went backwards (a reset elsewhere) keep the last rates.
    if (in < m_lastBytesIn || out < m_lastBytesOut || elapsed <= 0)
        return;
    m_bytesInRate = uint32_t(double(in - m_lastBytesIn) / elapsed);
    m_bytesOutRate = uint32_t(double(out - m_lastBytesOut) / elapsed);
    m_lastBytesIn = in;
    m_lastBytesOut = out;
}

void WDXAdminServer::getBandwidth(uint32_t& in, uint32_t& out)
{
    ZQMutexLock lock(m_bandwidthLock);
    in = m_bytesInRate;
    out = m_bytesOutRate;
}

void WDXAdminServer::onIpcMessage(int senderPid, unsigned type, unsigned subType, const unsigned char* data,
                                  unsigned length)
{
    if (type == 200 || type == 401 || type == 410) {
        // Only members of the administration queue may change what the
        // server reports or which cores it serves.
        if (!m_queue || m_queue->getState(senderPid) == 0) {
            ZQString text;
            text.format(u"Administration queue: message %u from process %d, which is not a member, ignored", type,
                        senderPid);
            DiagnosticLogger::Instance()->trace(InformationMessage(kServerFacility, 0x40000495, text), 1);
            return;
        }
    }
    switch (type) {
    case 200:
        onVHostStats(data, length);
        break;
    case 401: {
        {
            ZQMutexLock lock(m_bandwidthLock);
            m_bytesInRate = 0;
            m_bytesOutRate = 0;
            m_lastBytesIn = 0;
            m_lastBytesOut = 0;
        }
        m_stats->reset();
        break;
    }
    case 402:
        break;
    case 410:
        onCloseCore(data, length);
        break;
    default:
        m_root->onRootIpcMessage(senderPid, type, subType, data, length);
        break;
    }
}

namespace {

// The AMF values of a queue message's payload, in order.
bool commandValues(const unsigned char* data, unsigned length, std::vector<ZQAmfValue>& values)
{
    if (data == nullptr || length == 0)
        return false;
    try {
        // Read as a data message: the first value, then the rest.
        ZQCommand c(data, int(length));
        values.push_back(c.getMethod());
        for (int i = 0; i < c.argCount(); ++i)
            values.push_back(c.getArg(i));
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

bool WDXAdminServer::readVHostStats(const unsigned char* data, unsigned length, ZQString& adaptor, ZQString& vhost,
                                    WDXAdminVHostStats& stats)
{
    std::vector<ZQAmfValue> values;
    if (!commandValues(data, length, values) || values.size() != 3) {
        DumpAssertMessage(kSource, 1312);
        return false;
    }
    if (!isObjectKind(values[2]) || values[2].getObject()->size() == 0) {
        DumpAssertMessage(kSource, 1318);
        return false;
    }
    adaptor = textOf(values[0]);
    vhost = textOf(values[1]);
    ZQDataArray* object = values[2].getObject();
    for (int i = 0; i < object->size(); ++i)
        stats.setByName(object->getName(i).c_str(), counterOf(object->valueAt(i)));
    return true;
}

bool WDXAdminServer::readCloseCore(const unsigned char* data, unsigned length, ZQString& adaptor, ZQString& vhost,
                                   int& pid)
{
    std::vector<ZQAmfValue> values;
    if (!commandValues(data, length, values) || values.size() < 2)
        return false;
    adaptor = textOf(values[0]);
    vhost = textOf(values[1]);
    pid = values.size() > 5 ? int(counterOf(values[5])) : 0;
    return !vhost.isEmpty();
}

void WDXAdminServer::onVHostStats(const unsigned char* data, unsigned length)
{
    ZQString adaptor, vhost;
    WDXAdminVHostStats stats;
    WDXAdminVHostMgr* mgr = getVHostMgr();
    if (mgr == nullptr || !readVHostStats(data, length, adaptor, vhost, stats))
        return;
    mgr->getVHost(adaptor, vhost)->addStats(stats);
}

void WDXAdminServer::onCloseCore(const unsigned char* data, unsigned length)
{
    ZQString adaptor, vhost;
    int pid = 0;
    if (getVHostMgr() == nullptr || !readCloseCore(data, length, adaptor, vhost, pid))
        return;
    getVHostMgr()->getVHost(adaptor, vhost);
    IAdminCoreSessionPtr core;
    if (m_ipc && m_ipc->findCoreSession(pid, core) && core)
        core->close();
}

ZQDataArray* createResult(ZQAmfValue& out, bool ok, uint32_t messageId)
{
    return IAdminCmdHandler::buildResult(out, ok, messageId);
}

ZQDataArray* addArray(ZQDataArray* object, const char* name)
{
    ZQDataArrayPtr array(new ZQDataArray());
    ZQAmfValue value;
    value.setEcmaArray(array.Ptr());
    object->append(name, value);
    return array.Ptr();
}

ZQDataArray* addDataArray(ZQDataArray* object)
{
    return addArray(object, "data");
}

void setErrorResult(const char* parameter, uint32_t codeId, uint32_t descriptionId, ZQDataArray* object)
{
    object->set(0, "level", ZQAmfValue("error"));
    ZQAmfValue code;
    code.setString(catalogueText(codeId, nullptr).toMultiByte());
    object->set(1, "code", code);
    ZQAmfValue description;
    description.setString(catalogueText(descriptionId, parameter).toMultiByte());
    object->append("description", description);
}
