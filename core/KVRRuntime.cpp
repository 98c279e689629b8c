#include "core/KVRRuntime.h"

#include <cstdio>

#include "PLQMGUtils/ZQConfig.h"
#include "PLQMGUtils/ZQConfigNode.h"
#include "PLQMGUtils/ZQException.h"
#include "PLQMGUtils/ZQFileUtil.h"
#include "PLQMGUtils/ZQMBString.h"
#include "PLQMGUtils/ZQTime.h"
#include "core/KVRCause.h"
#include "core/KVRConfigDirs.h"
#include "core/KVRLogger.h"
#include "core/KVRSystemStats.h"
#include "core/PLQMGCallLegManager.h"
#include "core/PLQMGPlugins.h"
#include "core/PLQMGWorkFlow.h"
#include "platform/zqMallocArenas.h"

using plq::util::ZQFileUtil;

namespace {

// The directories; set on the main thread before init, read-only afterwards.
// Never destroyed: leg threads still running at exit may read them.
ZQString* const g_dirs = new ZQString[5];

const int kDefaultMaxCallLegs = 1000;
const int kMinCutoffCPU = 30;
const int kMaxCutoffCPU = 80;
const int kMaxHoldTimeLimit = 9999;

// base + '/' + name. The base is kept without a trailing separator.
ZQString joinPath(const ZQString& base, const ZQString& name)
{
    ZQString joined = base;
    if (joined.isEmpty() || !ZQFileUtil::isDirSep(joined.charAt(joined.length() - 1)))
        joined += ZQFileUtil::DIR_SEP;
    joined += name;
    return joined;
}

ZQString withoutTrailingSep(const ZQString& path)
{
    ZQString result = path;
    while (result.length() > 1 && ZQFileUtil::isDirSep(result.charAt(result.length() - 1)))
        result = result.substring(result.length() - 1);
    return result;
}

// The directory of the running program; empty when it cannot be read.
ZQString programDir()
{
    try {
        return withoutTrailingSep(ZQFileUtil::getCurDir());
    } catch (const ZQException&) {
        return ZQString();
    }
}

void printPath(const char* format, const ZQString& path)
{
    std::printf(format, path.toMultiByte().c_str());
    std::fflush(stdout);
}

void publishDir(int type, const ZQString& path)
{
    g_dirs[type] = path;
    switch (type) {
    case KVR_DIR_CONFIG: KVRConfigCONFIG_DIR = path; break;
    case KVR_DIR_MODULE: KVRConfigPLUGINS_DIR = path; break;
    case KVR_DIR_BASE: KVRConfigBASE_DIR = path; break;
    case KVR_DIR_AUDIO: KVRConfigAUDIO_DIR = path; break;
    case KVR_DIR_LOG: KVRConfigLOG_DIR = path; break;
    default: break;
    }
}

} // namespace

KVRRuntime* KVRRuntime::getInstance()
{
    // Never destroyed: leg and plug-in threads may still read it at exit.
    static KVRRuntime* instance = new KVRRuntime();
    return instance;
}

KVRRuntime::KVRRuntime()
    : m_startTime(0), m_coreFlags(KVR_CORE_PLUGINS_NOT_RUNNING | KVR_CORE_SHUTTING_DOWN), m_lock(false)
{
}

void KVRRuntime::setDir(int type, const char* path)
{
    ZQString given = path != nullptr ? ZQString(path) : ZQString();
    if (type == KVR_DIR_BASE) {
        ZQString base;
        if (given.isEmpty())
            base = programDir();
        else if (ZQFileUtil::isAbsolutePath(given))
            base = withoutTrailingSep(given);
        else
            base = withoutTrailingSep(joinPath(programDir(), given));
        if (!ZQFileUtil::dirExists(base))
            printPath("Base Directory %s does not exist\n", base);
        publishDir(KVR_DIR_BASE, base);
        return;
    }
    if (type < KVR_DIR_CONFIG || type > KVR_DIR_LOG) {
        std::printf("invalid dir type\n");
        std::fflush(stdout);
        return;
    }
    ZQString candidate = ZQFileUtil::isAbsolutePath(given) ? given : joinPath(g_dirs[KVR_DIR_BASE], given);
    candidate = withoutTrailingSep(candidate);
    if (!ZQFileUtil::dirExists(candidate)) {
        printPath("Directory %s does not exist\n", candidate);
        return;
    }
    publishDir(type, candidate);
}

