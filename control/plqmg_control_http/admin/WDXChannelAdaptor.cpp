/*
 * Gives each connection a channel whose transport can be exchanged, and forwards the engine's
 * calls to whichever transport the channel holds at that moment. A channel starts with a
 * ZQNullTransport, and setTransport redirects the calls that follow. Each forward copies the
 * transport pointer under the channel's lock and calls the transport after releasing it.
 */
#include "control/plqmg_control_http/admin/WDXChannelAdaptor.h"

#include "control/plqmg_control_http/util/ZQNullTransport.h"

ZQChannel::ZQChannel(int32_t id, ZQAsyncIO* engine, bool flag)
    : m_id(id), m_flag(flag), m_transport(new ZQNullTransport(id, engine))
{
}

ZQChannel::~ZQChannel() = default;

ZQTransportPtr ZQChannel::getTransport() const
{
    ZQMutexLock lock(m_lock);
    return m_transport;
}

void ZQChannel::setTransport(const ZQTransportPtr& transport)
{
    ZQMutexLock lock(m_lock);
    m_transport = transport;
}

ZQTransportPtr WDXChannelAdaptor::transportOf(const ZQObjectPtr& channel)
{
    // The cast is unchecked: the object must be non-null and a ZQChannel, as createChannel makes
    // them.
    return static_cast<ZQChannel*>(channel.Ptr())->getTransport();
}

ZQObjectPtr WDXChannelAdaptor::createChannel(int32_t id, ZQObjectPtr*, bool flag, int)
{
    return ZQObjectPtr(new ZQChannel(id, this, flag));
}

bool WDXChannelAdaptor::onConnect(const ZQObjectPtr&)
{
    return true;
}

void WDXChannelAdaptor::disconnect(const ZQObjectPtr& channel)
{
    transportOf(channel)->disconnect();
}

bool WDXChannelAdaptor::queueRead(const ZQObjectPtr& channel)
{
    return transportOf(channel)->queueRead();
}

bool WDXChannelAdaptor::queueWrite(const ZQObjectPtr& channel)
{
    return transportOf(channel)->queueWrite();
}

void WDXChannelAdaptor::onWriteComplete(const ZQObjectPtr& channel, uint32_t bytes)
{
    transportOf(channel)->onWriteComplete(bytes);
}

bool WDXChannelAdaptor::canGC(const ZQObjectPtr& channel)
{
    return transportOf(channel)->canGC();
}

ZQConfigNodePtr adminConfigChild(ZQConfigNodePtr node, std::initializer_list<const char16_t*> path)
{
    for (const char16_t* step : path) {
        node = ZQConfigNode::SafeFindNode(node, ZQString(step));
        // Stops at the first missing step, so the caller gets null and not the last node found.
        if (!node)
            break;
    }
    return node;
}

ZQString adminConfigText(const ZQConfigNodePtr& node, const char16_t* name)
{
    ZQString text;
    ZQConfigNode::GetNodeDataStr(ZQConfigNode::SafeFindNode(node, ZQString(name)), text);
    text.trim();
    return text;
}

int adminConfigInt(const ZQConfigNodePtr& node, const char16_t* name, int missing)
{
    const ZQString text = adminConfigText(node, name);
    // The fallback covers missing and blank text only; other text goes through atoi, whatever it
    // holds.
    return text.isEmpty() ? missing : text.atoi();
}
