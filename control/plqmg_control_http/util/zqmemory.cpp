#include "control/plqmg_control_http/util/zqmemory.h"

#include <atomic>

#include "control/plqmg_control_http/util/zqmessage.h"

namespace {

std::atomic<ZQPool<plq::ZQMessage>*> g_messagePool{nullptr};
std::atomic<ZQPool<ZQMemory>*> g_payloadProvider{nullptr};

}  // namespace

ZQMemoryPtr makeMemory(ZQPool<ZQMemory>* provider, uint32_t size)
{
    return ZQMemoryPtr(size, provider);
}

ZQBuffer bufferFromMemory(ZQPool<ZQMemory>* provider, uint32_t size)
{
    ZQBuffer buffer;
    buffer.set(makeMemory(provider, size), 0, 0);
    return buffer;
}

ZQPool<plq::ZQMessage>* zqMessagePool()
{
    return g_messagePool.load();
}

void zqSetMessagePool(ZQPool<plq::ZQMessage>* pool)
{
    g_messagePool.store(pool);
}

ZQPool<ZQMemory>* zqPayloadProvider()
{
    return g_payloadProvider.load();
}

void zqSetPayloadProvider(ZQPool<ZQMemory>* provider)
{
    g_payloadProvider.store(provider);
}
