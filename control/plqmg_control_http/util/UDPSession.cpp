/*
 * Datagram sessions and transports pair an engine pointer with a connection id and pass work on.
 * Writes and graceful closes go from the session to the engine, while completions go from the
 * transport to its session. The transport gives its id to the session when built, but afterwards
 * each holds its own copy, and clearing one does not clear the other. The engine is held by plain
 * pointer and not deleted here, so it must outlive both.
 */
#include "control/plqmg_control_http/util/UDPSession.h"

#include "PLQMGUtils/ZQAssert.h"
#include "PLQMGUtils/ZQBuffer.h"
#include "control/plqmg_control_http/util/ZQAsyncIO.h"

UDPSession::UDPSession(ZQAsyncIO* engine) : m_engine(engine), m_id(0) {}

UDPSession::~UDPSession() = default;

uint32_t UDPSession::setId(uint32_t id)
{
    m_id = id;
    return id;
}

bool UDPSession::close()
{
    // Only asks the engine; m_id keeps its value until reset runs.
    return m_engine != nullptr && m_engine->close(int32_t(m_id), true);
}

bool UDPSession::disconnect()
{
    // Unlike close, this never reaches the engine: it only clears the session's id.
    return reset();
}

bool UDPSession::reset()
{
    m_id = 0;
    return true;
}

bool UDPSession::canGC()
{
    return true;
}

bool UDPSession::queueRead()
{
    return true;
}

void UDPSession::onReadComplete(const ZQBuffer&, uint32_t, const SockAddrStore&, int)
{
    DumpAssertMessage("control/plqmg_control_http/util/UDPSession.cpp", 73);
}

bool UDPSession::queueWrite()
{
    return true;
}

void UDPSession::onWriteComplete(uint32_t) {}

int UDPSession::write(ZQBuffer& buffer, bool flag)
{
    // Without an engine the result is 0, and the buffer is left untouched.
    return m_engine == nullptr ? 0 : m_engine->write(int32_t(m_id), buffer, flag ? 1 : 0);
}

bool UDPSession::writeToAsync(const ZQGatherBuffer& gather, const SockAddrStore* to)
{
    return m_engine != nullptr && m_engine->writeToAsync(int32_t(m_id), gather, to);
}

bool UDPSession::writeToAsync(const ZQBuffer& buffer, const SockAddrStore* to)
{
    return m_engine != nullptr && m_engine->writeToAsync(int32_t(m_id), buffer, to);
}

UDPTransport::UDPTransport(unsigned long id, ZQAsyncIO* engine, const UDPSessionPtr& session)
    : m_engine(engine), m_id(id), m_session(session)
{
    // A session may be absent; the forwarding methods below test for it too.
    if (m_session)
        m_session->setId(uint32_t(id));
}

UDPTransport::UDPTransport(const UDPTransport& other)
    : ZQObject(other), m_engine(other.m_engine), m_id(other.m_id), m_session(other.m_session)
{
}

UDPTransport& UDPTransport::operator=(const UDPTransport& other)
{
    // Both transports end up sharing one session. Its id is not set again here, unlike in the main
    // constructor.
    m_engine = other.m_engine;
    m_id = other.m_id;
    m_session = other.m_session;
    return *this;
}

UDPTransport::~UDPTransport() = default;

bool UDPTransport::disconnect()
{
    // Uses the transport's own id, so it has to run before close() sets that to 0.
    return m_engine != nullptr && m_engine->close(int32_t(m_id), true);
}

bool UDPTransport::onDisconnect()
{
    // The session goes first and its result is kept, since close() runs whatever the session
    // answered. Without a session the result is false, yet the id is still cleared.
    bool result = m_session ? m_session->disconnect() : false;
    close();
    return result;
}

bool UDPTransport::close()
{
    m_id = 0;
    return true;
}

bool UDPTransport::queueRead()
{
    // No session means false, so a caller cannot take it for a queued read.
    return m_session && m_session->queueRead();
}

void UDPTransport::onReadComplete(const ZQBuffer& buffer, unsigned long bytes, const SockAddrStore& from,
                                  int fromLength)
{
    if (m_session)
        m_session->onReadComplete(buffer, uint32_t(bytes), from, fromLength);
}

bool UDPTransport::queueWrite()
{
    return m_session && m_session->queueWrite();
}

void UDPTransport::onWriteComplete(unsigned long bytes)
{
    if (m_session)
        m_session->onWriteComplete(uint32_t(bytes));
}

bool UDPTransport::canGC()
{
    return m_session && m_session->canGC();
}
