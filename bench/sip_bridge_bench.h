// The gateway tree of the SIP call benchmarks: KVRMain with the SIP plug-in
// and the test codec module, every call bridged to the "uas" profile, a sipp
// answering side of the benchmark's own. Single-threaded set-up code.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/zqEnvironment.h"
#include "protocols/sip/SipPeerTestSupport.h"

namespace sipbench {

// This build's programs unless the environment names others (the benchmark
// target defines the KVR_BENCH_* paths).
inline void useThisBuild()
{
#ifdef KVR_BENCH_MAIN_EXE
    (void)zqPlatformSetEnv("KVR_MAIN_EXE", KVR_BENCH_MAIN_EXE, false);
    (void)zqPlatformSetEnv("KVR_SIP_PLUGIN", KVR_BENCH_SIP_PLUGIN, false);
    (void)zqPlatformSetEnv("KVR_SOURCE_DIR", KVR_BENCH_SOURCE_DIR, false);
    (void)zqPlatformSetEnv("KVR_TEST_CODEC", KVR_BENCH_TEST_CODEC, false);
#endif
}

// Fills the tree: the test codec in mod/, a workflow bridging every call to
// sip|1000@uas, and a sip.xml with the gateway on gatewayPort and the "uas"
// profile on uasPort. False (with a line naming the benchmark) when the
// tree cannot be made.
inline bool prepareBridgingGateway(sippeer::Installation& install, const char* bench, int gatewayPort,
                                   int uasPort)
{
    if (!install.ready() || std::getenv("KVR_TEST_CODEC") == nullptr) {
        std::printf("%s: no gateway tree (KVR_MAIN_EXE, KVR_SIP_PLUGIN, KVR_TEST_CODEC, KVR_SOURCE_DIR)\n", bench);
        return false;
    }
    sippeer::fs::copy_file(std::getenv("KVR_TEST_CODEC"), install.root() / "mod" / "TestCodec.so");
    sippeer::writeWhole(install.root() / "conf" / "workflow.xml",
                        "<Workflow><ContextList><Context name=\"default\"><Condition variable=\"destNum\" "
                        "value=\".*\"><AppNode app=\"bridge\" args=\"sip|1000@uas\" sequence=\"1\"/></Condition>"
                        "</Context></ContextList></Workflow>");
    install.writeSip("<SIPConfig><PLQMGConfig><SipPort>" + std::to_string(gatewayPort) +
                     "</SipPort><pingTime>0</pingTime><infoTime>0</infoTime><portLowerLimit>20000</portLowerLimit>"
                     "<portUpperLimit>40000</portUpperLimit></PLQMGConfig><CodecList><codecID>G711u</codecID>"
                     "</CodecList><Profiles><Profile><profileID>default</profileID><userName>default</userName>"
                     "<remoteSipHost>127.0.0.1</remoteSipHost></Profile><Profile><profileID>uas</profileID>"
                     "<userName>gw</userName><password>bench-pw</password><remoteSipHost>127.0.0.1:" +
                     std::to_string(uasPort) + "</remoteSipHost></Profile></Profiles></SIPConfig>");
    return true;
}

} // namespace sipbench
