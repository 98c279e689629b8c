// Loads the test codec plug-in (KVR_TEST_CODEC: the path of TestCodec.so)
// into the plug-in manager once per process, so that getNewCodec makes
// "G711u", "G711a", "raw", "opus" and "H264".
#ifndef KVR_TESTS_CORE_PLUGINS_TESTCODEC_H
#define KVR_TESTS_CORE_PLUGINS_TESTCODEC_H

#include <cstdlib>
#include <string>

#include "core/KVRCodec.h"
#include "core/PLQMGPlugins.h"

// True when the codecs can be made; error says why not.
inline bool loadTestCodecs(std::string& error, const char* path = nullptr)
{
    static int loaded = -1;
    if (loaded < 0) {
        if (path == nullptr)
            path = std::getenv("KVR_TEST_CODEC");
        if (path == nullptr) {
            error = "KVR_TEST_CODEC is not set";
            return false;
        }
        loaded = KVRPluginManager::getInstance()->loadPlugin(ZQString(path)) == 0 ? 1 : 0;
    }
    if (loaded == 0)
        error = "the test codec plug-in did not load";
    return loaded == 1;
}

inline KVRCodecPtr makeTestCodec(const char16_t* name)
{
    return KVRPluginManager::getInstance()->getNewCodec(ZQString(name));
}

#endif
