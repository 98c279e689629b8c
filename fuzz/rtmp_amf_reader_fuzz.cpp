// libFuzzer target: AMF0 reading of peer bytes, whole values and the
// positional readers, and writing back what was read (references and
// cycles included).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "protocols/plqmg_proto_rtmp/rtmp/AmfStream.h"

namespace {

// The volatile locals keep the compiler from dropping reads whose results go unused.
void touch(const AmfValue& value)
{
    volatile double n = value.toNumber();
    volatile long length = value.getStringLength();
    (void)n;
    (void)length;
    if (AmfObject* container = value.getContainer()) {
        volatile size_t count = container->count();
        (void)count;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    AmfStream in(data, size);
    std::vector<AmfValue> values;
    while (in.remaining() > 0 && !in.overrun()) {
        AmfValue value;
        in.value(value);
        touch(value);
        values.push_back(value);
    }
    // One stream writes all the values, so a container reached from several of them meets the same
    // writer again.
    AmfStream out;
    for (const AmfValue& value : values)
        out.write(value);

    // Starts over at the first byte; both results are ignored, so skipping begins wherever these
    // two reads stopped.
    AmfStream positional(data, size);
    std::string text;
    positional.readString(text);
    int32_t number = 0;
    positional.readInt(number);
    // The only exit is AMF_OBJECT_END, so skipValue must also return it once the input is used up,
    // or the loop never ends.
    while (positional.skipValue() != AMF_OBJECT_END) {
    }
    AmfStream names(data, size);
    while (names.remaining() > 0 && !names.overrun()) {
        std::string name = names.readShortString();
        AmfValue value;
        names.topValue(value, &name);
    }
    return 0;
}
