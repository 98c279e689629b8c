// The library's one export: the control plug-in registers its loader and
// nothing else (no factory, no command); load starts the rest.
#include <new>

#include "control/plqmg_control_http/common/KVRControlHttpLoader.h"

extern "C" __attribute__((visibility("default"))) void registerPlugins(IkvrPluginManager* manager)
{
    if (manager == nullptr)
        return;
    manager->registerPluginLoader(new (std::nothrow) KVRControlHttpLoader());
}
