// libFuzzer target: the RTMP plug-in's MG codec reading call-control
// arguments from a media server (single values, arrays of strings), and
// writing what was read back as an array.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/KVRLogger.h"
#include "protocols/plqmg_proto_rtmp/RtmpMGMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool quiet = [] {
        KVRLogger::getInstance()->setLogLevel(ZQString("ERROR"));
        return true;
    }();
    (void)quiet;
    const uint8_t* p = data;
    size_t left = size;
    for (int i = 0; i < 64 && left > 0; ++i) {
        MGValue value;
        int marker = MGCodec::readValue(p, left, value);
        if (marker < 0)
            break;
        if (marker == 0 || marker == 1 || marker == 2 || marker == 3 || marker == 8 || marker == 10 || marker == 11)
            MGCodec::freeValue(value, marker);
    }
    p = data;
    left = size;
    std::vector<ZQString> strings;
    if (MGCodec::readStringArray(p, left, strings)) {
        static uint8_t buffer[10238];
        size_t end = MGCodec::writeStringArray(strings, buffer, 0, sizeof buffer);
        const uint8_t* q = buffer;
        size_t written = end;
        std::vector<ZQString> back;
        if (!MGCodec::readStringArray(q, written, back) || back.size() > strings.size())
            __builtin_trap();
    }
    RtmpMGMessage message;
    message.fromStringList(strings);
    (void)message.toStringList();
    return 0;
}
