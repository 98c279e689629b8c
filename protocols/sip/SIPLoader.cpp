#include "protocols/sip/SIPLoader.h"

#include "PLQMGUtils/ZQSleep.h"
#include "core/KVRLogger.h"
#include "core/PLQMGCallLeg.h"
#include "protocols/sip/SIPCallLeg.h"
#include "protocols/sip/sipManager.h"

namespace {

const int kUnloadPauseMs = 2000;

KVRLogger* logger()
{
    return KVRLogger::getInstance();
}

} // namespace

KVRCallLeg* ProtoSIPLegFactory::create()
{
    return new (std::nothrow) ProtoSIPLeg();
}

void ProtoSIPLegFactory::release()
{
    delete this;
}

int ProtoSIPLegFactory::destroy(KVRCallLeg* leg)
{
    delete leg;
    return 0;
}

int SIPLoader::load(IkvrPluginManager*)
{
    try {
        sipManager* manager = sipManager::getInstance();
        if (manager != nullptr && manager->start())
            return 0;
    } catch (...) {
    }
    logger()->log(SIP, ERROR, "Error Loading SIP Plugin\n");
    return 1;
}

int SIPLoader::unload(IkvrPluginManager*)
{
    try {
        sipManager* manager = sipManager::peekInstance();
        if (manager != nullptr)
            manager->shutdown();
        plq::util::msleep(static_cast<double>(kUnloadPauseMs));
    } catch (...) {
        logger()->log(SIP, ERROR, "Error Unloading SIP Plugin\n");
    }
    // Not 0: the library stays mapped until the process ends.
    return 1;
}

int SIPLoader::reload(IkvrPluginManager*)
{
    try {
        sipManager* manager = sipManager::peekInstance();
        if (manager != nullptr && manager->stackInitialized.load(std::memory_order_acquire))
            return manager->reload();
        logger()->log(SIP, ERROR, "SIP Stack not Initialized, not reloading\n");
    } catch (...) {
        logger()->log(SIP, ERROR, "Error Reloading Sip Configurations");
    }
    return 1;
}

void SIPLoader::release()
{
    delete this;
}

KVRStatus sipStatusCommand(KVRCallLeg*, const ZQString&, std::vector<ZQString>& output)
{
    try {
        logger()->log(SIP, DEBUG, "Http request for SIP status recvd");
        sipManager* manager = sipManager::peekInstance();
        ZQConfigNodePtr status = manager != nullptr ? manager->getStatusXml() : ZQConfigNodePtr();
        output.push_back(status ? status->toString() : ZQString());
    } catch (...) {
        output.push_back(ZQString());
    }
    return 0;
}

extern "C" __attribute__((visibility("default"))) void registerPlugins(IkvrPluginManager* manager)
{
    if (manager == nullptr)
        return;
    try {
        ProtoSIPLeg::setPluginManager(manager);
        manager->registerCallLegPluginFactory(ZQString("sip"), new ProtoSIPLegFactory());
        manager->registerPluginLoader(new SIPLoader());
        manager->addCommandNode(ZQString("getPluginStatus_sip"), sipStatusCommand,
                                ZQString("Get SIP Connections details"), ZQString(""));
    } catch (...) {
        logger()->log(SIP, ERROR, "Error Loading SIP Plugin\n");
    }
}
