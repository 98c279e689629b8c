// The session transports of the administration connections.
#include "control/plqmg_control_http/util/WDXClientTransport.h"

#include "PLQMGUtils/ZQAssert.h"
#include "PLQMGUtils/ZQThreadOnlyMutex.h"
#include "control/plqmg_control_http/util/ZQAsyncIO.h"

// The client comes from the virtual client(), so this one test serves both transports. The lock
// belongs to the client and is released on return, so the answer is a snapshot that may already
// have changed when the caller acts on it.
bool WDXSessionTransport::isConnected()
{
    IWDXAdminClient* c = client();
    if (c == nullptr)
        return false;
    ZQMutexLock guard(c->getLock());
    return c->getState() == IWDXAdminClient::STATE_CONNECTED;
}

bool WDXSessionTransport::close()
{
    IWDXAdminClient* c = client();
    // The tests run left to right, so a missing client or engine gives false before anything is
    // dereferenced.
    return c != nullptr && c->getEngine() != nullptr && c->getEngine()->close(c->getConnectionId(), true);
}

bool WDXSessionTransport::queueRead()
{
    IWDXAdminClient* c = client();
    return c != nullptr && c->queueNextRead();
}

bool WDXSessionTransport::queueWrite()
{
    // The base contract requires all the write overloads, so each reports the call and, where it
    // has a result, returns false.
    DumpAssertMessage(__FILE__, __LINE__);
    return false;
}

void WDXSessionTransport::onWriteComplete(uint32_t)
{
    DumpAssertMessage(__FILE__, __LINE__);
}

bool WDXSessionTransport::queueWrite(ZQGatherBuffer&)
{
    DumpAssertMessage(__FILE__, __LINE__);
    return false;
}

bool WDXSessionTransport::queueWrite(const ZQBuffer&)
{
    DumpAssertMessage(__FILE__, __LINE__);
    return false;
}

WDXClientTransport::WDXClientTransport(IWDXSessionMaker* adaptor) : m_adaptor(adaptor)
{
    // A null adaptor is reported and leaves m_session empty. The object stays usable: client()
    // then gives null, and the calls below do nothing or return false.
    if (adaptor == nullptr)
        DumpAssertMessage(__FILE__, __LINE__);
    else
        m_session = WDXClientSessionPtr(adaptor->newClientSession());
}

WDXClientTransport::~WDXClientTransport() = default;

void WDXClientTransport::onConnect(int32_t id)
{
    if (m_session)
        m_session->attachClient(id);
}

bool WDXClientTransport::disconnect()
{
    // The session's answer is saved first because onDisconnect runs in every case, even with no
    // session, and its own result is dropped.
    bool result = m_session && m_session->detach();
    onDisconnect();
    return result;
}

void WDXClientTransport::onReadComplete(const ZQBuffer& buffer, uint32_t bytes)
{
    if (m_session)
        m_session->onData(buffer, bytes);
}

WDXServerTransport::WDXServerTransport(IWDXSessionMaker* adaptor) : m_adaptor(adaptor)
{
    // Same rule as the client transport, but the adaptor is asked for a server session.
    if (adaptor == nullptr)
        DumpAssertMessage(__FILE__, __LINE__);
    else
        m_session = WDXServerSessionPtr(adaptor->newServerSession());
}

WDXServerTransport::~WDXServerTransport() = default;

void WDXServerTransport::onConnect(int32_t id)
{
    if (m_session)
        m_session->onConnect(id);
}

bool WDXServerTransport::disconnect()
{
    // onClose is the server session's counterpart of detach; it runs before onDisconnect, and its
    // result is what the caller gets.
    bool result = m_session && m_session->onClose();
    onDisconnect();
    return result;
}

void WDXServerTransport::onReadComplete(const ZQBuffer& buffer, uint32_t bytes)
{
    // Data arriving without a session is dropped silently.
    if (m_session)
        m_session->onData(buffer, bytes);
}
