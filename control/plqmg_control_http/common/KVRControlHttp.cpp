// The library's one export: the control plug-in registers its loader and
// nothing else (no factory, no command); load starts the rest. The loader's
// registration thread announces the gateway to the remote HTTP server named
// in plqmg.xml.
#include <new>
#include <string>

#include "control/plqmg_control_http/admin/root/WDXRoot.h"
#include "control/plqmg_control_http/common/KVRControlHttpLoader.h"
#include "control/plqmg_control_http/common/http/KVRHttpRegistration.h"
#include "control/plqmg_control_http/common/http/ZQHttpCurlConnector.h"
#include "core/KVRRuntime.h"

namespace {

std::string runtimeText(const ZQString& value)
{
    return std::string(value.toMultiByte().c_str());
}

// The registration thread: the settings are read once at its start; every
// pause ends as soon as unload begins.
int registrationThreadBody(void* /*argument*/)
{
    KVRHttpRegistrationSettings settings;
    KVRRuntime* runtime = KVRRuntime::getInstance();
    settings.remotePassword = runtimeText(runtime->getVariable(ZQString(u"RemoteHTTPPass")));
    settings.remoteHost = runtimeText(runtime->getVariable(ZQString(u"RemoteHTTPHost")));
    settings.programDir = runtimeText(runtime->getDir(KVR_DIR_BASE));
    // The thread starts beside the administration server, before the server
    // has read http.xml: the connector settings (the TLS CA file among them)
    // are taken once the server runs. A server that ended (broken http.xml)
    // leaves the defaults.
    while (!WDXRoot::isRunning() && !WDXRoot::stopRequested()) {
        if (KVRControlHttpLoader::waitForUnload(20))
            return 0;
    }
    if (WDXRoot::isRunning()) {
        if (WDXRoot* root = WDXRoot::getRoot())
            settings.serverRoot = root->getServerConfig().GetConfigNode(0);
    }
    KVRHttpRegistration::discover(settings, [](long ms) { return KVRControlHttpLoader::waitForUnload(ms); });
    return 0;
}

} // namespace

extern "C" __attribute__((visibility("default"))) void registerPlugins(IkvrPluginManager* manager)
{
    if (manager == nullptr)
        return;
    // libcurl is set up once, before any thread of the plug-in uses it.
    plq::curl::globalInit();
    KVRControlHttpLoader::setRegistrationThreadBody(registrationThreadBody);
    manager->registerPluginLoader(new (std::nothrow) KVRControlHttpLoader());
}
