#include "core/PLQMGCallLegManager.h"

#include "PLQMGUtils/ZQMBString.h"
#include "PLQMGUtils/ZQSleep.h"
#include "PLQMGUtils/ZQStrUtil.h"
#include "PLQMGUtils/ZQTime.h"
#include "core/KVRCauseNames.h"
#include "core/KVREventDistributor.h"
#include "core/KVRLogger.h"
#include "core/KVRMainLoop.h"
#include "core/KVRRuntime.h"
#include "core/KVRSystemStats.h"
#include "core/PLQMGCallLeg.h"
#include "core/PLQMGPlugins.h"

namespace {

const unsigned int kDefaultLimit = 1000;
const uint32_t kDefaultIdleTimeoutMs = 300000;
const unsigned int kGarbageEvery = 100;
const long kInUsePollMs = 1000;
const uint32_t kDefaultHangupAllWaitMs = 100000;
const uint32_t kHangupAllStepMs = 1000;

// Row duration: "N/A" before the start, else "[%dd ]%Hh %Mm %Ss".
ZQString formatDuration(double start)
{
    if (start == 0)
        return ZQString(u"N/A");
    long long elapsed = static_cast<long long>(ZQTime::getCurrentTime() - start);
    if (elapsed < 0)
        elapsed = 0;
    ZQString text;
    long long days = elapsed / 86400;
    if (days > 0) {
        text.format(u"%dd ", static_cast<int>(days));
    }
    text += ZQTime(elapsed).format(u"%Hh %Mm %Ss", true);
    return text;
}

ZQString codecName(const KVRCodecPtr& codec)
{
    if (!codec)
        return ZQString(u"TBD");
    return codec->getCodecName();
}

} // namespace

KVRCallLegUse& KVRCallLegUse::operator=(KVRCallLegUse&& other) noexcept
{
    if (this != &other) {
        reset();
        m_leg = other.m_leg;
        other.m_leg = nullptr;
    }
    return *this;
}

void KVRCallLegUse::reset()
{
    if (m_leg != nullptr) {
        m_leg->decreaseInUse();
        m_leg = nullptr;
    }
}

KVRCallLegManager* KVRCallLegManager::getInstance()
{
    // Never destroyed: leg threads may still end at process exit.
    static KVRCallLegManager* instance = new KVRCallLegManager();
    return instance;
}

KVRCallLegManager::KVRCallLegManager()
    : m_lock(false),
      m_liveCount(0),
      m_reserved(0),
      m_existingCount(0),
      m_limit(kDefaultLimit),
      m_nextId(1),
      m_stopPending(false),
      m_restartWanted(true),
      m_idleTimeoutMs(kDefaultIdleTimeoutMs),
      m_hangupWaitMs(kDefaultHangupAllWaitMs),
      m_goneLock(false),
      m_requestCount(0)
{
}

KVRCallLeg* KVRCallLegManager::request(const ZQString& protocol, KVRCause& cause)
{
    KVRLogger* logger = KVRLogger::getInstance();
    cause = KVR_CAUSE_OK;
    if (!KVRRuntime::getInstance()->isReady()) {
        logger->log(CORE, ERROR, "System Not Ready OR Shutting Down, Cannot create call leg\n");
        cause = KVR_CAUSE_SERVICE_UNAVAILABLE;
        return nullptr;
    }
    if (protocol.isEmpty()) {
        logger->log(CORE, ERROR, "Invalid Calll Leg Request (%s), Cannot create call leg\n",
                    protocol.toMultiByte().c_str());
        cause = KVR_CAUSE_BAD_REQUEST;
        return nullptr;
    }
    if (KVRGetState() == KVR_SYS_DEACTIVATED) {
        logger->log(CORE, ERROR, "KVR is in Deactivated state, cannot create new call leg\n");
        cause = KVR_CAUSE_SERVICE_UNAVAILABLE;
        return nullptr;
    }
    {
        ZQMutexLock lock(m_lock);
        if (m_stopPending) {
            logger->log(CORE, ERROR, "KVR Set to Restart, cannot create call leg\n");
            cause = KVR_CAUSE_SERVICE_UNAVAILABLE;
            return nullptr;
        }
    }
    if (m_requestCount.fetch_add(1, std::memory_order_relaxed) % kGarbageEvery == 0)
        ZQStrUtil::collectGarbage();

    {
        ZQMutexLock lock(m_lock);
        // Legs being made count against the limit too, so that concurrent
        // requests cannot pass the check together.
        if (m_liveCount + m_reserved + 1 > m_limit) {
            logger->log(CORE, ERROR, "Over CallLeg Limit!\n");
            cause = KVR_CAUSE_RESOURCE_PRIORITY;
            return nullptr;
        }
        ++m_reserved;
    }
    KVRCallLeg* leg = KVRPluginManager::getInstance()->getNewCallLeg(protocol);
    unsigned int id = 0;
    {
        ZQMutexLock lock(m_lock);
        --m_reserved;
        if (leg != nullptr) {
            id = m_nextId++;
            ZQString uuid = leg->getuuid();
            m_uuidById[id] = uuid;
            leg->setId(id);
            m_legs.hashInsert(uuid, leg);
            ++m_liveCount;
            m_existingCount.fetch_add(1, std::memory_order_acq_rel);
        }
    }
    if (leg == nullptr) {
        logger->log(CORE, ERROR, "Could not allocate callLeg\n");
        cause = KVR_CAUSE_INTERNAL_SERVER_ERROR;
        return nullptr;
    }
    if (logger->shouldLog(DEBUG))
        logger->log(CALLLEG, DEBUG, "[LEG ID:%d] - Allocated new Call Leg(%s)\n", id,
                    protocol.toMultiByte().c_str());
    return leg;
}

