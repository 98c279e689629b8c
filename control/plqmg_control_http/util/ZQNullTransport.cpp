// The placeholder transport of a new administration connection.
#include "control/plqmg_control_http/util/ZQNullTransport.h"

#include "PLQMGUtils/ZQAssert.h"
#include "control/plqmg_control_http/util/ZQAsyncIO.h"

ZQNullTransport::ZQNullTransport(int32_t id, ZQAsyncIO* engine) : m_id(id), m_engine(engine) {}

ZQNullTransport::~ZQNullTransport()
{
    m_id.store(0);
    m_engine = nullptr;
    m_buffer.reset();
}

void ZQNullTransport::onConnect(int32_t) {}

bool ZQNullTransport::disconnect()
{
    return onDisconnect();
}

bool ZQNullTransport::onDisconnect()
{
    m_id.store(0);
    return true;
}

bool ZQNullTransport::queueRead()
{
    return m_engine != nullptr && m_engine->readAsync(m_id.load());
}

void ZQNullTransport::onReadComplete(const ZQBuffer&, uint32_t)
{
    DumpAssertMessage(__FILE__, __LINE__);
}

bool ZQNullTransport::queueWrite()
{
    DumpAssertMessage(__FILE__, __LINE__);
    return false;
}

void ZQNullTransport::onWriteComplete(uint32_t) {}

bool ZQNullTransport::queueWrite(ZQGatherBuffer& gather)
{
    return m_engine != nullptr && m_engine->writeAsync(m_id.load(), gather);
}

bool ZQNullTransport::queueWrite(const ZQBuffer& buffer)
{
    return m_engine != nullptr && m_engine->writeAsync(m_id.load(), buffer);
}

bool ZQNullTransport::flag18(void*)
{
    return false;
}
