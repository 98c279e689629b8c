#include "protocols/plqmg_proto_rtmp/RTMPMediaClock.h"

#include <atomic>

#include "platform/zqProcStat.h"

namespace rtmpmedia {

namespace {
std::atomic<TickSource> g_source{nullptr};
}

uint32_t tick()
{
    TickSource source = g_source.load(std::memory_order_acquire);
    return source != nullptr ? source() : zqTickCount();
}

void setTickSource(TickSource source)
{
    g_source.store(source, std::memory_order_release);
}

} // namespace rtmpmedia