void KVRCallLegManager::cleanupLeg(KVRCallLeg* leg)
{
    if (leg == nullptr)
        return;
    KVRLogger* logger = KVRLogger::getInstance();
    if (logger->shouldLog(DEBUG))
        logger->log(CALLLEG, DEBUG, "[LEG ID:%d] - Cleaning up Leg [%s]\n", leg->getId(),
                    leg->presentStateName());
    {
        ZQMutexLock lock(m_lock);
        ZQString uuid = leg->getuuid();
        // Only the filed leg of that uuid is taken out and counted live.
        if (m_legs.hashFind(uuid) == leg) {
            m_legs.hashDelete(uuid);
            if (m_liveCount > 0)
                --m_liveCount;
        }
        ++m_legsByCause[leg->getCause()];
        m_uuidById.erase(leg->getId());
    }
    // Unfiled now: no new holder can appear, only the present ones leave.
    leg->waitUntilUnused(kInUsePollMs);
    delete leg;

    bool stop = false;
    bool restart = false;
    {
        ZQMutexLock lock(m_lock);
        unsigned int existing = m_existingCount.load(std::memory_order_acquire);
        if (existing > 0)
            m_existingCount.fetch_sub(1, std::memory_order_acq_rel);
        if (m_liveCount == 0 && m_stopPending) {
            stop = true;
            restart = m_restartWanted;
            m_stopPending = false;
        }
    }
    m_goneSignal.signalCondition();
    // Outside the lock: the request posts to the master.
    if (stop)
        requestStop(restart);
}

KVRCallLeg* KVRCallLegManager::locate(const ZQString& uuid)
{
    KVREventDistributor::reportCallInCallback("locate", nullptr, __FILE__, __LINE__);
    ZQMutexLock lock(m_lock);
    return m_legs.hashFind(uuid);
}

KVRCallLeg* KVRCallLegManager::locate(int id)
{
    KVREventDistributor::reportCallInCallback("locate", nullptr, __FILE__, __LINE__);
    ZQMutexLock lock(m_lock);
    auto it = m_uuidById.find(static_cast<unsigned int>(id));
    if (it == m_uuidById.end())
        return nullptr;
    return m_legs.hashFind(it->second);
}

KVRCallLegUse KVRCallLegManager::locateAndUse(const ZQString& uuid)
{
    KVREventDistributor::reportCallInCallback("locateAndUse", nullptr, __FILE__, __LINE__);
    ZQMutexLock lock(m_lock);
    KVRCallLeg* leg = m_legs.hashFind(uuid);
    if (leg == nullptr)
        return KVRCallLegUse();
    leg->increaseInUse();
    return KVRCallLegUse(leg);
}

KVRCallLegUse KVRCallLegManager::locateAndUse(int id)
{
    KVREventDistributor::reportCallInCallback("locateAndUse", nullptr, __FILE__, __LINE__);
    ZQMutexLock lock(m_lock);
    auto it = m_uuidById.find(static_cast<unsigned int>(id));
    if (it == m_uuidById.end())
        return KVRCallLegUse();
    KVRCallLeg* leg = m_legs.hashFind(it->second);
    if (leg == nullptr)
        return KVRCallLegUse();
    leg->increaseInUse();
    return KVRCallLegUse(leg);
}

