// ZQIORequest: the record of one outstanding socket operation of a
// connection (one for reading, one for writing). It starts with the I/O
// engine's completion header, so a completed header pointer is the record
// itself, and it keeps the operation's buffers and the connection's handle
// alive while the operation runs.
//
// Not synchronised: the connection and the operation in flight on it use
// the record one at a time.
#ifndef KVR_PLQMGUTILS_ZQIOREQUEST_H
#define KVR_PLQMGUTILS_ZQIOREQUEST_H

#include <cstdint>

#include "PLQMGUtils/SockAddrStore.h"
#include "PLQMGUtils/ZQBuffer.h"
#include "PLQMGUtils/ZQGatherBuffer.h"
#include "PLQMGUtils/ZQObject.h"
#include "platform/zqIoVec.h"

class ZQIOHandle;

// What the engine fills in when an operation ends: the system error code
// (0, a Winsock code, 995 cancelled) and the bytes moved; and the socket
// the operation runs on, set before each operation.
struct ZQCompletionHeader {
    uint32_t error;
    uint32_t bytes;
    int64_t socket;
};

struct ZQIORequest {
    ZQIORequest();
    ZQIORequest(const ZQIORequest&) = delete;
    ZQIORequest& operator=(const ZQIORequest&) = delete;
    // Members go in reverse order: the peer address, the gather list's
    // table, the buffer's block, then the context.
    ~ZQIORequest() = default;

    // The record a completion header belongs to.
    static ZQIORequest* fromHeader(ZQCompletionHeader* header) { return reinterpret_cast<ZQIORequest*>(header); }

    // First member: see fromHeader.
    ZQCompletionHeader header;
    // The connection's I/O handle while an operation is outstanding.
    ZQObjectPtr context;
    // The block of a single-buffer read or write.
    ZQBuffer buffer;
    // The list a gather write sends.
    ZQGatherBuffer gather;
    uint8_t isWrite;
    uint8_t readPosted;
    uint8_t writePosted;
    // The single buffer of a read or write, also a send's descriptor when
    // the gather list has no table.
    ZQWSABUF wsabuf;
    // Source of a datagram read.
    SockAddrStore peer;
    // The length a datagram receive fills in; set only for datagram reads.
    int* addressLength;
    ZQIOHandle* owner;
};

#endif
