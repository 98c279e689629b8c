#include "protocols/sip/sipProfile.h"

#include "core/KVRLogger.h"
#include "protocols/sip/ConfigReader.h"
#include "protocols/sip/SipHelpers.h"
#include "protocols/sip/SipTransactionManager.h"
#include "protocols/sip/sipManager.h"
#include "protocols/sip/toolkit/SipToolkit.h"

namespace {

const uint64_t kFirstPingMs = 1000;

ZQString interfaceToward(const ZQString& address)
{
    sipManager* manager = sipManager::peekInstance();
    return manager != nullptr ? manager->getInterfaceForDestination(address) : ZQString();
}

} // namespace

SIPProfiles::SIPProfiles() : context("default"), port("5060") {}

SIPProfiles::SIPProfiles(const SIPProfiles& other) : ZQObject(other)
{
    *this = other;
}

SIPProfiles& SIPProfiles::operator=(const SIPProfiles& other)
{
    if (this == &other)
        return *this;
    profileID = other.profileID;
    userName = other.userName;
    authUserName = other.authUserName;
    password = other.password;
    displayName = other.displayName;
    remoteAddress = other.remoteAddress;
    doRegister = other.doRegister;
    sipDomain = other.sipDomain;
    registered = other.registered;
    context = other.context;
    port = other.port;
    resolvedAddress = other.resolvedAddress;
    hostName = other.hostName;
    globalAddress = other.globalAddress;
    remoteIsName = other.remoteIsName;
    codecs = other.codecs;
    sipHeaders = other.sipHeaders;
    seen = other.seen;
    isDefault = other.isDefault;
    automatic = other.automatic;
    localAddress = other.localAddress;
    transport = other.transport;
    availability = other.availability;
    lastSeen = other.lastSeen;
    lastSeenValid = other.lastSeenValid;
    registrationErrors = other.registrationErrors;
    profileLevel = other.profileLevel;
    videoQualityLevel = other.videoQualityLevel;
    return *this;
}

SIPProfiles::~SIPProfiles() = default;

void SIPProfiles::setRemoteHost(const ZQString& text)
{
    remoteAddress = text;
    if (doRegister)
        localAddress = interfaceToward(text);
}

void SIPProfiles::setRemoteAddress(const ZQString& text)
{
    resolvedAddress = text;
    localAddress = interfaceToward(text);
}

void SIPProfiles::setLocalAddressFor(const ZQString& address)
{
    localAddress = interfaceToward(address);
}

ZQString SIPProfiles::getRemoteAddress()
{
    // Callers hold the profile-table lock, which the stack thread takes too:
    // the last lookup's result is used and a fresh one started, never waited
    // for.
    if (remoteIsName)
        resolvedAddress = resolveAddressCached(hostName);
    return resolvedAddress;
}

ZQString SIPProfiles::getRemoteAddressPart(int part) const
{
    int colon = remoteAddress.indexOf(u':');
    switch (part) {
    case 0: return remoteAddress;
    case 1: return colon < 0 ? remoteAddress : remoteAddress.substring(0, colon);
    case 2: return colon < 0 ? ZQString() : remoteAddress.substring(colon + 1, -1);
    default: return ZQString();
    }
}

int SIPProfiles::compare(const SIPProfiles& o, const SIPProfiles& n)
{
    if (o.doRegister) {
        bool same = o.doRegister == n.doRegister && o.userName == n.userName && o.authUserName == n.authUserName &&
                    o.password == n.password && o.sipDomain == n.sipDomain && o.remoteAddress == n.remoteAddress;
        return same ? SIP_PROFILE_NO_CHANGE : SIP_PROFILE_SERVER_REGISTRATION_CHANGE;
    }
    bool changed = n.doRegister || o.userName != n.userName || o.authUserName != n.authUserName ||
                   o.password != n.password || o.remoteAddress != n.remoteAddress;
    return changed ? SIP_PROFILE_CLIENT_REGISTRATION_CHANGE : SIP_PROFILE_NO_CHANGE;
}

void SIPProfiles::updateFrom(const SIPProfiles& other)
{
    if (profileID != other.profileID)
        KVRLogger::getInstance()->log(CORE, ERROR, "KVR ASSERT [%s:%d]", "sipProfile", __LINE__);
    context = other.context;
    sipDomain = other.sipDomain;
    globalAddress = other.globalAddress;
    codecs = other.codecs;
    profileLevel = other.profileLevel;
    videoQualityLevel = other.videoQualityLevel;
}

bool SIPProfiles::startPing()
{
    KVRLogger* log = KVRLogger::getInstance();
    sipManager* manager = sipManager::peekInstance();
    if (manager == nullptr || !manager->timerEngineReady.load(std::memory_order_acquire))
        return false;
    if (manager->pingTime.load(std::memory_order_relaxed) <= 0)
        return true;
    if (profileID.equalsIgnoreCase(ZQString("default")))
        return true;
    log->log(SIP, DEBUG, "Starting to ping profile : %S", profileID.c_str());
    if (!pingTimer)
        pingTimer = std::make_shared<siptk::Timer>();
    ZQString id = profileID;
    if (pingTimer->start(kFirstPingMs, [id] { onPingTimer(id); }) != siptk::SIPTK_OK) {
        log->log(SIP, DEBUG, "Error : Could not start the timer\n");
        return false;
    }
    return true;
}

bool SIPProfiles::stopPing()
{
    if (profileID.equalsIgnoreCase(ZQString("default")))
        return true;
    sipManager* manager = sipManager::peekInstance();
    if (manager == nullptr || !manager->timerEngineReady.load(std::memory_order_acquire))
        return false;
    if (!pingTimer || !pingTimer->running())
        return false;
    KVRLogger::getInstance()->log(SIP, DEBUG, "Stopping to ping profile : %S at address : %S", profileID.c_str(),
                                  resolvedAddress.c_str());
    pingTimer->cancel();
    return true;
}

void onPingTimer(const ZQString& profileID)
{
    sipManager* manager = sipManager::peekInstance();
    if (manager == nullptr || manager->configReader == nullptr)
        return;
    long long delayMs = static_cast<long long>(manager->pingTime.load(std::memory_order_relaxed)) * 1000;
    if (delayMs <= 0)
        return;
    ConfigReader* reader = manager->configReader;
    ZQMutexLock lock(reader->lock);
    SIPProfilesPtr profile = reader->findProfile(profileID);
    if (!profile)
        return;
    if (manager->transcMgr != nullptr)
        (void)manager->transcMgr->sendOptionsPing(profile);
    if (!profile->pingTimer ||
        profile->pingTimer->start(static_cast<uint64_t>(delayMs), [profileID] { onPingTimer(profileID); }) !=
            siptk::SIPTK_OK) {
        std::string id = toBytes(profileID);
        KVRLogger::getInstance()->log(SIP, DEBUG, "Error : Could not start the timer for profile : %s", id.c_str());
    }
}
