// The gateway configuration files.
#include "core/KVRConfig.h"

#include "PLQMGUtils/DiagnosticLogger.h"
#include "PLQMGUtils/DiagnosticMessage.h"
#include "PLQMGUtils/ZQAssert.h"
#include "PLQMGUtils/ZQConfig.h"
#include "PLQMGUtils/ZQEnv.h"
#include "PLQMGUtils/ZQException.h"
#include "PLQMGUtils/ZQFileUtil.h"
#include "PLQMGUtils/ZQLocaleString.h"

using plq::util::ZQFileUtil;

KVRConfig* KVRConfig::pinstance = nullptr;

KVRConfigRestartKey KVRConfig::restartKeys[6] = {
    {ZQString(u"sip"), ZQString(u"PLQMGConfig.SipPort")},
    {ZQString(u"sip"), ZQString(u"PLQMGConfig.messageQueueSize")},
    {ZQString(u"sip"), ZQString(u"PLQMGConfig.processingThreads")},
    {ZQString(u"sip"), ZQString(u"PLQMGConfig.debugSIP")},
    {ZQString(u"rtmp"), ZQString()},
    {ZQString(), ZQString()},
};

namespace {

const int kFacilityCore = 258;
const int kMsgFileNotFound = static_cast<int>(0xC0000460);
const int kMsgFileUnreadable = static_cast<int>(0xC0000461);

void logError(int id, const ZQString& parameter)
{
    DiagnosticLogger::Instance()->log(ErrorMessage(kFacilityCore, id, parameter), nullptr);
}

bool isName(const ZQString& file, const char16_t* name)
{
    return file.equalsIgnoreCase(ZQString(name));
}

} // namespace

KVRConfig::KVRConfig() = default;

KVRConfig* KVRConfig::getInstance()
{
    // Process-wide and never destroyed: threads may still use it while
    // static destructors run at exit.
    static KVRConfig* instance = (pinstance = new KVRConfig());
    return instance;
}

bool KVRConfig::readOptional(const ZQString& name, ZQString& path, ZQConfigNodePtr& root)
{
    path = m_configDir + ZQFileUtil::DIR_SEP + name;
    if (!ZQFileUtil::fileExists(path))
        return true;
    ZQConfigNodePtr tree = ZQConfig::processFile(path, true, false);
    if (!tree) {
        logError(kMsgFileUnreadable, name);
        return false;
    }
    root = tree;
    return true;
}

bool KVRConfig::Initialize()
{
    m_sipPath = zqGetEnv(ZQLocaleString("ZQ_CONF_FILE")).toZQString();
    if (m_sipPath.isEmpty()) {
        ZQString confDir;
        try {
            ZQFileUtil::resolvePath(ZQFileUtil::getCurDir(), ZQString(u"conf"), confDir, false, false);
        } catch (const ZQException&) {
            confDir = ZQString(u"conf");
        }
        ZQFileUtil::resolvePath(confDir, ZQString(u"sip.xml"), m_sipPath, false, false);
    }
    if (!ZQFileUtil::fileExists(m_sipPath)) {
        logError(kMsgFileNotFound, m_sipPath);
        return false;
    }
    int sep = m_sipPath.lastIndexOf(ZQFileUtil::DIR_SEP);
    if (sep >= 0)
        m_configDir = m_sipPath.substring(sep);
    ZQConfig::initialize(m_configDir);

    ZQConfigNodePtr sip = ZQConfig::processFile(m_sipPath, true, false);
    if (!sip) {
        logError(kMsgFileUnreadable, ZQString(u"sip.xml"));
        return false;
    }
    // The new trees are read first and put in place together under the
    // configuration lock, so no reader meets half of a reload.
    ZQConfigNodePtr rtmp = m_rtmpRoot;
    ZQConfigNodePtr plqmg = m_plqmgRoot;
    ZQConfigNodePtr workflow = m_workflowRoot;
    bool ok = readOptional(ZQString(u"rtmp.xml"), m_rtmpPath, rtmp) &&
              readOptional(ZQString(u"plqmg.xml"), m_plqmgPath, plqmg) &&
              readOptional(ZQString(u"workflow.xml"), m_workflowPath, workflow);
    ZQMutexLock lock(configLock());
    m_sipRoot = sip;
    m_rtmpRoot = rtmp;
    m_plqmgRoot = plqmg;
    m_workflowRoot = workflow;
    return ok;
}

ZQThreadOnlyMutex& KVRConfig::configLock()
{
    static ZQThreadOnlyMutex* lock = new ZQThreadOnlyMutex(false);
    return *lock;
}

const ZQConfigNodePtr* KVRConfig::rootFor(const ZQString& file) const
{
    if (isName(file, u"sip"))
        return &m_sipRoot;
    if (isName(file, u"rtmp"))
        return &m_rtmpRoot;
    if (isName(file, u"plqmg") || isName(file, u"kvr"))
        return &m_plqmgRoot;
    if (isName(file, u"workflow"))
        return &m_workflowRoot;
    return nullptr;
}

const ZQString* KVRConfig::pathFor(const ZQString& file) const
{
    if (isName(file, u"sip"))
        return &m_sipPath;
    if (isName(file, u"rtmp"))
        return &m_rtmpPath;
    if (isName(file, u"plqmg") || isName(file, u"kvr"))
        return &m_plqmgPath;
    if (isName(file, u"workflow"))
        return &m_workflowPath;
    return nullptr;
}

ZQConfigNodePtr KVRConfig::GetConfigNode(ZQString file, std::vector<ZQString>& path)
{
    ZQMutexLock lock(configLock());
    const ZQConfigNodePtr* root = rootFor(file);
    if (root == nullptr)
        return ZQConfigNodePtr();
    ZQConfigNodePtr start = *root;
    return FindSubkey(start, path);
}

ZQConfigNodePtr KVRConfig::GetConfigNode(long id)
{
    ZQMutexLock lock(configLock());
    switch (id) {
    case 0: return m_sipRoot;
    case 1: return m_rtmpRoot;
    case 2: return m_workflowRoot;
    case 3: return m_plqmgRoot;
    default:
        DumpAssertMessage("KVRConfig", 191);
        return m_sipRoot;
    }
}

ZQConfigNodePtr KVRConfig::FindSubkey(ZQConfigNodePtr& start, std::vector<ZQString>& path)
{
    return ZQConfig::findNode(start, path);
}

KVRConfigTagStatus KVRConfig::getXMLTagStatus(ZQString key)
{
    int dot = key.indexOf(u'.');
    if (dot < 0)
        return KVR_CONFIG_TAG_RELOAD;
    ZQString file = key.substring(dot);
    ZQString path = key.substring(dot + 1, -1);
    for (const KVRConfigRestartKey& row : restartKeys) {
        if (row.file.isEmpty())
            break;
        if (file.equalsIgnoreCase(row.file) && path.indexOf(row.path.c_str()) == 0)
            return KVR_CONFIG_TAG_RESTART;
    }
    return KVR_CONFIG_TAG_RELOAD;
}

bool KVRConfig::WriteConfigFile(ZQString file) const
{
    if (isName(file, u"all")) {
        bool all = true;
        for (const char16_t* name : {u"workflow", u"plqmg", u"rtmp", u"sip"}) {
            if (!WriteConfigFile(ZQString(name)))
                all = false;
        }
        return all;
    }
    ZQMutexLock lock(configLock());
    const ZQConfigNodePtr* root = rootFor(file);
    const ZQString* path = pathFor(file);
    if (root == nullptr || path == nullptr || !*root)
        return false;
    return (*root)->writeToFile(*path);
}
