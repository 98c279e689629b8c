// Client transactions: requests sent outside a dialog and their final
// answers.
#include "protocols/sip/toolkit/SipStack_internal.h"

namespace siptk {

// Makes a client transaction within the configured limit: with maxTransactions at 2, a third one
// is refused and counted in outOfResources. Creation is confined to the stack thread, so no other
// creation can slip in between the check and the increment.
int Stack::createTransaction(void* appHandle, Transaction** out)
{
    Impl* d = m_impl;
    if (out == nullptr)
        return SIPTK_NULL_PTR;
    if (!isStackThread())
        return SIPTK_ILLEGAL_ACTION;
    if (d->transactions.load(std::memory_order_relaxed) >= static_cast<unsigned>(d->config.maxTransactions)) {
        d->outOfResources.fetch_add(1, std::memory_order_relaxed);
        return SIPTK_OUT_OF_RESOURCES;
    }
    Transaction::Impl* t = new Transaction::Impl(d, true);
    d->transactions.fetch_add(1, std::memory_order_relaxed);
    t->app = appHandle;
    *out = &t->face;
    return SIPTK_OK;
}

// libre calls this while it builds the request, once transport and source address are known; only
// then can Via and Contact name them. An error returned here keeps the request from being sent.
int Transaction::Impl::onSend(enum sip_transp tp, const sa* src, const sa*, mbuf* mb, void* arg)
{
    Impl* t = static_cast<Impl*>(arg);
    try {
        OutgoingRequest request;
        request.method = t->method;
        if (!t->ended && t->stack->events != nullptr) {
            ++t->inEvent;
            t->stack->events->messageToSend(t->face, t->app, request);
            --t->inEvent;
        }
        // The event's hosts are written into headers as they are, so separators are refused. An
        // empty host passes, and the Contact then falls back to the source address.
        if (hasLineBreak(request.viaHost) || hasLineBreak(request.contactHost) ||
            request.viaHost.find_first_of(" ;,") != std::string::npos ||
            request.contactHost.find_first_of(" ;,<>") != std::string::npos)
            return EINVAL;
        int err = rewriteVia(mb, request.viaHost);
        if (err != 0)
            return err;
        std::string host = !request.contactHost.empty() ? request.contactHost : hostText(*src);
        std::string user = t->contactUser.empty() ? std::string() : t->contactUser + "@";
        // User 100, host pbx and port 5060 over TCP give "<sip:100@pbx:5060;transport=tcp>";
        // without a user the '@' goes too.
        return mbuf_printf(mb, "Contact: <sip:%s%s:%u%s>\r\n", user.c_str(), host.c_str(), sa_port(src),
                           tp == SIP_TRANSP_TCP ? ";transport=tcp" : "");
    } catch (...) {
        return ENOMEM;
    }
}

// A provisional answer is only stored, and the transaction goes on waiting. Every final one, a 404
// as much as a 200, is raised and finished with the normal reason: the handler reads the code from
// the received message.
void Transaction::Impl::onResponse(int err, const sip_msg* msg, void* arg)
{
    Impl* t = static_cast<Impl*>(arg);
    try {
        if (err != 0 || msg == nullptr) {
            t->pending = false;
            t->finish(err == ETIMEDOUT ? TRANSC_REASON_TIME_OUT : TRANSC_REASON_NETWORK_ERROR);
            return;
        }
        // The reference keeps the message alive after libre drops its own on return.
        t->received.reset(new Message(new Message::Impl{static_cast<sip_msg*>(mem_ref(const_cast<sip_msg*>(msg)))}));
        if (msg->scode < 200)
            return;
        t->pending = false;
        t->raise(TRANSC_STATE_CLIENT_GEN_FINAL_RESPONSE_RCVD, TRANSC_REASON_NORMAL);
        t->finish(TRANSC_REASON_NORMAL);
    } catch (...) {
    }
}

// Writes the request's headers apart from Via and Contact, which follow in onSend. from and to
// must be whole header lines, name included, as nothing is put before them; the tag is appended to
// from.
int Transaction::make(const std::string& from, const std::string& to, const std::string& requestUri, uint32_t cseq,
                      const std::string& method, const std::vector<std::string>& headers)
{
    Impl* t = m_impl;
    if (!t->client || t->pending || t->ended)
        return SIPTK_ILLEGAL_ACTION;
    if (t->stack->stack == nullptr)
        return SIPTK_NOT_RUNNING;
    if (hasLineBreak(from) || hasLineBreak(to) || hasLineBreak(requestUri) || hasLineBreak(method) ||
        method.empty() || method.find_first_of(" \t") != std::string::npos)
        return SIPTK_BAD_PARAM;
    std::string extra;
    if (!joinHeaders(headers, extra))
        return SIPTK_BAD_PARAM;
    pl uriText;
    // The request URI is also the destination. The decoded parts point into its text, which must
    // stay unchanged until sip_request returns.
    pl_set_str(&uriText, requestUri.c_str());
    struct uri route;
    if (uri_decode(&route, &uriText) != 0)
        return SIPTK_BAD_PARAM;
    // Cut to 19 characters once, so that the request line and the CSeq carry the same method.
    t->method = method.substr(0, 19);
    // Takes the user for the Contact from the From line: in "From: <sip:100@pbx>" sipAt is 7 and
    // at is 14, so 3 characters from 11 on give "100". An '@' behind the '>' does not count.
    size_t sipAt = from.find("sip:");
    size_t at = sipAt == std::string::npos ? std::string::npos : from.find('@', sipAt);
    size_t close = sipAt == std::string::npos ? std::string::npos : from.find('>', sipAt);
    if (at != std::string::npos && (close == std::string::npos || at < close))
        t->contactUser = from.substr(sipAt + 4, at - sipAt - 4);

    // The sizes include the terminating null: 16 random characters for the tag, 24 for the
    // Call-ID.
    char tag[17], callId[25];
    rand_str(tag, sizeof tag);
    rand_str(callId, sizeof callId);
    mbuf* mb = mbuf_alloc(512);
    if (mb == nullptr)
        return SIPTK_OUT_OF_RESOURCES;
    int rc = mbuf_printf(mb,
                         "%s;tag=%s\r\n%s\r\nCall-ID: %s\r\nCSeq: %u %s\r\nMax-Forwards: 70\r\n"
                         "User-Agent: KVR\r\n%sContent-Length: 0\r\n\r\n",
                         from.c_str(), tag, to.c_str(), callId, cseq, t->method.c_str(), extra.c_str());
    mb->pos = 0;
    if (rc == 0)
        rc = sip_request(nullptr, t->stack->stack, true, t->method.c_str(), static_cast<int>(t->method.size()),
                         requestUri.c_str(), static_cast<int>(requestUri.size()), &route, mb, 0, &Impl::onSend,
                         &Impl::onResponse, t);
    mem_deref(mb);
    if (rc != 0)
        return SIPTK_ERROR;
    t->pending = true;
    return SIPTK_OK;
}

} // namespace siptk