void KVRRuntime::setGlobalDirs()
{
    const ZQString& base = g_dirs[KVR_DIR_BASE];
    publishDir(KVR_DIR_MODULE, joinPath(base, ZQString(u"mod")));
    publishDir(KVR_DIR_CONFIG, joinPath(base, ZQString(u"conf")));
    publishDir(KVR_DIR_AUDIO, joinPath(base, ZQString(u"audio")));
    publishDir(KVR_DIR_LOG, joinPath(base, ZQString(u"log")));
}

ZQString KVRRuntime::getDir(int type) const
{
    if (type < KVR_DIR_CONFIG || type > KVR_DIR_LOG)
        return ZQString();
    return g_dirs[type];
}

ZQString KVRRuntime::getVariable(const ZQString& name)
{
    ZQMutexLock lock(m_lock);
    return m_variables.hashFind(name);
}

void KVRRuntime::setVariable(const ZQString& name, const ZQString& value)
{
    ZQMutexLock lock(m_lock);
    m_variables.hashInsert(name, value);
}

KVRStatus KVRRuntime::init()
{
    m_coreFlags.store(0, std::memory_order_release);
    KVRLogger* logger = KVRLogger::getInstance();
    // Before the legs' threads: each would get an arena of its own.
    zqLimitMallocArenas();
    if (configLoad() != 0) {
        logger->log(CORE, ERROR, "Error loading plqmg.xml\n");
        return 1;
    }
    if (KVRWorkflow::getInstance()->load(ZQString(u"workflow.xml")) != 0) {
        logger->log(CORE, ERROR, "Error: Cannot load Workflow Config (%s%s%s)",
                    g_dirs[KVR_DIR_CONFIG].toMultiByte().c_str(), "/", "workflow.xml");
        return 4;
    }
    m_startTime.store(static_cast<uint64_t>(ZQTime::getCurrentTime()), std::memory_order_relaxed);
    return initPlugins();
}

KVRStatus KVRRuntime::initPlugins()
{
    KVRLogger* logger = KVRLogger::getInstance();
    logger->log(CORE, DEBUG, "Loading Plugins.\n");
    if (KVRPluginManager::getInstance()->initPlugins(g_dirs[KVR_DIR_MODULE]) != 0) {
        logger->log(CORE, ERROR, "Error Initializing Plugin Manager, Aborting\n");
        return 1;
    }
    logger->log(CORE, DEBUG, "KVR Started.\n");
    m_coreFlags.fetch_and(~static_cast<uint32_t>(KVR_CORE_PLUGINS_NOT_RUNNING), std::memory_order_acq_rel);
    return 0;
}

