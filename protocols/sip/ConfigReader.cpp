#include "protocols/sip/ConfigReader.h"

#include <functional>

#include "PLQMGUtils/ZQConfig.h"
#include "core/KVRConfigDirs.h"
#include "core/KVRLogger.h"
#include "protocols/sip/SipHelpers.h"
#include "protocols/sip/sipManager.h"

namespace {

const char16_t kBuiltInFmtp[] = u"profile-level-id=420016;max-br=512";

KVRLogger* logger()
{
    return KVRLogger::getInstance();
}

ZQString confPath(const char* name)
{
    return KVRConfigCONFIG_DIR + ZQString("/") + ZQString(name);
}

// The text of a child element; false when there is no such child.
bool childText(ZQConfigNode* parent, const char* name, ZQString& out)
{
    if (parent == nullptr)
        return false;
    ZQConfigNodePtr child = parent->findNode(ZQString(name), false);
    if (!child)
        return false;
    out = child->getData(false);
    out.trim();
    return true;
}

bool isTrue(const ZQString& text)
{
    return text.equalsIgnoreCase(ZQString("true"));
}

ZQString levelKey(ZQString deviceId, ZQString levelId)
{
    deviceId.toLowerCase();
    levelId.toLowerCase();
    return ZQString("(<") + deviceId + ZQString(">)") + levelId;
}

VideoQualityLevelPtr lookupLevel(const std::map<ZQString, VideoQualityLevelPtr>& levels,
                                 const VideoQualityLevelPtr& builtIn, const ZQString& deviceId,
                                 const ZQString& levelId, bool fallBack)
{
    auto it = levels.find(levelKey(deviceId, levelId));
    if (it != levels.end())
        return it->second;
    if (!fallBack) {
        logger()->log(SIP, DEBUG, "Video quality level not found for deviceId=%S qualityLevelId=%S; returning NULL",
                      deviceId.c_str(), levelId.c_str());
        return VideoQualityLevelPtr();
    }
    auto device = levels.find(levelKey(deviceId, ZQString()));
    if (device != levels.end()) {
        logger()->log(SIP, WARNING,
                      "Video quality level not found for deviceId=%S qualityLevelId=%S; using first qualityLevelId",
                      deviceId.c_str(), levelId.c_str());
        return device->second;
    }
    if (!deviceId.isEmpty())
        logger()->log(SIP, WARNING, "No video quality level exists for deviceId=%S; using default hardcoded level",
                      deviceId.c_str());
    return builtIn;
}

void appendUnique(std::vector<ZQString>& list, const ZQString& text)
{
    for (const ZQString& s : list) {
        if (s == text)
            return;
    }
    list.push_back(text);
}

} // namespace

// What one read found, before anything is applied.
struct ConfigReader::Parsed {
    bool levelsLoaded = false;
    std::map<ZQString, VideoQualityLevelPtr> levels;
    VideoQualityLevelPtr builtIn;

    bool hasConfig = false;
    std::map<std::string, ZQString> settings; // present PLQMGConfig children by name
    bool tcpEnable = false;                   // as profiles see it in this read

    bool hasCodecList = false;
    std::vector<ZQString> codecs;
    bool h264Seen = false;
    ZQString profileLevel;
    bool levelSet = false;
    VideoQualityLevelPtr level;
    // The global level as profiles copy it: this read's, or the one before.
    ZQString effectiveProfileLevel;
    VideoQualityLevelPtr effectiveLevel;

    std::vector<SIPProfilesPtr> records;
    bool sawDefault = false;

    bool setting(const char* name, ZQString& out) const
    {
        auto it = settings.find(name);
        if (it == settings.end())
            return false;
        out = it->second;
        return true;
    }
};

ConfigReader::ConfigReader() = default;

ConfigReader::~ConfigReader()
{
    clear();
}

