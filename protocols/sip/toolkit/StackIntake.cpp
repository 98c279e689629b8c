// Requests the stack receives outside a dialog and new INVITEs: the message
// checks, the resource limits, then a server transaction or an incoming
// call leg.
#include "protocols/sip/toolkit/SipStack_internal.h"

namespace siptk {

// Unanswered server transactions end after this long (64 x T1).
const uint64_t kServerAnswerTimeoutMs = 32000;

bool Stack::Impl::onRequest(const sip_msg* msg, void* arg)
{
    try {
        static_cast<Impl*>(arg)->handleRequest(msg);
    } catch (...) {
    }
    return true;
}

bool Stack::Impl::onCheckRequest(const sip_msg* msg, void* arg)
{
    try {
        // ACK is never answered; what is too large goes on to be dropped.
        if (pl_strcmp(&msg->met, "ACK") == 0 || (msg->mb != nullptr && msg->mb->end > kMaxMessageSize))
            return false;
        return static_cast<Impl*>(arg)->refuseMalformed(msg);
    } catch (...) {
        return false;
    }
}

void Stack::Impl::handleRequest(const sip_msg* msg)
{
    if (msg->mb != nullptr && msg->mb->end > kMaxMessageSize)
        return;
    learnSocket(msg);
    // ACK is never answered; one that matches no transaction is dropped.
    if (pl_strcmp(&msg->met, "ACK") == 0)
        return;
    if (refuseMalformed(msg))
        return;
    if (transactions.load(std::memory_order_relaxed) >= static_cast<unsigned>(config.maxTransactions)) {
        refuse(msg, 503);
        return;
    }
    if (pl_strcmp(&msg->met, "INVITE") == 0 &&
        callLegs.load(std::memory_order_relaxed) >= static_cast<unsigned>(config.maxCallLegs)) {
        refuse(msg, 503);
        return;
    }
    void* connection = offline ? nullptr : sip_msg_tcpconn(msg);
    if (connection != nullptr && connections.find(connection) == connections.end() &&
        connections.size() >= static_cast<size_t>(config.maxConnections)) {
        refuse(msg, 503);
        return;
    }

    Transaction::Impl* t = new Transaction::Impl(this, false);
    transactions.fetch_add(1, std::memory_order_relaxed);
    t->request = static_cast<sip_msg*>(mem_ref(const_cast<sip_msg*>(msg)));
    t->received.reset(new Message(new Message::Impl{static_cast<sip_msg*>(mem_ref(const_cast<sip_msg*>(msg)))}));
    t->method = plText(msg->met).substr(0, 19);
    if (connection != nullptr) {
        t->connection = connection;
        ++connections[connection];
        connectionCount.store(static_cast<unsigned>(connections.size()), std::memory_order_relaxed);
    }
    t->dispatching = true;
    t->raise(TRANSC_STATE_SERVER_GEN_REQUEST_RCVD, TRANSC_REASON_NORMAL);
    t->dispatching = false;
    if (offline) {
        t->finish(t->answered ? TRANSC_REASON_NORMAL : TRANSC_REASON_UNDEFINED);
        return;
    }
    if (t->ended) {
        t->release();
        return;
    }
    // Answered: end on the next turn of the loop; otherwise wait for the
    // answer a while.
    if (t->answered)
        t->endSoon();
    else
        tmr_start(&t->timer, kServerAnswerTimeoutMs, &Transaction::Impl::onServerEnd, t);
}

void Stack::Impl::onInvite(const sip_msg* msg, void* arg)
{
    Impl* d = static_cast<Impl*>(arg);
    try {
        if (msg->mb != nullptr && msg->mb->end > kMaxMessageSize)
            return;
        if (d->refuseMalformed(msg))
            return;
        if (d->callEvents == nullptr) {
            (void)sip_reply(d->stack, msg, 501, reasonPhrase(501));
            return;
        }
        // A datagram that ends before the body its Content-Length announces
        // is a broken request (RFC 3261 18.3).
        if (pl_isset(&msg->clen) && msg->mb != nullptr && pl_u32(&msg->clen) > mbuf_get_left(msg->mb)) {
            (void)sip_reply(d->stack, msg, 400, reasonPhrase(400));
            return;
        }
        if (d->callLegs.load(std::memory_order_relaxed) >= static_cast<unsigned>(d->config.maxCallLegs)) {
            d->refuse(msg, 503);
            return;
        }
        if (d->shedInvite(msg))
            return;
        d->callLegs.fetch_add(1, std::memory_order_relaxed);
        CallLeg::Impl* c = new CallLeg::Impl(d, CALL_LEG_DIRECTION_INCOMING);
        c->counted = true;
        c->invite = static_cast<sip_msg*>(mem_ref(const_cast<sip_msg*>(msg)));
        c->setReceived(msg);
        c->raise(CALL_LEG_STATE_OFFERING, CALL_LEG_REASON_UNDEFINED);
        // Not kept: answered (or dropped) without a dialog.
        if (!c->kept)
            c->finish();
    } catch (...) {
    }
}

} // namespace siptk