KVRStatus KVRRuntime::configLoad()
{
    KVRLogger* logger = KVRLogger::getInstance();
    logger->log(CORE, INFO, "Reading server configurations");

    ZQString path = joinPath(g_dirs[KVR_DIR_CONFIG], ZQString(u"plqmg.xml"));
    ZQConfigNodePtr root = ZQConfig::processFile(path);
    if (!root) {
        logger->log(CORE, ERROR, "open of %s failed (file does not exist or Invalid XML file)\n",
                    path.toMultiByte().c_str());
        return 1;
    }
    ZQConfigNodePtr config = ZQConfigNode::SafeFindNode(root, ZQString(u"Config"));

    int maxCallLegs = kDefaultMaxCallLegs;
    ZQConfigNode::GetNodeDataNum(ZQConfigNode::SafeFindNode(config, ZQString(u"maxCallLegs")), maxCallLegs);
    if (maxCallLegs <= 0)
        maxCallLegs = kDefaultMaxCallLegs;
    KVRCallLegManager::getInstance()->setLimit(static_cast<unsigned int>(maxCallLegs));

    ZQString level;
    ZQConfigNode::GetNodeDataStr(ZQConfigNode::SafeFindNode(config, ZQString(u"logLevel")), level);
    int newLevel = logger->setLogLevel(level);
    logger->log(CORE, DEBUG, "Log Level Initialzed at %d", newLevel);

    int cutoff = kMaxCutoffCPU;
    ZQConfigNode::GetNodeDataNum(ZQConfigNode::SafeFindNode(config, ZQString(u"MaxCutoffCPUUsage")), cutoff);
    if (cutoff < kMinCutoffCPU || cutoff > kMaxCutoffCPU) {
        logger->log(CORE, INFO,
                    "MaxCutoffCPUUsage: variable value %d is out of range [30, 80]. Nearest valid value will be "
                    "used by KVR.",
                    cutoff);
        cutoff = cutoff < kMinCutoffCPU ? kMinCutoffCPU : kMaxCutoffCPU;
    }
    pSystemManager->setMaxCutoffCPUUsage(cutoff);
    pSystemManager->setMinCutoffCPUUsage(cutoff - 10);

    ZQString remoteHost;
    ZQConfigNode::GetNodeDataStr(ZQConfigNode::SafeFindNode(config, ZQString(u"RemoteHTTPHost")), remoteHost);
    if (!remoteHost.isEmpty())
        setVariable(ZQString(u"RemoteHTTPHost"), remoteHost);
    ZQString remotePass;
    ZQConfigNode::GetNodeDataStr(ZQConfigNode::SafeFindNode(config, ZQString(u"RemoteHTTPPass")), remotePass);
    if (!remotePass.isEmpty())
        setVariable(ZQString(u"RemoteHTTPPass"), remotePass);

    int maxHoldTime = 0;
    ZQConfigNode::GetNodeDataNum(ZQConfigNode::SafeFindNode(config, ZQString(u"maxHoldTime")), maxHoldTime);
    if (maxHoldTime < 0 || maxHoldTime > kMaxHoldTimeLimit)
        maxHoldTime = kMaxHoldTimeLimit + 1;
    setVariable(ZQString(u"maxHoldTime"), ZQString::toString(maxHoldTime));
    return 0;
}

KVRStatus KVRRuntime::reload()
{
    KVRLogger* logger = KVRLogger::getInstance();
    KVRStatus result = 0;
    if (configLoad() != 0) {
        logger->log(CORE, ERROR, "Error: Cannot load Main Config (%s%s%s)",
                    g_dirs[KVR_DIR_CONFIG].toMultiByte().c_str(), "/",
                    "plqmg.xml");
        result = 1;
    }
    if (KVRWorkflow::getInstance()->load(ZQString(u"workflow.xml")) != 0) {
        logger->log(CORE, ERROR, "Error: Cannot load Workflow Config (%s%s%s)",
                    g_dirs[KVR_DIR_CONFIG].toMultiByte().c_str(), "/", "workflow.xml");
        result = 1;
    }
    if (KVRPluginManager::getInstance()->reload() != 0) {
        logger->log(CORE, ERROR, "Error in loading Plugin configs");
        result = 1;
    }
    return result;
}

KVRStatus KVRRuntime::destroy()
{
    m_coreFlags.fetch_or(KVR_CORE_PLUGINS_NOT_RUNNING | KVR_CORE_SHUTTING_DOWN, std::memory_order_acq_rel);
    KVRLogger* logger = KVRLogger::getInstance();
    logger->log(CORE, DEBUG, "End all existing Call Legs\n");
    const unsigned int remaining = KVRCallLegManager::getInstance()->hangupAllLegs(KVR_CAUSE_SYSTEM_SHUTDOWN);
    if (remaining > 0) {
        // Those legs still run plug-in code: their libraries stay mapped and
        // the records they may reach stay alive until the process ends.
        logger->log(CORE, ERROR, "Plug-ins left loaded: %u call legs still running at shutdown\n", remaining);
    } else {
        logger->log(CORE, DEBUG, "Removing plugins.\n");
        KVRPluginManager::getInstance()->shutdown();
    }
    logger->log(CORE, DEBUG, "Doing Shutdown.\n");
    return 0;
}
