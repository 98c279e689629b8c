// Takes aggregate messages apart: parse, count types, split by index and by
// time, and take prefixes, reading every entry.
#include <cstddef>
#include <cstdint>

#include "control/plqmg_control_http/util/compositemessage.h"
#include "control/plqmg_control_http/util/zqmessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Three bytes steer the splits, so a minimum of four leaves at least one byte of message.
    if (size < 4 || size > (1u << 20))
        return 0;
    const uint32_t splitIndex = data[0];
    // High byte first: 1 then 2 gives 258. The time ranges up to 65535, the index only up to 255.
    const uint32_t splitTime = uint32_t(data[1]) << 8 | data[2];
    plq::ZQMessagePtr m = plq::newZQMessage();
    m->setTypeByte(22);
    if (!m->append(data + 3, uint32_t(size - 3)))
        return 0;
    plq::CompositeMessagePtr c(plq::CompositeMessage::create(plq::MessagePtr(m.Ptr())));
    if (!c)
        return 0;
    plq::MessageCounters counters;
    c->countTypes(counters);
    uint64_t sum = counters.total();
    for (uint32_t i = 0; i < c->getCount(); ++i) {
        plq::SubMessage* e = c->getEntry(i);
        e->countTypes(counters);
        sum += e->isKeyFrame() + e->hasNoVideo() + e->isDisposable() + e->getCodec();
        if (e->getLength() > 0)
            sum += e->getData()[e->getLength() - 1];
    }
    plq::CompositeMessagePtr head, tail, a, b;
    c->splitAt(splitIndex, head, tail);
    // The time split works on the tail of the index split, and prefix on the second half of that,
    // so each stage needs a non-null result from the one before.
    if (tail) {
        tail->splitByTime(splitTime, a, b);
        if (b) {
            plq::CompositeMessagePtr p(b->prefix());
            if (p)
                sum += p->getFill();
        }
    }
    // Making the result depend on sum keeps the reads above from being dropped as unused.
    return sum == 0xFFFFFFFFFFFFFFFFull ? 1 : 0;
}
