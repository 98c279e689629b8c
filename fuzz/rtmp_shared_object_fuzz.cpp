// libFuzzer target: shared-object messages from the server, applied to a
// registry holding the object "room" (temporary and persistent) whose sink
// reads every value it is given.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "protocols/plqmg_proto_rtmp/rtmp/AmfStream.h"
#include "protocols/plqmg_proto_rtmp/rtmp/WdxSharedObject.h"
#include "protocols/plqmg_proto_rtmp/rtmp/rtmp_internal.h"

namespace {

class ReadingSink : public ISharedObjectSink {
public:
    void onMessage(const char* method, const uint8_t* data, uint32_t length) override
    {
        AmfStream in(data, length);
        AmfValue value;
        while (in.remaining() > 0 && in.value(value) != AMF_OBJECT_END)
            ;
        total += strlen(method);
    }
    void onSync(const SharedObjectSyncEvent* event) override
    {
        AmfStream in(event->value, event->valueLength);
        AmfValue value;
        in.value(value);
        total += strlen(event->code) + strlen(event->name);
    }
    size_t total = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    rtmpwire::logThreshold = rtmpwire::LOG_ERROR + 1;
    const std::string url = "rtmp://127.0.0.1/app";
    RtmpSharedObjectRegistry registry;
    ReadingSink sink;
    registry.findOrCreate("room", url, false, nullptr, &sink);
    registry.findOrCreate("room", url, true, nullptr, &sink);
    // Twice: the first message may carry the use success the second needs.
    registry.onMessage(url, data, uint32_t(size));
    registry.onMessage(url, data, uint32_t(size));
    return 0;
}
