// Test helper: a configuration directory of its own for sip.xml and
// videoqualitylevels.xml, and a SIP manager reset to its defaults.
#ifndef KVR_TESTS_PROTOCOLS_SIP_SIPCONFIGTESTSUPPORT_H
#define KVR_TESTS_PROTOCOLS_SIP_SIPCONFIGTESTSUPPORT_H

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "PLQMGUtils/ZQMBString.h"
#include "core/KVRConfigDirs.h"
#include "protocols/sip/ConfigReader.h"
#include "protocols/sip/sipManager.h"

inline std::string narrow(const ZQString& text)
{
    return text.toMultiByte().c_str();
}

class SipConfigDir {
public:
    SipConfigDir()
    {
        char tmpl[] = "/tmp/kvr-sipconf-XXXXXX";
        if (::mkdtemp(tmpl) != nullptr)
            m_dir = tmpl;
        KVRConfigCONFIG_DIR = ZQString(m_dir.c_str());
        writeLevels("<devices><device deviceid=\"cam\"><qualitylevel qualitylevelid=\"hd\" fmtp=\"hd-fmtp\"/>"
                    "<qualitylevel qualitylevelid=\"sd\" fmtp=\"sd-fmtp\"/></device></devices>");
        resetManager();
    }
    ~SipConfigDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
    SipConfigDir(const SipConfigDir&) = delete;
    SipConfigDir& operator=(const SipConfigDir&) = delete;

    void writeSip(const std::string& body) { write("sip.xml", "<SIPConfig>" + body + "</SIPConfig>"); }
    void writeLevels(const std::string& text) { write("videoqualitylevels.xml", text); }
    void write(const std::string& name, const std::string& text)
    {
        std::ofstream(std::filesystem::path(m_dir) / name) << text;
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
    std::string m_dir;
};

#endif