bool ConfigReader::loadLevels(std::map<ZQString, VideoQualityLevelPtr>& levels, VideoQualityLevelPtr& builtIn)
{
    ZQString path = confPath("videoqualitylevels.xml");
    ZQConfigNodePtr root = ZQConfig::processFile(path, true, true);
    if (!root) {
        logger()->log(SIP, ERROR, "Video quality levels config (%S) not found or Invalid XML\n", path.c_str());
        return false;
    }
    if (!root->getName().equalsIgnoreCase(ZQString("devices"))) {
        logger()->log(SIP, ERROR, "<devices> not found in %S\n", path.c_str());
        return false;
    }
    ZQConfigNodeList devices = root->getNodes(ZQString("device"));
    if (devices.empty()) {
        logger()->log(SIP, ERROR, "No <device> found in %S\n", path.c_str());
        return false;
    }
    levels.clear();
    for (ZQConfigNode* device : devices) {
        ZQString deviceId = device->getAttribute(ZQString("deviceid"));
        logger()->log(SIP, DEBUG, "Loading quality level config for device=%S from %S\n", deviceId.c_str(),
                      path.c_str());
        ZQConfigNodeList entries = device->getNodes(ZQString("qualitylevel"));
        if (entries.empty()) {
            logger()->log(SIP, WARNING, "No <qualitylevel> found for device=%S in %S\n", deviceId.c_str(),
                          path.c_str());
            continue;
        }
        VideoQualityLevelPtr first;
        for (ZQConfigNode* entry : entries) {
            ZQString levelId = entry->getAttribute(ZQString("qualitylevelid"));
            if (levelId.isEmpty()) {
                logger()->log(SIP, INFO, "No qualitylevelid specified for <qualitylevel> for device=%S in %S\n",
                              deviceId.c_str(), path.c_str());
                continue;
            }
            VideoQualityLevelPtr level(new VideoQualityLevel(entry->getAttribute(ZQString("fmtp"))));
            levels[levelKey(deviceId, levelId)] = level;
            if (!first)
                first = level;
        }
        levels[levelKey(deviceId, ZQString())] = first;
    }
    builtIn = VideoQualityLevelPtr(new VideoQualityLevel(ZQString(kBuiltInFmtp)));
    return true;
}

bool ConfigReader::loadVideoQualityLevels(bool)
{
    std::map<ZQString, VideoQualityLevelPtr> levels;
    VideoQualityLevelPtr builtIn;
    if (!loadLevels(levels, builtIn))
        return false;
    ZQMutexLock guard(lock);
    qualityLevels = levels;
    builtInLevel = builtIn;
    return true;
}

VideoQualityLevelPtr ConfigReader::findVideoQualityLevel(const ZQString& deviceId, const ZQString& levelId,
                                                         bool fallBack)
{
    ZQMutexLock guard(lock);
    return lookupLevel(qualityLevels, builtInLevel, deviceId, levelId, fallBack);
}

