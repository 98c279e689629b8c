// Server transactions (a received request and its one final answer) and
// the operations common to both kinds of transaction.
#include "protocols/sip/toolkit/SipStack_internal.h"

namespace siptk {

std::string Transaction::method() const { return m_impl->method; }
bool Transaction::isClient() const { return m_impl->client; }
const Message* Transaction::receivedMessage() const { return m_impl->received.get(); }
void* Transaction::appHandle() const { return m_impl->app; }
void Transaction::setAppHandle(void* handle) { m_impl->app = handle; }

int Transaction::respond(int code, const char* reason, const std::vector<std::string>& headers)
{
    Impl* t = m_impl;
    if (t->client || t->answered || t->ended || t->request == nullptr)
        return SIPTK_ILLEGAL_ACTION;
    if (code < 100 || code > 699)
        return SIPTK_BAD_PARAM;
    std::string extra;
    if (!joinHeaders(headers, extra))
        return SIPTK_BAD_PARAM;
    const char* phrase = reason != nullptr ? reason : reasonPhrase(code);
    if (t->stack->offline) {
        if (code >= 200)
            t->answered = true;
        if (t->stack->headerSink)
            t->stack->headerSink(code, headers);
        if (t->stack->sink)
            t->stack->sink(code, phrase);
        return SIPTK_OK;
    }
    int err = sip_treplyf(nullptr, nullptr, t->stack->stack, t->request, false, static_cast<uint16_t>(code), phrase,
                          "%sContent-Length: 0\r\n\r\n", extra.c_str());
    if (err != 0)
        return SIPTK_ERROR;
    if (code >= 200) {
        t->answered = true;
        if (!t->dispatching)
            t->endSoon();
    }
    return SIPTK_OK;
}

int Transaction::terminate()
{
    Impl* t = m_impl;
    if (t->ended)
        return SIPTK_OK;
    t->ended = true;
    if (t->client) {
        // libre still calls back into it; it is freed when the request ends.
        if (!t->pending && t->inEvent == 0)
            t->release();
        return SIPTK_OK;
    }
    if (!t->dispatching && t->inEvent == 0)
        t->endSoon();
    return SIPTK_OK;
}

std::string Transaction::currentDestAddress() const
{
    const Impl* t = m_impl;
    if (!t->client && t->request != nullptr)
        return hostText(t->request->src);
    if (t->received)
        return hostText(t->received->m_impl->msg->src);
    return std::string();
}

int Transaction::currentLocalAddress(std::string& out) const
{
    const Impl* t = m_impl;
    const sip_msg* msg = !t->client ? t->request : (t->received ? t->received->m_impl->msg : nullptr);
    if (msg == nullptr)
        return SIPTK_NOT_RUNNING;
    std::string text = hostText(msg->dst);
    if (text.empty())
        return SIPTK_ERROR;
    out = text;
    return SIPTK_OK;
}

} // namespace siptk
