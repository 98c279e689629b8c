// ZQHRXBatch: the body of one batched HTTP request that carries many small
// messages to one server. It holds a leading message, shared by every
// request folded into it, and the requests' own payloads (parts) with the
// transaction id of each. The body is 0x00 0x01, the leading message's
// bytes, the number of parts in two bytes (high byte first), and the parts'
// bytes one after another.
//
// The count field holds at most 65535: a merge that would pass it is
// refused, so a count never wraps.
//
// Threads: a batch is changed by one thread at a time (its session's lock).
#ifndef KVR_CONTROL_HTTP_COMMON_ZQHRXBATCH_H
#define KVR_CONTROL_HTTP_COMMON_ZQHRXBATCH_H

#include <cstdint>
#include <vector>

#include "PLQMGUtils/ZQBuffer.h"
#include "control/plqmg_control_http/util/zqmessage.h"

class ZQHRXBatch {
public:
    static constexpr size_t MAX_PARTS = 65535;

    explicit ZQHRXBatch(int transactionId) : m_transactionId(transactionId) {}

    int getTransactionId() const { return m_transactionId; }
    // Appends bytes to the leading message; false when it cannot grow.
    bool appendMessage(const void* data, uint32_t length);
    // The batch's own payload: a new first part under its own transaction
    // id, or more bytes for that part once it exists.
    bool addPart(const void* data, uint32_t length);
    // Takes over every part of other (with other's transaction id for each)
    // when both leading messages hold the same bytes and the count stays
    // within MAX_PARTS; false, nothing changed, otherwise.
    bool merge(const ZQHRXBatch& other);

    size_t partCount() const { return m_parts.size(); }
    const std::vector<int>& getTransactionIds() const { return m_ids; }
    uint32_t leadingLength() const;
    uint64_t bodyLength() const;
    // The body in a new block.
    ZQBuffer getBody() const;

    // For tests: the ids without their parts' bytes.
    void addIdsForTest(size_t n, int id) { m_ids.insert(m_ids.end(), n, id); m_parts.resize(m_ids.size()); }

private:
    int m_transactionId;
    plq::ZQMessagePtr m_leading;
    std::vector<plq::ZQMessagePtr> m_parts;
    std::vector<int> m_ids;
};

#endif
