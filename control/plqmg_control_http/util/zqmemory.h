// The control module's entry points for memory blocks and messages: each
// takes an optional pool (the block provider). The administration server
// sets none, so its blocks and messages come from the heap and go with their
// last reference. Blocks are KVRCore's ZQMemory (a pooled block returns to
// its pool when its users are gone), viewed through ZQBuffer.
//
// Threads: the providers are set once at start-up, before other threads
// make blocks or messages.
#ifndef KVR_CONTROL_HTTP_UTIL_ZQMEMORY_H
#define KVR_CONTROL_HTTP_UTIL_ZQMEMORY_H

#include <cstdint>

#include "PLQMGUtils/ZQBuffer.h"
#include "PLQMGUtils/ZQPool.h"

namespace plq {
class ZQMessage;
}

// From the provider's pool, else a new heap block of exactly size bytes.
ZQMemoryPtr makeMemory(ZQPool<ZQMemory>* provider, uint32_t size);
// A buffer over makeMemory(provider, size), start and end 0.
ZQBuffer bufferFromMemory(ZQPool<ZQMemory>* provider, uint32_t size);

// The message pool behind newZQMessage and the provider of message
// payloads behind plq::ZQMessage::reset; null unless set.
ZQPool<plq::ZQMessage>* zqMessagePool();
void zqSetMessagePool(ZQPool<plq::ZQMessage>* pool);
ZQPool<ZQMemory>* zqPayloadProvider();
void zqSetPayloadProvider(ZQPool<ZQMemory>* provider);

#endif
