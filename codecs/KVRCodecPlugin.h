// What the codec plug-ins share: the export mark of their one entry point
// (every other symbol stays hidden) and the factory template that makes
// their codecs for the plug-in manager.
//
// Threads: the manager calls create and destroy under its registry lock,
// from leg and protocol threads, one call at a time.
#pragma once

#include <new>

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
