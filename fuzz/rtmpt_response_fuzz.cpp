// libFuzzer target: what an RTMPT server answers: the "/open/1" answer
// that yields the tunnel id, and the poll-delay byte that begins each
// response.
#include <cstddef>
#include <cstdint>
#include <string>

#include "protocols/plqmg_proto_rtmp/rtmp/RtmptTunnel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string id;
    if (RtmptTunnel::parseOpenResponse(data, size, &id) && (id.empty() || id.size() >= RtmptTunnel::kMaxIdLength))
        __builtin_trap();
    uint32_t delay = 0;
    for (size_t i = 0; i < size; ++i)
        if (RtmptTunnel::pollDelayFromByte(data[i], &delay) && delay > 127 * 32)
            __builtin_trap();
    return 0;
}
