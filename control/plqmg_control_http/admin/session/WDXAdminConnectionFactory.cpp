/*
 * Builds the transports and sessions the administration server asks for and hands HTTP requests to
 * a request handler. Sessions come from m_services and deferred calls run on m_pool. The server
 * pointer may be null, and it supplies the configuration, the login door and the adaptor.
 */
#include "control/plqmg_control_http/admin/session/WDXAdminConnectionFactory.h"

#include "control/plqmg_control_http/admin/WDXAdminServer.h"

WDXAdminConnectionFactory::WDXAdminConnectionFactory(WDXAdminServer* server)
    : m_server(server), m_services(server), m_pool(1, 4, -1, 0, false, false)
{
}

WDXAdminConnectionFactory::~WDXAdminConnectionFactory()
{
    m_pool.destroy(true, 5000);
}

ZQTransportPtr WDXAdminConnectionFactory::newHttpTransport(WDXAdminAdaptor* adaptor)
{
    // Without a server or its root there is no configuration to read, so the caller gets a null
    // transport.
    if (m_server == nullptr || m_server->getRoot() == nullptr)
        return ZQTransportPtr();
    // The transport reads its settings below the configuration's "Server".
    return ZQTransportPtr(new WDXHttpAdminTransport(
        adaptor, this, ZQConfigNode::SafeFindNode(m_server->getRoot()->configRoot(), ZQString(u"Server"))));
}

IWDXClientSession* WDXAdminConnectionFactory::newClientSession(WDXAdminAdaptor* adaptor)
{
    return m_services.newClientSession(adaptor);
}

IWDXHttpAdminSessionPtr WDXAdminConnectionFactory::newHttpSession(WDXAdminAdaptor*, const ZQAdminInfoPtr& admin)
{
    return m_services.newHttpSession(admin);
}

int WDXAdminConnectionFactory::queueAPC(ApcFunction fn, const ZQObjectPtr& object, unsigned word, int)
{
    struct Item : ZQThreadPoolHandler {
        ApcFunction fn = nullptr;
        ZQObjectPtr object;
        unsigned word = 0;
        void run() override { fn(object, word); }
    };
    // The item keeps a reference to the object for the later call. It passes to the pool once
    // addWork accepts it, while a refused item is deleted here. Both results are negative, -2 for
    // queued and -1 for refused, so a caller must compare the value, not the sign.
    auto* item = new Item;
    item->fn = fn;
    item->object = object;
    item->word = word;
    if (m_pool.addWork(item))
        return -2;
    delete item;
    return -1;
}

void WDXAdminConnectionFactory::handleRequest(WDXHttpAdminTransport& transport, const ZQAdminReqRespPtr& pair)
{
    WDXAdminAdaptor* adaptor = m_server != nullptr ? m_server->getAdaptor() : nullptr;
    WDXHttpAdminRequestHandler handler(m_server != nullptr ? m_server->getLogin() : nullptr, adaptor);
    handler.handle(transport, pair);
}