SIPProfilesPtr ConfigReader::buildProfile(ZQConfigNode* element, const Parsed& parsed)
{
    KVRLogger* log = logger();
    SIPProfiles record;
    ZQString text;

    if (!childText(element, "profileID", record.profileID)) {
        log->log(SIP, DEBUG, "profileId not found ..not loading this profile\n");
        return SIPProfilesPtr();
    }
    if (record.profileID.isEmpty()) {
        log->log(SIP, ERROR, "profileId cannot be empty ..not loading this profile\n");
        return SIPProfilesPtr();
    }
    const ZQString& id = record.profileID;
    record.isDefault = id.equalsIgnoreCase(ZQString("default"));

    bool hasUser = childText(element, "userName", record.userName);
    if (record.isDefault) {
        record.userName = ZQString();
    } else if (!hasUser) {
        log->log(SIP, DEBUG, "userName not found ..not loading %S profile\n", id.c_str());
        return SIPProfilesPtr();
    }
    if (!childText(element, "authUserName", record.authUserName))
        record.authUserName = record.userName;
    if (!childText(element, "password", record.password) && !record.isDefault) {
        log->log(SIP, DEBUG, "password not found ..not loading %S profile\n", id.c_str());
        return SIPProfilesPtr();
    }
    if (!childText(element, "displayName", record.displayName)) {
        log->log(SIP, DEBUG, "Display name not set for profile %S...making default to Username\n", id.c_str());
        record.displayName = record.userName;
    }
    if (childText(element, "doRegister", text)) {
        record.doRegister = text.atoi() != 0;
    } else {
        log->log(SIP, DEBUG, "Registration flag not set for profile %S...not registering\n", id.c_str());
    }

    ZQString address;
    if (!childText(element, "remoteSipHost", address) || address.isEmpty())
        childText(element, record.doRegister ? "registrarAddress" : "defaulthost", address);
    if (address.isEmpty()) {
        if (record.doRegister && !record.isDefault) {
            log->log(SIP, WARNING, "None of RemoteSipHost and Registrar address set...not saving %S profile\n",
                     id.c_str());
            return SIPProfilesPtr();
        }
        if (!record.doRegister) {
            log->log(SIP, DEBUG,
                     "None of RemoteSipHost and default Host address set for profile %S...making it to dynamic(*)\n",
                     id.c_str());
            address = ZQString("*");
        }
    }
    record.setRemoteHost(address);

    if (!record.doRegister) {
        ZQString result = address;
        if (address != u"*" && address.indexOf(u':') < 0) {
            address += ZQString(":5060");
            record.remoteAddress = address;
            result = address;
        }
        if (isHostName(address)) {
            record.hostName = address;
            record.remoteIsName = true;
            ZQString byName = resolveAddress(address);
            ZQString byDns = dnsResolve(address);
            result = byName;
            if (byName != byDns) {
                result = byName.isEmpty() ? byDns : byName;
                record.remoteAddress = result;
                record.remoteIsName = false;
            }
            int colon = result.indexOf(u':');
            record.port = colon < 0 ? ZQString() : result.substring(colon + 1, -1);
        }
        record.setRemoteAddress(result);
    }

    if (parsed.tcpEnable && childText(element, "transport", text)) {
        record.transport = text.equalsIgnoreCase(ZQString("tcp")) ? 1 : 0;
        log->log(SIP, DEBUG, "Setting Transport for profile %S to %S", id.c_str(),
                 record.transport == 1 ? u"TCP" : u"UDP");
    }
    if (childText(element, "globalAddress", text)) {
        record.globalAddress = resolveAddress(text);
        log->log(SIP, DEBUG, "Setting Global Address for profile %S to %S", id.c_str(), text.c_str());
    }
    if (!childText(element, "sipDomain", record.sipDomain))
        log->log(SIP, DEBUG, "sip Domain address not set...\n");
    if (!childText(element, "context", record.context)) {
        log->log(SIP, DEBUG, "Context not set for profile %S... setting it to default", id.c_str());
        record.context = ZQString("default");
    }

    ZQConfigNodePtr supported = element->findNode(ZQString("supportedCodecs"), false);
    ZQConfigNodeList entries = supported ? supported->getNodes(ZQString("codecID")) : ZQConfigNodeList();
    if (entries.empty()) {
        record.codecs = parsed.codecs;
        record.profileLevel = parsed.effectiveProfileLevel;
        record.videoQualityLevel = parsed.effectiveLevel;
    } else {
        for (ZQConfigNode* entry : entries) {
            ZQString name = entry->getData(false);
            name.trim();
            appendUnique(record.codecs, name);
            if (name.equalsIgnoreCase(ZQString("H264"))) {
                record.profileLevel = entry->getAttribute(ZQString("profileLevel"));
                if (record.profileLevel.isEmpty())
                    record.videoQualityLevel =
                        lookupLevel(parsed.levels, parsed.builtIn, entry->getAttribute(ZQString("deviceid")),
                                    entry->getAttribute(ZQString("qualitylevelid")), true);
            }
        }
    }
    ZQConfigNodePtr headers = element->findNode(ZQString("sipHeaders"), false);
    if (headers) {
        for (ZQConfigNode* header : headers->getNodes(ZQString("header"))) {
            ZQString line = header->getData(false);
            line.trim();
            record.sipHeaders.push_back(line);
        }
    }
    return SIPProfilesPtr(new SIPProfiles(record));
}

