// What the codec plug-ins share: the export mark of their one entry point
// (every other symbol stays hidden) and the factory template that makes
// their codecs for the plug-in manager.
//
// Threads: the manager calls create and destroy under its registry lock,
// from leg and protocol threads, one call at a time.
#pragma once

#include <new>

#include "PLQMGUtils/ZQString.h"

#include "core/IkvrPluginManager.h"
#include "core/KVRCodec.h"

// Marks registerPlugins, the only symbol a codec plug-in exports.
#define KVR_PLUGIN_EXPORT __attribute__((visibility("default")))

// Makes codecs of type Codec. A codec whose readyForUse() is false (its
// set-up failed) is deleted again and create returns null, as it does when
// memory runs out; no exception leaves create.
template <class Codec>
class KVRCodecPluginFactory : public KvrPluginFactory<KVRCodec> {
public:
    KVRCodec* create() override
    {
        try {
            Codec* codec = new (std::nothrow) Codec();
            if (codec != nullptr && !codec->readyForUse()) {
                delete codec;
                codec = nullptr;
            }
            return codec;
        } catch (...) {
            return nullptr;
        }
    }

    // The codec's last reference is gone or it never had one: deleted here,
    // in the plug-in that made it.
    int destroy(KVRCodec* codec) override
    {
        delete codec;
        return 0;
    }
};

// Registers a new Factory under the codec name; called from registerPlugins.
// A failed allocation registers null, as the manager expects; no exception
// leaves it.
template <class Factory>
void registerCodecFactory(IkvrPluginManager* manager, const char16_t* codecName)
{
    if (manager == nullptr)
        return;
    try {
        manager->registerCodecPluginFactory(ZQString(codecName), new (std::nothrow) Factory());
    } catch (...) {
        // Nothing may cross the plug-in boundary.
    }
}
