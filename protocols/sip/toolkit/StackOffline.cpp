// The offline stack: requests fed as text, answers given to a sink, no
// network.
#include "protocols/sip/toolkit/SipStack_internal.h"

namespace siptk {

int Stack::constructOffline(const StackConfig& config, std::function<void(int, const std::string&)> sink)
{
    m_impl->config = config;
    m_impl->offline = true;
    m_impl->sink = std::move(sink);
    // Makes the constructing thread the stack thread, so runSync called on it runs the closure
    // directly instead of posting it.
    tl_stack = m_impl;
    return SIPTK_OK;
}

void Stack::setOfflineHeaderSink(std::function<void(int, const std::vector<std::string>&)> fn)
{
    m_impl->headerSink = std::move(fn);
}

int Stack::feed(const char* bytes, size_t length)
{
    if (!m_impl->offline)
        return SIPTK_ILLEGAL_ACTION;
    std::unique_ptr<Message> message = Message::decode(bytes, length);
    if (!message)
        return SIPTK_BAD_PARAM;
    // A decoded response is dropped, yet still reported as success.
    if (!message->isRequest())
        return SIPTK_OK;
    // INVITEs take this path too, bypassing onInvite; a transaction opened here is finished before
    // the call returns, answered or not.
    m_impl->handleRequest(message->m_impl->msg);
    return SIPTK_OK;
}

} // namespace siptk