bool ConfigReader::read(bool reload)
{
    ZQMutexLock serial(m_readMutex);
    sipManager* manager = sipManager::getInstance();
    Parsed parsed;

    parsed.levelsLoaded = loadLevels(parsed.levels, parsed.builtIn);
    if (!parsed.levelsLoaded) {
        ZQMutexLock guard(lock);
        parsed.levels = qualityLevels;
        parsed.builtIn = builtInLevel;
    }

    ZQString path = confPath("sip.xml");
    ZQConfigNodePtr root = ZQConfig::processFile(path, true, true);
    if (!root) {
        logger()->log(SIP, ERROR, "Error : SIP config (%S) not found or Invalid XML\n", path.c_str());
        return false;
    }

    ZQConfigNodePtr config = root->findNode(ZQString("PLQMGConfig"), false);
    parsed.hasConfig = config;
    parsed.tcpEnable = manager->tcpEnable.load(std::memory_order_relaxed);
    if (config) {
        for (ZQConfigNode* child : config->getChildren()) {
            ZQString value = child->getData(false);
            value.trim();
            ZQString name = child->getName();
            name.toLowerCase();
            parsed.settings[toBytes(name)] = value;
        }
        ZQString tcp;
        if (parsed.setting("tcpenable", tcp))
            parsed.tcpEnable = isTrue(tcp);
    }

    ZQConfigNodePtr codecs = root->findNode(ZQString("CodecList"), false);
    {
        ZQMutexLock guard(lock);
        parsed.effectiveProfileLevel = profileLevel;
        parsed.effectiveLevel = videoQualityLevel;
    }
    if (codecs) {
        parsed.hasCodecList = true;
        for (ZQConfigNode* entry : codecs->getNodes(ZQString("codecID"))) {
            ZQString name = entry->getData(false);
            name.trim();
            appendUnique(parsed.codecs, name);
            if (name.equalsIgnoreCase(ZQString("H264"))) {
                parsed.h264Seen = true;
                parsed.profileLevel = entry->getAttribute(ZQString("profileLevel"));
                if (parsed.profileLevel.isEmpty()) {
                    parsed.levelSet = true;
                    parsed.level = lookupLevel(parsed.levels, parsed.builtIn, entry->getAttribute(ZQString("deviceid")),
                                               entry->getAttribute(ZQString("qualitylevelid")), true);
                }
            }
        }
        if (parsed.h264Seen)
            parsed.effectiveProfileLevel = parsed.profileLevel;
        if (parsed.levelSet)
            parsed.effectiveLevel = parsed.level;

        ZQConfigNodePtr list = root->findNode(ZQString("Profiles"), false);
        if (list) {
            for (ZQConfigNode* element : list->getNodes(ZQString("Profile"))) {
                SIPProfilesPtr record = buildProfile(element, parsed);
                if (!record)
                    continue;
                if (record->isDefault)
                    parsed.sawDefault = true;
                parsed.records.push_back(record);
            }
        }
    }

    bool result = false;
    bool ran = manager->runOnStackThread([&] { result = apply(parsed, reload); });
    return ran && result;
}

