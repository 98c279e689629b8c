#include "core/KVREventDistributor.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <string>

#include "PLQMGUtils/ZQMBString.h"

#include "core/KVRLegServices.h"
#include "core/KVRLogger.h"
#include "core/PLQMGAppNodesHelper.h"
#include "core/PLQMGCallLegManager.h"
#include "core/PLQMGPlugins.h"

namespace {

std::string mb(const ZQString& text)
{
    return text.toMultiByte().c_str();
}

// The event being delivered on this thread: the depth of nested deliveries
// and the uuid of the innermost one. Plain thread-locals: only their own
// thread reads them.
thread_local int t_callbackDepth = 0;
thread_local const ZQString* t_eventUuid = nullptr;
// Set while a control request that has been checked runs: the lookups it
// makes are the same violation and are not reported again.
// Holds the callback depth the request was checked at; -1 outside one.
thread_local int t_checkedDepth = -1;

// Checks a control request once for its whole run.
class RequestCheck {
public:
    explicit RequestCheck(const char* what, int line) : m_outer(t_checkedDepth)
    {
        KVREventDistributor::reportCallInCallback(what, nullptr, __FILE__, line);
        t_checkedDepth = t_callbackDepth;
    }
    ~RequestCheck() { t_checkedDepth = m_outer; }
    RequestCheck(const RequestCheck&) = delete;
    RequestCheck& operator=(const RequestCheck&) = delete;

private:
    int m_outer;
};

// Marks the thread for one delivery.
class CallbackScope {
public:
    explicit CallbackScope(const ZQString& uuid) : m_outer(t_eventUuid)
    {
        ++t_callbackDepth;
        t_eventUuid = &uuid;
    }
    ~CallbackScope()
    {
        --t_callbackDepth;
        t_eventUuid = m_outer;
    }
    CallbackScope(const CallbackScope&) = delete;
    CallbackScope& operator=(const CallbackScope&) = delete;

private:
    const ZQString* m_outer;
};

const char* baseName(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

} // namespace

int KVREventDistributor::callbackDepth()
{
    return t_callbackDepth;
}

bool KVREventDistributor::reportCallInCallback(const char* what, const ZQString* legUuid, const char* file, int line)
{
    if (t_callbackDepth == 0 || t_checkedDepth == t_callbackDepth)
        return false;
    // A controller may act on the leg whose event it handles: that leg's
    // state lock is already this thread's.
    if (legUuid != nullptr && t_eventUuid != nullptr && legUuid->equals(*t_eventUuid))
        return false;
    KVRLogger::getInstance()->log(CORE, ERROR,
                                  "KVR RULE [%s:%d] %s called inside a call-leg event callback (it may deadlock)",
                                  baseName(file), line, what);
    assert(!"a call-leg event callback called into the leg manager or another leg");
    return true;
}

KVREventDistributor* KVREventDistributor::pinstance = KVREventDistributor::getInstance();

KVREventDistributor* KVREventDistributor::getInstance()
{
    // Made at library load through pinstance, or earlier by a static
    // initialiser that sends an event; never destroyed.
    static KVREventDistributor* instance = new KVREventDistributor();
    return instance;
}

KVREventDistributor::KVREventDistributor() : m_lock(false) {}

void KVREventDistributor::addControlInstance(KVRControl* control)
{
    ZQMutexLock lock(m_lock);
    m_controls.push_back(control);
}

void KVREventDistributor::removeControlInstance(KVRControl* control)
{
    ZQMutexLock lock(m_lock);
    auto it = std::find(m_controls.begin(), m_controls.end(), control);
    if (it != m_controls.end())
        m_controls.erase(it);
}

void KVREventDistributor::createAndSendEvent(ZQString uuid, KVRCallLegEventType type,
                                             KVRCallLegIndications indication, KVRCallLegState state)
{
    KVRCallLegEvent event{state, indication, type, uuid};
    ZQMutexLock lock(m_lock);
    CallbackScope inside(event.uuid);
    // By index: a controller may register another one from its slot 8.
    for (size_t i = 0; i < m_controls.size(); ++i)
        m_controls[i]->callLegEvent(event);
}

KVRStatus KVRControl::createLegRequest(ZQString requestId, const ZQString& destination, ZQString& context,
                                       ZQString callerIdNumber, ZQString callerIdName, unsigned int timeoutMs)
{
    KVRLogger* logger = KVRLogger::getInstance();
    RequestCheck check("createLegRequest", __LINE__);
    if (context.isEmpty())
        context = ZQString(u"default");
    KVRLegServices services = KVRGetLegServices();
    if (services.hasContext == nullptr || !services.hasContext(context)) {
        logger->log(CONTROL, ERROR, "Error creating call leg for destination %s (Context %s not available)\n",
                    mb(destination).c_str(), mb(context).c_str());
        createLegResult(requestId, ZQString(), KVR_STATUS_NOT_FOUND);
        return KVR_STATUS_FAILURE;
    }
    KVRCallLeg* leg = nullptr;
    KVRStatus status = KVR_STATUS_CREATE_FAILED;
    // The context and the workflow flag go to the leg before its thread
    // starts, so that even a leg that answers at once runs the workflow.
    if (services.createCallLeg != nullptr)
        status = services.createCallLeg(nullptr, &leg, destination, callerIdName, callerIdNumber, timeoutMs, 1,
                                        context, RUN_WORKFLOW);
    if (status != 0) {
        logger->log(CONTROL, ERROR, "Error creating call leg for destination %s\n", mb(destination).c_str());
        createLegResult(requestId, ZQString(), status);
        return status;
    }
    if (leg == nullptr) {
        logger->log(CONTROL, ERROR, "Error creating call leg for destination %s to context %s\n",
                    mb(destination).c_str(), mb(context).c_str());
        createLegResult(requestId, ZQString(), 0);
        return 0;
    }
    // The creation handed the leg over with its in-use count raised.
    KVRCallLegUse use(leg);
    createLegResult(requestId, leg->getuuid(), 0);
    return 0;
}

KVRStatus KVRControl::moveLegRequest(ZQString requestId, ZQString& uuid, const ZQString& node,
                                     const ZQString& arguments)
{
    KVRLogger* logger = KVRLogger::getInstance();
    if (logger->shouldLog(DEBUG))
        logger->log(CONTROL, DEBUG, "Move leg API called, moving legID : %s to appNode : %s (args : %s)\n",
                    mb(uuid).c_str(), mb(node).c_str(), mb(arguments).c_str());
    RequestCheck check("moveLegRequest", __LINE__);
    if (uuid.isEmpty())
        return KVR_STATUS_NOT_FOUND;
    KVRCallLegUse leg = KVRCallLegManager::getInstance()->locateAndUse(uuid);
    if (!leg) {
        logger->log(CONTROL, ERROR, "Call Leg for id %s not found\n", mb(uuid).c_str());
        moveLegResult(requestId, uuid, KVR_STATUS_NOT_FOUND);
        return KVR_STATUS_NOT_FOUND;
    }
    KVRLegServices services = KVRGetLegServices();
    KVRStatus status = services.moveToApp != nullptr ? services.moveToApp(leg.get(), node, arguments)
                                                     : KVR_STATUS_FAILURE;
    if (status != 0)
        logger->log(CONTROL, ERROR, "Error moving call leg for id %s\n", mb(uuid).c_str());
    moveLegResult(requestId, uuid, status);
    return status;
}

KVRStatus KVRControl::hangupLegRequest(ZQString requestId, ZQString& uuid, KVRCause cause)
{
    KVRLogger* logger = KVRLogger::getInstance();
    RequestCheck check("hangupLegRequest", __LINE__);
    if (uuid.isEmpty())
        return KVR_STATUS_NOT_FOUND;
    KVRCallLegUse leg = KVRCallLegManager::getInstance()->locateAndUse(uuid);
    if (!leg) {
        logger->log(CONTROL, ERROR, "Call Leg for id %s not found\n", mb(uuid).c_str());
        hangupLegResult(requestId, uuid, KVR_STATUS_NOT_FOUND);
        return KVR_STATUS_NOT_FOUND;
    }
    KVRStatus status = KVRCallLegHangup(leg.get(), cause);
    if (status != 0)
        logger->log(CONTROL, ERROR, "Error hanging up call leg for id %s\n", mb(uuid).c_str());
    hangupLegResult(requestId, uuid, status);
    return status;
}

KVRStatus KVRControl::commandRequest(ZQString requestId, ZQString& uuid, ZQString& command, ZQString& arguments)
{
    KVRLogger* logger = KVRLogger::getInstance();
    RequestCheck check("commandRequest", __LINE__);
    KVRCallLegUse leg;
    if (!uuid.isEmpty())
        leg = KVRCallLegManager::getInstance()->locateAndUse(uuid);
    std::vector<ZQString> output;
    KVRCmdInterface* record = KVRPluginManager::getInstance()->getCmdInterface(command);
    if (record == nullptr || record->function == nullptr) {
        logger->log(CONTROL, ERROR, "Command %s not found\n", mb(command).c_str());
        commandResult(requestId, uuid, output, KVR_STATUS_FAILURE);
        return KVR_STATUS_NOT_FOUND;
    }
    KVRStatus status = record->function(leg.get(), arguments, output);
    if (logger->shouldLog(DEBUG))
        logger->log(CONTROL, DEBUG,
                    status == 0 ? "Command %s(%s) returned SUCCESS, result\n"
                                : "Command %s(%s) returned FAILURE, result\n",
                    mb(command).c_str(), record->secretArguments ? "***" : mb(arguments).c_str());
    commandResult(requestId, uuid, output, status);
    return 0;
}
