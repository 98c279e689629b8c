// The tests' own administration session: what the administration client
// does with one RTMP connection, over KVRCore's input stream and the
// control module's writer. It routes the input stream's events to the
// writer, answers pings, installs the input cipher on event 12, closes on
// an event 14 that asks for it, queues replies on one output chunk stream
// of weight 2 and collects the writer's output.
//
// A bad-input line names the byte count and the reader's state, never the
// bytes (they carry a connect with its credentials).
#ifndef KVR_TESTS_CONTROL_HTTP_UTIL_CHUNK_TEST_SESSION_H
#define KVR_TESTS_CONTROL_HTTP_UTIL_CHUNK_TEST_SESSION_H

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "PLQMGUtils/ZQInputStream.h"
#include "PLQMGUtils/ZQMessage.h"
#include "control/plqmg_control_http/util/zqchunkstream.h"

namespace chunkout {

class TestSession {
public:
    // Called with each complete message; may queue replies.
    std::function<void(TestSession&, ZQMessage&)> onMessage;
    std::vector<std::string> log;
    std::vector<int> versions;
    bool sawHandshakeFailure = false;
    bool mustClose = false;
    bool inputKeyInstalled = false;

    explicit TestSession(uint8_t modeBits) : m_writer(modeBits)
    {
        ZQChunkInputStream& chunks = m_input.getChunkInputStream();
        chunks.setEncryptedVariant((modeBits & (ZQChunkOutputStream::MODE_SCHEME1 | ZQChunkOutputStream::MODE_SCHEME2)) !=
                                   0);
        chunks.setEventHandler(&TestSession::event, this);
        m_writer.setEventFunction(&TestSession::event, this);
        m_writer.setSendFunction(&TestSession::send, this);
        m_replies = new ZQChunkStreamRecord(&TestSession::source, this);
        m_writer.addStream(m_replies, 2, nullptr);
    }
    ~TestSession()
    {
        {
            ZQMutexLock guard(m_writer.lock());
            m_writer.closeStream(m_replies);
        }
        pump();
    }
    TestSession(const TestSession&) = delete;
    TestSession& operator=(const TestSession&) = delete;

    // Consumes received bytes; false when the connection must close.
    bool onData(const uint8_t* data, size_t n)
    {
        if (n == 0)
            return !mustClose;
        ZQMemoryPtr block(new ZQMemory(static_cast<uint32_t>(n), nullptr));
        std::memcpy(block->getData(), data, n);
        ZQBuffer buffer;
        buffer.set(block, 0, static_cast<uint32_t>(n));
        m_input.setBuffer(buffer);
        bool more = true;
        bool error = false;
        while (more && !mustClose) {
            if (!m_input.getMessage(more, error))
                break;
            ZQMessagePtr m = m_input.detachMessage();
            if (m && m->getAborted() == 0 && onMessage)
                onMessage(*this, *m.Ptr());
        }
        if (error) {
            ZQChunkInputStream& chunks = m_input.getChunkInputStream();
            char line[160];
            std::snprintf(line, sizeof line, "bad input: %zu bytes, version %d, %u received, %u chunk streams", n,
                          int(chunks.getVersion()), chunks.getReceived(), chunks.chunkStreamCount());
            if (!sawHandshakeFailure)
                log.push_back(line);
            mustClose = true;
        }
        m_input.getChunkInputStream().sendAcknowledgement(1);
        pump();
        return !mustClose;
    }

    // Queues a reply on the session's output chunk stream.
    void reply(plq::ZQMessagePtr message)
    {
        ZQMutexLock guard(m_writer.lock());
        m_queue.push_back(message);
    }

    std::vector<uint8_t> takeOutput()
    {
        std::vector<uint8_t> out;
        out.swap(m_out);
        return out;
    }
    ZQChunkOutputStream& writer() { return m_writer; }
    ZQInputStream& input() { return m_input; }

    // Writes what the writer has.
    void pump()
    {
        bool wrote = true;
        while (wrote) {
            wrote = false;
            m_writer.writeChunks(wrote);
        }
    }

private:
    static int event(void* context, int event, intptr_t arg1, intptr_t arg2)
    {
        TestSession* self = static_cast<TestSession*>(context);
        self->handle(event, arg1, arg2);
        return 0;
    }

    void handle(int event, intptr_t arg1, intptr_t arg2)
    {
        switch (event) {
        case 5: {
            const ZQMessage* m = reinterpret_cast<const ZQMessage*>(arg1);
            const uint8_t* p = m->getData();
            if (m->getLength() >= 6 && p[0] == 0 && p[1] == 6) {
                uint8_t answer[6] = {0, 7, p[2], p[3], p[4], p[5]};
                m_writer.sendUserControl(answer);
            }
            return;
        }
        case 6:
            versions.push_back(static_cast<int>(arg1));
            m_writer.onStreamEvent(event, arg1, arg2);
            return;
        case 12:
            m_writer.decryptInput(reinterpret_cast<const uint8_t*>(arg1));
            m_input.getChunkInputStream().setInputCipher(m_writer.inputCipher());
            inputKeyInstalled = true;
            return;
        case 14:
            sawHandshakeFailure = true;
            if (arg1 != 0)
                mustClose = true;
            return;
        default:
            m_writer.onStreamEvent(event, arg1, arg2);
            return;
        }
    }

    static uint32_t send(void* context, const uint8_t* bytes, uint32_t length, ZQObject*, uint32_t)
    {
        TestSession* self = static_cast<TestSession*>(context);
        self->m_out.insert(self->m_out.end(), bytes, bytes + length);
        return length;
    }

    static bool source(plq::ZQMessagePtr& out, void* context, void*, uint32_t* streamId, uint32_t* timestamp)
    {
        TestSession* self = static_cast<TestSession*>(context);
        if (self->m_queue.empty())
            return false;
        out = self->m_queue.front();
        self->m_queue.pop_front();
        *streamId = out->getStreamId();
        *timestamp = out->getTimestamp();
        return true;
    }

    ZQInputStream m_input;
    ZQChunkOutputStream m_writer;
    ZQChunkStreamRecord* m_replies;
    std::deque<plq::ZQMessagePtr> m_queue;
    std::vector<uint8_t> m_out;
};

} // namespace chunkout

#endif
