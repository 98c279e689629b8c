// Starts a plug-in manager the way a fresh gateway does and prints what it
// read: "filter:<text>" for each audio-dump filter, then "dump:<text>=<0|1>"
// for each text given.
//   PLQMGPlugins_child <configuration dir> <dump duration or -> [texts...]
#include <cstdio>
#include <cstring>

#include "PLQMGUtils/ZQConfig.h"
#include "PLQMGUtils/ZQMBString.h"
#include "core/PLQMGPlugins.h"

int main(int argc, char** argv)
{
    if (argc < 3)
        return 2;
    {
        ZQMutexLock lock(ZQConfig::m_mutex);
        ZQConfig::m_symbols[ZQString(u"CONF")] = ZQString(argv[1]);
        if (std::strcmp(argv[2], "-") != 0)
            ZQConfig::m_symbols[ZQString(u"SERVER.DUMPAUDIO.DURATION")] = ZQString(argv[2]);
    }
    KVRPluginManager* manager = KVRPluginManager::getInstance();
    for (const ZQString& filter : manager->getFilterUrls())
        std::printf("filter:%s\n", filter.toMultiByte().c_str());
    for (int i = 3; i < argc; ++i)
        std::printf("dump:%s=%d\n", argv[i], manager->needToDumpAudioData(ZQString(argv[i])) ? 1 : 0);
    return 0;
}
