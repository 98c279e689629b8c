// Test helper: a configuration directory of its own for sip.xml and
// videoqualitylevels.xml, and a SIP manager reset to its defaults.
#ifndef KVR_TESTS_PROTOCOLS_SIP_SIPCONFIGTESTSUPPORT_H
#define KVR_TESTS_PROTOCOLS_SIP_SIPCONFIGTESTSUPPORT_H

#include <filesystem>
#include <fstream>
#include <string>

#include "core/KVRConfigDirs.h"
#include "protocols/sip/ConfigReader.h"
#include "protocols/sip/sipManager.h"
#include "tests/PLQMGUtils/ConfigTestSupport.h"

inline std::string narrow(const ZQString& text)
{
    return kvrtest::utf8(text);
}

class SipConfigDir {
public:
    SipConfigDir()
    {
        KVRConfigCONFIG_DIR = ZQString(m_dir.path().c_str());
        writeLevels("<devices><device deviceid=\"cam\"><qualitylevel qualitylevelid=\"hd\" fmtp=\"hd-fmtp\"/>"
                    "<qualitylevel qualitylevelid=\"sd\" fmtp=\"sd-fmtp\"/></device></devices>");
        resetManager();
    }
    SipConfigDir(const SipConfigDir&) = delete;
    SipConfigDir& operator=(const SipConfigDir&) = delete;

    void writeSip(const std::string& body) { write("sip.xml", "<SIPConfig>" + body + "</SIPConfig>"); }
    void writeLevels(const std::string& text) { write("videoqualitylevels.xml", text); }
    void write(const std::string& name, const std::string& text)
    {
        std::ofstream(m_dir.file(name)) << text;
    }

    // Every setting back to its default and an empty reader.
    static void resetManager()
    {
        sipManager* m = sipManager::getInstance();
        delete m->configReader;
        m->configReader = new ConfigReader();
        m->rtpPortLower = 10000;
        m->rtpPortUpper = 11000;
        m->pingTime = 60;
        m->infoTime = 10;
        m->dtmfTime = 80;
        m->sessionExpires = 3600;
        m->tcpEnable = false;
        m->debugSIP = false;
        m->rtpTimeout = 2;
        m->registrationExpiration = 120;
        m->sipPort = 5060;
        m->messageQueueSize = 0;
        m->processingThreads = 0;
    }

    static ConfigReader* reader() { return sipManager::getInstance()->configReader; }

private:
    kvrtest::TempDir m_dir;
};

#endif
