// libFuzzer target: server messages dispatched by a net connection: the
// commands and status objects of stream 0 (answers, errors, server calls
// with their replies, "close"), and the data and command messages of a
// net stream. The first byte picks the path.
#include <cstddef>
#include <cstdint>

#include "protocols/plqmg_proto_rtmp/rtmp/RtmpMessage.h"
#include "protocols/plqmg_proto_rtmp/rtmp/WdxNetConnection.h"
#include "protocols/plqmg_proto_rtmp/rtmp/WdxNetStream.h"
#include "protocols/plqmg_proto_rtmp/rtmp/rtmp_internal.h"

namespace {

class QuietSink : public INetConnectionSink, public INetStreamSink {
public:
    void onStatus(const char* code, const char*, const char*, const char*) override { seen += code != nullptr; }
    void onCommand(const char*, const uint8_t* data, uint32_t length, IRetValue* ret) override
    {
        if (ret != nullptr && length > 0 && (data[0] & 1) != 0)
            ret->setResult(data, length);
    }
    void onCommand(const char*, const uint8_t*, uint32_t length) override { seen += length; }
    void onData(uint32_t, uint8_t, const uint8_t*, uint32_t length) override { seen += length; }
    size_t seen = 0;
};

struct Rig {
    QuietSink sink;
    WdxNetConnection connection{&sink};
    WdxNetStream* stream;
    Rig()
    {
        stream = static_cast<WdxNetStream*>(connection.createStream(&sink));
        connection.enterStreamId(stream, 1);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    rtmpwire::logThreshold = rtmpwire::LOG_ERROR + 1;
    static Rig* rig = new Rig;
    if (size == 0)
        return 0;
    const uint8_t* body = data + 1;
    uint32_t length = uint32_t(size - 1);
    switch (data[0] % 4) {
    case 0:
        rig->connection.core().dispatchCommand(body, length);
        break;
    case 1:
        rig->connection.onStreamMessage(1, 0, RTMP_MSG_AMF0_COMMAND, body, length);
        break;
    case 2:
        rig->connection.onStreamMessage(1, 0, RTMP_MSG_AMF0_DATA, body, length);
        break;
    default:
        rig->connection.core().reportStatusObject(body, length);
        break;
    }
    // The replies queued for the server are not what is tested here.
    return 0;
}
