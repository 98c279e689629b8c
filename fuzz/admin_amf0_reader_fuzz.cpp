// libFuzzer target: the administration server's AMF0 reader on peer bytes
// (values one after another, as a command record reads them), then writing
// what was read back in AMF0 and AMF3 and reading that again.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "PLQMGUtils/ZQException.h"
#include "control/plqmg_control_http/admin/amf/ZQCommand.h"
#include "control/plqmg_control_http/admin/amf/ZQParser.h"

namespace {

void writeAndReread(std::vector<ZQAmfValue>& values, int encoding)
{
    ZQParser out;
    out.setObjectEncoding(encoding);
    for (ZQAmfValue& v : values)
        out.transferValue(v);
    ZQParser in(out.data(), out.position());
    in.setThrowOnShortInput(true);
    while (in.remaining() > 0) {
        ZQAmfValue v;
        in.transferValue(v);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 20))
        return 0;
    std::vector<ZQAmfValue> values;
    try {
        ZQParser p(data, static_cast<int>(size));
        while (p.remaining() > 0) {
            ZQAmfValue v;
            if (p.transferValue(v) == ZQParser::END_MARKER && p.hasError())
                break;
            values.push_back(v);
        }
    } catch (const ZQBreakConnection&) {
    }
    // What the reader accepted must write and read back cleanly.
    writeAndReread(values, 0);
    writeAndReread(values, 3);
    try {
        ZQCommand command(data, static_cast<int>(size));
        (void)command.argCount();
    } catch (const ZQBreakConnection&) {
    }
    return 0;
}
