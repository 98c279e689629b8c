// SIP profiles: one configured SIP peer or account (a Profile element of
// sip.xml) and its OPTIONS keep-alive.
//
// Records are built by the ConfigReader and shared through SIPProfilesPtr.
// A record in the profile table is replaced, never changed in place, by a
// reload; availability, lastSeen, registered and registrationErrors are
// written under the profile-table lock. The keep-alive timer is armed and
// cancelled on the SIP stack thread only.
#ifndef KVR_PROTOCOLS_SIP_SIPPROFILE_H
#define KVR_PROTOCOLS_SIP_SIPPROFILE_H

#include <memory>
#include <vector>

#include "PLQMGUtils/ZQObject.h"
#include "PLQMGUtils/ZQString.h"

namespace siptk {
class Timer;
}

// The fmtp text offered for one H.264 device and quality level.
class VideoQualityLevel : public ZQObject {
public:
    explicit VideoQualityLevel(const ZQString& fmtpText) : fmtp(fmtpText) {}
    ZQString fmtp;
};

class VideoQualityLevelPtr : public ZQPtr<VideoQualityLevel> {
public:
    VideoQualityLevelPtr(VideoQualityLevel* level = nullptr) : ZQPtr<VideoQualityLevel>(level) {}
    VideoQualityLevelPtr(const VideoQualityLevelPtr& other) = default;
    VideoQualityLevelPtr& operator=(const VideoQualityLevelPtr& other) = default;
    ~VideoQualityLevelPtr() override = default;
};

// Change codes of a reload.
enum SipProfileChange {
    SIP_PROFILE_SERVER_REGISTRATION_CHANGE = 0,
    SIP_PROFILE_CLIENT_REGISTRATION_CHANGE = 1,
    SIP_PROFILE_NO_CHANGE = 4,
    SIP_PROFILE_NEW = 5,
    SIP_PROFILE_DELETED = 6,
};

// Availability as the keep-alive sets it.
enum SipAvailability { SIP_AVAILABILITY_PENDING = 0, SIP_AVAILABILITY_UP = 1, SIP_AVAILABILITY_DOWN = 2 };

class SIPProfiles : public ZQObject {
public:
    SIPProfiles();
    SIPProfiles(const SIPProfiles& other);
    SIPProfiles& operator=(const SIPProfiles& other);
    ~SIPProfiles() override;

    void setUserName(const ZQString& name) { userName = name; }
    void setAuthUserName(const ZQString& name) { authUserName = name; }
    void setGlobalAddress(const ZQString& address) { globalAddress = address; }
    // remoteAddress; with registration on also localAddress toward it.
    void setRemoteHost(const ZQString& text);
    // resolvedAddress and localAddress toward it.
    void setRemoteAddress(const ZQString& text);
    void setLocalAddressFor(const ZQString& address);
    // resolvedAddress; for a host-name peer the last lookup's result, with a
    // new lookup started in the background (never waited for).
    ZQString getRemoteAddress();
    // 0 the whole remoteAddress, 1 before the first ':', 2 after it.
    ZQString getRemoteAddressPart(int part) const;

    static int compare(const SIPProfiles& oldRecord, const SIPProfiles& newRecord);
    void updateFrom(const SIPProfiles& other);

    // Keep-alive; stack thread only.
    bool startPing();
    bool stopPing();

    ZQString profileID;
    ZQString userName;
    ZQString authUserName;
    ZQString password;
    ZQString displayName;
    ZQString remoteAddress;
    bool doRegister = false;
    ZQString sipDomain;
    bool registered = false;
    ZQString context;
    ZQString port;
    ZQString resolvedAddress;
    ZQString hostName;
    ZQString globalAddress;
    bool remoteIsName = false;
    std::vector<ZQString> codecs;
    std::vector<ZQString> sipHeaders;
    bool seen = false;
    bool isDefault = false;
    // Made by the reader for EnableAutoProfile rather than read from sip.xml.
    bool automatic = false;
    ZQString localAddress;
    int transport = 0;
    int availability = SIP_AVAILABILITY_PENDING;
    // The keep-alive timer; not copied with the record.
    std::shared_ptr<siptk::Timer> pingTimer;
    long long lastSeen = 0;
    bool lastSeenValid = false;
    int registrationErrors = 0;
    ZQString profileLevel;
    VideoQualityLevelPtr videoQualityLevel;
};

class SIPProfilesPtr : public ZQPtr<SIPProfiles> {
public:
    SIPProfilesPtr(SIPProfiles* profile = nullptr) : ZQPtr<SIPProfiles>(profile) {}
    SIPProfilesPtr(const SIPProfilesPtr& other) = default;
    SIPProfilesPtr& operator=(const SIPProfilesPtr& other) = default;
    ~SIPProfilesPtr() override = default;
};

// The keep-alive's timer callback: sends one OPTIONS for the profile of that
// ID and re-arms; nothing when the profile is gone.
void onPingTimer(const ZQString& profileID);

#endif
