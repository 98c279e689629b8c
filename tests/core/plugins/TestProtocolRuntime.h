// Starts the gateway runtime for a test process: a temporary base directory
// with a plqmg.xml and an empty workflow.xml, and the module directory that
// holds only the "test" protocol plug-in (KVR_TEST_LEG_MOD_DIR), so that legs
// of protocol "test" can be requested from the call-leg manager.
#ifndef KVR_TESTS_CORE_PLUGINS_TESTPROTOCOLRUNTIME_H
#define KVR_TESTS_CORE_PLUGINS_TESTPROTOCOLRUNTIME_H

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "core/KVRRuntime.h"

// True when the runtime is ready; error says why not.
inline bool startTestProtocolRuntime(std::string& error)
{
    const char* mod = std::getenv("KVR_TEST_LEG_MOD_DIR");
    if (mod == nullptr) {
        error = "KVR_TEST_LEG_MOD_DIR is not set";
        return false;
    }
    char base[] = "/tmp/kvr-legs-XXXXXX";
    if (::mkdtemp(base) == nullptr) {
        error = "no temporary directory";
        return false;
    }
    std::string conf = std::string(base) + "/conf";
    ::mkdir(conf.c_str(), 0700);
    ::mkdir((std::string(base) + "/log").c_str(), 0700);
    std::ofstream(conf + "/plqmg.xml") << "<plqmg><Config><maxCallLegs>1000</maxCallLegs><logLevel>INFO</logLevel>"
                                          "<maxHoldTime>0</maxHoldTime></Config></plqmg>\n";
    std::ofstream(conf + "/workflow.xml") << "<Workflow><ContextList/></Workflow>\n";
    KVRRuntime* runtime = KVRRuntime::getInstance();
    runtime->setDir(KVR_DIR_BASE, base);
    runtime->setGlobalDirs();
    runtime->setDir(KVR_DIR_MODULE, mod);
    if (runtime->init() != 0 || !runtime->isReady()) {
        error = "the runtime did not start";
        return false;
    }
    return true;
}

#endif