bool ConfigReader::apply(Parsed& parsed, bool reload)
{
    KVRLogger* log = logger();
    sipManager* m = sipManager::getInstance();
    ZQMutexLock guard(lock);

    if (parsed.levelsLoaded) {
        qualityLevels = parsed.levels;
        builtInLevel = parsed.builtIn;
    }

    bool enableAuto = false;
    ZQString defaultContext("default");
    bool expirationChanged = false;
    if (parsed.hasConfig) {
        ZQString v;
        int upper = parsed.setting("portupperlimit", v) ? v.atoi() : 0;
        int lower = parsed.setting("portlowerlimit", v) ? v.atoi() : 0;
        if (upper == 0)
            upper = 11000;
        if (lower == 0)
            lower = 10000;
        if (!m->setRtpPortRange(lower, upper))
            log->log(SIP, ERROR, "Error setting RTP Port Limits (%d and %d)\n", lower, upper);
        if (parsed.setting("pingtime", v))
            m->pingTime.store(v.atoi(), std::memory_order_relaxed);
        if (parsed.setting("infotime", v))
            m->setInfoTime(v.atoi());
        if (parsed.setting("dtmftime", v) && v.atoi() >= 40 && v.atoi() <= 200)
            m->dtmfTime.store(v.atoi(), std::memory_order_relaxed);
        // Milliseconds a new INVITE may wait for the stack loop before it is
        // refused with 503 (overload).
        m->setMaxStackLag(parsed.setting("maxstacklag", v) ? v.atoi() : siptk::kDefaultLagLimitMs);
        if (parsed.setting("sessionexpires", v))
            m->sessionExpires.store(v.atoi() < 90 ? 90 : v.atoi(), std::memory_order_relaxed);
        if (parsed.setting("tcpenable", v))
            m->tcpEnable.store(isTrue(v), std::memory_order_relaxed);
        if (parsed.setting("debugsip", v))
            m->debugSIP.store(isTrue(v), std::memory_order_relaxed);
        if (parsed.setting("rtptimeout", v))
            m->rtpTimeout.store(v.atoi(), std::memory_order_relaxed);
        bool hasExpiration = parsed.setting("registrationexpiration", v);
        int before = m->registrationExpiration.load(std::memory_order_relaxed);
        if (!reload) {
            int value = hasExpiration ? v.atoi() : 120;
            if (!hasExpiration)
                log->log(SIP, DEBUG, " setting registration expiration to 120 seconds\n");
            if (value <= 0)
                value = 120;
            if (value > 3600)
                value = 3600;
            m->registrationExpiration.store(value, std::memory_order_relaxed);
        } else if (!hasExpiration || v.atoi() < 1 || v.atoi() > 3600) {
            log->log(SIP, DEBUG, "Registration expiration value is not valid - using previous value : %d", before);
        } else {
            m->registrationExpiration.store(v.atoi(), std::memory_order_relaxed);
            expirationChanged = v.atoi() != before;
        }
        if (!reload) {
            if (parsed.setting("sipport", v))
                m->sipPort.store(v.atoi(), std::memory_order_relaxed);
            if (parsed.setting("messagequeuesize", v))
                m->messageQueueSize.store(v.atoi() < 0 ? 0 : v.atoi(), std::memory_order_relaxed);
            if (parsed.setting("processingthreads", v))
                m->processingThreads.store(v.atoi() < 0 ? 0 : v.atoi(), std::memory_order_relaxed);
        }
        enableAuto = parsed.setting("enableautoprofile", v) && isTrue(v);
        if (enableAuto && parsed.setting("defaultcontext", v) && !v.isEmpty())
            defaultContext = v;
    }

    if (!parsed.hasCodecList) {
        log->log(SIP, ERROR, " Error : No codecs found\n");
        return false;
    }
    codecList = parsed.codecs;
    if (parsed.h264Seen)
        profileLevel = parsed.profileLevel;
    if (parsed.levelSet)
        videoQualityLevel = parsed.level;

    for (SIPProfilesPtr& record : parsed.records) {
        const ZQString& id = record->profileID;
        auto existing = profiles.find(id);
        if (!reload) {
            if (existing != profiles.end()) {
                log->log(SIP, DEBUG, "Duplicate profile : %S found", id.c_str());
                continue;
            }
            replaceProfile(id, record);
            ++profileCount;
            continue;
        }
        record->seen = true;
        if (existing != profiles.end() && existing->second->seen) {
            log->log(SIP, DEBUG, "Duplicate profile found : %S, ignoring it!", id.c_str());
            continue;
        }
        if (existing != profiles.end()) {
            existing->second->seen = true;
            log->log(SIP, DEBUG, "Profile : %S already exists--looking for any changes", id.c_str());
            int code = SIPProfiles::compare(*existing->second.Ptr(), *record.Ptr());
            if (code == SIP_PROFILE_NO_CHANGE && expirationChanged)
                code = record->doRegister ? SIP_PROFILE_SERVER_REGISTRATION_CHANGE
                                          : SIP_PROFILE_CLIENT_REGISTRATION_CHANGE;
            m->applyProfileChange(record, code);
            replaceProfile(id, record);
        } else {
            replaceProfile(id, record);
            ++profileCount;
            m->applyProfileChange(record, SIP_PROFILE_NEW);
        }
    }

    if (reload) {
        std::vector<ZQString> gone;
        for (auto& entry : profiles) {
            if (!entry.second->seen && !entry.first.equalsIgnoreCase(ZQString("default")))
                gone.push_back(entry.first);
        }
        for (const ZQString& id : gone) {
            SIPProfilesPtr record = profiles[id];
            m->applyProfileChange(record, SIP_PROFILE_DELETED);
            removeProfile(id);
            --profileCount;
        }
        for (auto& entry : profiles)
            entry.second->seen = false;
    }

    // An automatic "default" left from an earlier read goes once it is no
    // longer asked for (turned off, or sip.xml now has a default of its
    // own): otherwise unlisted callers would still be taken until a restart.
    auto earlier = profiles.find(ZQString("default"));
    if (earlier != profiles.end() && earlier->second->automatic && (parsed.sawDefault || !enableAuto)) {
        removeProfile(ZQString("default"));
        --profileCount;
    }
    if (!parsed.sawDefault && enableAuto) {
        SIPProfilesPtr record(new SIPProfiles());
        record->profileID = ZQString("default");
        record->isDefault = true;
        record->automatic = true;
        record->context = defaultContext;
        record->remoteAddress = ZQString("*");
        record->resolvedAddress = ZQString("*");
        record->codecs = codecList;
        record->profileLevel = profileLevel;
        record->videoQualityLevel = videoQualityLevel;
        bool had = profiles.find(ZQString("default")) != profiles.end();
        replaceProfile(ZQString("default"), record);
        if (!had)
            ++profileCount;
    }
    return true;
}

