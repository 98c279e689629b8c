// ConfigReader: reads sip.xml and videoqualitylevels.xml from the gateway's
// configuration directory into the SIP manager's settings, the codec list
// with its H.264 level and the profile table.
//
// A read parses both files and builds the new profile records on the
// calling thread (names are resolved there, never on the stack thread);
// then one step under the profile-table lock, on the SIP stack thread when
// the stack runs, stores the settings, swaps the table and applies the
// change of each profile. Reads are serialised among themselves.
//
// lock is the profile-table lock: recursive, taken before the registration
// tables' locks; every table operation below takes it itself.
#ifndef KVR_PROTOCOLS_SIP_CONFIGREADER_H
#define KVR_PROTOCOLS_SIP_CONFIGREADER_H

#include <map>
#include <vector>

#include "PLQMGUtils/ZQConfigNode.h"
#include "PLQMGUtils/ZQString.h"
#include "PLQMGUtils/ZQThreadOnlyMutex.h"
#include "protocols/sip/sipProfile.h"

class ConfigReader {
public:
    ConfigReader();
    virtual ~ConfigReader();
    ConfigReader(const ConfigReader&) = delete;
    ConfigReader& operator=(const ConfigReader&) = delete;

    // False when sip.xml is missing or not valid XML, or has no CodecList
    // (the global settings stay applied then).
    bool read(bool reload);
    bool loadVideoQualityLevels(bool reload);
    // Callers hold lock.
    VideoQualityLevelPtr findVideoQualityLevel(const ZQString& deviceId, const ZQString& levelId, bool fallBack);

    SIPProfilesPtr findProfile(const ZQString& profileID);
    // The default profile: the one whose ID is "default" in any case.
    SIPProfilesPtr findDefaultProfile();
    SIPProfilesPtr findProfileByUser(const ZQString& userName, const ZQString& host);
    void findProfilesByUser(const ZQString& userName, std::vector<SIPProfilesPtr>& out);
    void replaceProfile(const ZQString& profileID, const SIPProfilesPtr& record);
    void removeProfile(const ZQString& profileID);
    void clear();
    // Copies of the table's records in table order (ascending ID).
    std::vector<SIPProfilesPtr> profileList();

    std::map<ZQString, SIPProfilesPtr> profiles;
    int profileCount = 0;
    std::vector<ZQString> codecList;
    ZQString profileLevel;
    VideoQualityLevelPtr videoQualityLevel;
    ZQThreadOnlyMutex lock;
    std::map<ZQString, VideoQualityLevelPtr> qualityLevels;
    VideoQualityLevelPtr builtInLevel;

    struct Parsed;

private:
    bool loadLevels(std::map<ZQString, VideoQualityLevelPtr>& levels, VideoQualityLevelPtr& builtIn);
    SIPProfilesPtr buildProfile(ZQConfigNode* element, const Parsed& parsed);
    bool apply(Parsed& parsed, bool reload);

    // Serialises reads; never taken by the stack thread.
    ZQThreadOnlyMutex m_readMutex;
};

#endif
