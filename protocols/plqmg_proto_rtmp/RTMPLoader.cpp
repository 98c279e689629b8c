#include "protocols/plqmg_proto_rtmp/RTMPLoader.h"

#include <cstdio>
#include <new>

#include "PLQMGUtils/ZQMBString.h"
#include "core/KVRLogger.h"
#include "protocols/plqmg_proto_rtmp/RTMPCallLeg.h"
#include "protocols/plqmg_proto_rtmp/RTMPConnectionManager.h"

int RTMPLoader::load(IkvrPluginManager* manager)
{
    RTMPConnectionManager::getInstance(manager);
    return 0;
}

int RTMPLoader::unload(IkvrPluginManager*)
{
    RTMPConnectionManagerPtr manager = RTMPConnectionManager::peekInstance();
    if (manager)
        manager->closeRegistries();
    return 1;
}

KVRStatus rtmpStatusCommand(KVRCallLeg*, const ZQString&, std::vector<ZQString>& output)
{
    RTMPConnectionManagerPtr manager = RTMPConnectionManager::peekInstance();
    if (!manager)
        return 1;
    ZQString text = manager->getStatus()->toString();
    std::printf("\n%s", text.toMultiByte().c_str());
    std::fflush(stdout);
    output.push_back(text);
    return 0;
}

KVRStatus rtmpConfigCommand(KVRCallLeg*, const ZQString& arguments, std::vector<ZQString>&)
{
    RTMPConnectionManagerPtr manager = RTMPConnectionManager::peekInstance();
    if (!manager)
        return 1;
    return manager->changePluginConf(arguments) ? 0 : 1;
}

extern "C" __attribute__((visibility("default"))) void registerPlugins(IkvrPluginManager* manager)
{
    if (manager == nullptr)
        return;
    manager->registerCallLegPluginFactory(ZQString("rtmp"), new (std::nothrow) ProtoRTMPLegFactory());
    manager->registerPluginLoader(new (std::nothrow) RTMPLoader());
    manager->addCommandNode(ZQString("getPluginStatus_rtmp"), rtmpStatusCommand,
                            ZQString("Get RTMP Leg and Control Service details"), ZQString(""));
    manager->addCommandNode(ZQString("changePluginConf_rtmp"), rtmpConfigCommand,
                            ZQString("Create PLQ Leg and Control service connections "),
                            ZQString("([addNode], [LegService/ControlService], [RTMP URL of PLQ application], [Passcode])"));
    manager->setCommandArgumentsSecret(ZQString("changePluginConf_rtmp"));
}