SIPProfilesPtr ConfigReader::findProfile(const ZQString& profileID)
{
    ZQMutexLock guard(lock);
    auto it = profiles.find(profileID);
    return it != profiles.end() ? it->second : SIPProfilesPtr();
}

SIPProfilesPtr ConfigReader::findDefaultProfile()
{
    ZQMutexLock guard(lock);
    auto it = profiles.find(ZQString("default"));
    if (it != profiles.end())
        return it->second;
    for (auto& entry : profiles) {
        if (entry.second->isDefault)
            return entry.second;
    }
    return SIPProfilesPtr();
}

SIPProfilesPtr ConfigReader::findProfileByUser(const ZQString& userName, const ZQString& host)
{
    ZQMutexLock guard(lock);
    for (auto& entry : profiles) {
        SIPProfilesPtr record = entry.second;
        if (record->isDefault || record->userName != userName)
            continue;
        if (!host.isEmpty() && !isSameAddress(record->getRemoteAddress(), host))
            continue;
        return record;
    }
    return SIPProfilesPtr();
}

void ConfigReader::findProfilesByUser(const ZQString& userName, std::vector<SIPProfilesPtr>& out)
{
    ZQMutexLock guard(lock);
    for (auto& entry : profiles) {
        if (!entry.second->isDefault && entry.second->userName == userName)
            out.push_back(entry.second);
    }
}

void ConfigReader::replaceProfile(const ZQString& profileID, const SIPProfilesPtr& record)
{
    ZQMutexLock guard(lock);
    auto it = profiles.find(profileID);
    if (it != profiles.end())
        it->second->stopPing();
    profiles[profileID] = record;
    record->startPing();
}

void ConfigReader::removeProfile(const ZQString& profileID)
{
    ZQMutexLock guard(lock);
    auto it = profiles.find(profileID);
    if (it == profiles.end())
        return;
    it->second->stopPing();
    profiles.erase(it);
}

void ConfigReader::clear()
{
    ZQMutexLock guard(lock);
    profiles.clear();
    qualityLevels.clear();
}

std::vector<SIPProfilesPtr> ConfigReader::profileList()
{
    ZQMutexLock guard(lock);
    std::vector<SIPProfilesPtr> out;
    for (auto& entry : profiles)
        out.push_back(entry.second);
    return out;
}
