// libFuzzer target: the arguments of a registry's "onRequest" call, read
// value by value and the service URL rewritten onto the registry's host.
#include <cstddef>
#include <cstdint>

#include "core/KVRLogger.h"
#include "protocols/plqmg_proto_rtmp/RTMPConnection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool quiet = [] {
        KVRLogger::getInstance()->setLogLevel(ZQString("ERROR"));
        return true;
    }();
    (void)quiet;
    static const ZQString registries[] = {ZQString("rtmp://h:1935/registry/R"), ZQString("rtmp://h/app")};
    RtmpMGMessage message;
    RTMPConnectionMsgHandler::readRequest(registries[size % 2], int(size % 2), data, uint32_t(size), message);
    return 0;
}
