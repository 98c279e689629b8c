// libFuzzer target: peer bytes into an RTMP administration session after a
// completed plain handshake. The first byte chooses whether the harness
// logs in first (a valid connect) and seeds the sizes of the buffers the
// rest arrives in; the rest are chunks (connects, calls, stream commands,
// control messages, garbage). Replies go to a recording engine.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tests/control/plqmg_control_http/admin/session/AdminSessionTestSupport.h"

using namespace adminsession;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    static FakeServices services;
    SessionRig rig(services);
    if ((data[0] & 1) != 0) {
        ZQCommand connect =
            connectCommand("rtmp://127.0.0.1:2222/admin", {ZQAmfValue("admin"), ZQAmfValue("secret")});
        rig.send(connect);
    }
    uint32_t state = data[0] * 2654435761u + 1;
    size_t at = 1;
    while (at < size) {
        state = state * 1103515245u + 12345u;
        size_t n = 1 + (state >> 16) % 1024;
        if (n > size - at)
            n = size - at;
        rig.send(std::vector<uint8_t>(data + at, data + at + n));
        at += n;
    }
    {
        std::lock_guard<std::mutex> guard(services.lock);
        services.calls.clear();
    }
    return 0;
}
