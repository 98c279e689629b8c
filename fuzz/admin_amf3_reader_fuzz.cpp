// libFuzzer target: the administration server's AMF3 reader on peer bytes
// (each value behind the AMF0 switch marker), then writing what was read
// back in AMF3 and reading that again.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "PLQMGUtils/ZQException.h"
#include "control/plqmg_control_http/admin/amf/ZQParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 20))
        return 0;
    std::vector<uint8_t> input;
    input.reserve(size + 1);
    input.push_back(0x11);
    input.insert(input.end(), data, data + size);
    std::vector<ZQAmfValue> values;
    try {
        ZQParser p(input.data(), static_cast<int>(input.size()));
        ZQAmfValue v;
        p.transferValue(v);
        values.push_back(v);
    } catch (const ZQBreakConnection&) {
    }
    ZQParser out;
    out.setObjectEncoding(3);
    for (ZQAmfValue& v : values)
        out.transferValue(v);
    ZQParser in(out.data(), out.position());
    in.setThrowOnShortInput(true);
    while (in.remaining() > 0) {
        ZQAmfValue v;
        in.transferValue(v);
    }
    return 0;
}