unsigned int KVRCallLegManager::hangupAllLegs(KVRCause cause)
{
    {
        // A leg's hangup takes its state lock under this one (the lock
        // order) and never waits for the manager.
        ZQMutexLock lock(m_lock);
        // Collected first: a controller may list the legs from the events
        // these hang-ups send, which moves the table's one cursor.
        std::vector<KVRCallLeg*> legs;
        for (KVRCallLeg* leg = m_legs.hashFirst(); leg != nullptr; leg = m_legs.hashNext())
            legs.push_back(leg);
        for (KVRCallLeg* leg : legs)
            leg->hangup(cause, __FILE__, __LINE__);
    }
    const uint32_t wait = m_hangupWaitMs.load(std::memory_order_relaxed);
    for (uint32_t waited = 0; m_existingCount.load(std::memory_order_acquire) > 0;) {
        if (waited >= wait) {
            unsigned int remaining = m_existingCount.load(std::memory_order_acquire);
            KVRLogger::getInstance()->log(CORE, ERROR, "Giving up with %d callLeg remaining\n",
                                          static_cast<int>(remaining));
            return remaining;
        }
        const uint32_t step = wait - waited < kHangupAllStepMs ? wait - waited : kHangupAllStepMs;
        ZQMutexLock lock(m_goneLock);
        if (m_existingCount.load(std::memory_order_acquire) == 0)
            break;
        m_goneSignal.waitForCondition(m_goneLock, static_cast<long>(step));
        waited += step;
    }
    return 0;
}

bool KVRCallLegManager::setToShutDown(bool restart)
{
    bool now = false;
    {
        ZQMutexLock lock(m_lock);
        pSystemManager->setState(KVR_SYS_DEACTIVATED);
        if (m_liveCount != 0) {
            m_stopPending = true;
            m_restartWanted = restart;
        } else {
            now = true;
        }
    }
    // Outside the lock: the request posts to the master.
    return now ? requestStop(restart) : true;
}

bool KVRCallLegManager::requestStop(bool restart)
{
    return KVRShutdownControl::getInstance(0)->requestStop(restart);
}

void KVRCallLegManager::setLimit(unsigned int limit)
{
    ZQMutexLock lock(m_lock);
    m_limit = limit;
}

unsigned int KVRCallLegManager::getLimit()
{
    ZQMutexLock lock(m_lock);
    return m_limit;
}

unsigned int KVRCallLegManager::count()
{
    ZQMutexLock lock(m_lock);
    return m_liveCount;
}

unsigned int KVRCallLegManager::callLegId()
{
    ZQMutexLock lock(m_lock);
    return m_nextId;
}

unsigned int KVRCallLegManager::existingCount()
{
    return m_existingCount.load(std::memory_order_acquire);
}

KVRStatus KVRCallLegManager::getAllLegsInfo(const ZQString& filter, std::vector<ZQString>& output)
{
    output.clear();
    output.push_back(ZQString(u"Call ID, UUID, Leg Type, State, Leg Codec (R/W), Display Name, Present App, Duration"));
    unsigned int rows = 0;
    ZQMutexLock lock(m_lock);
    for (KVRCallLeg* leg = m_legs.hashFirst(); leg != nullptr; leg = m_legs.hashNext()) {
        ZQString type = leg->getType();
        if (!filter.isEmpty() && !type.equalsIgnoreCase(filter))
            continue;
        ZQString row = ZQString::toString(leg->getId());
        row += u",";
        row += leg->getuuid();
        row += u",";
        row += type;
        row += u",";
        row += ZQString(leg->presentStateName());
        row += u",";
        row += codecName(leg->getReadCodec());
        row += u"/";
        row += codecName(leg->getWriteCodec());
        row += u",";
        row += leg->getProfileField(ZQString(u"callerIdName"));
        row += u",";
        row += leg->getCurrentAppNode();
        row += u",";
        row += formatDuration(leg->getAnswerTime());
        output.push_back(row);
        ++rows;
    }
    ZQString total(u"Total Call Legs: ");
    total += ZQString::toString(rows);
    total += u"\n";
    output.push_back(total);
    return 0;
}

KVRStatus KVRCallLegManager::getCallDetails(std::vector<ZQString>& output)
{
    output.clear();
    output.push_back(ZQString(u"Hangup Cause, Number of Legs"));
    unsigned int sum = 0;
    ZQMutexLock lock(m_lock);
    for (const auto& [cause, number] : m_legsByCause) {
        ZQString row = KVRCause2String(cause);
        row += u" [";
        row += ZQString::toString(static_cast<int>(cause));
        row += u"],";
        row += ZQString::toString(number);
        output.push_back(row);
        sum += number;
    }
    ZQString total(u"Total Call Legs: ");
    total += ZQString::toString(sum);
    output.push_back(total);
    return 0;
}
