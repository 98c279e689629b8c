// Call dialogs on libre's sessions: incoming legs answered, outgoing legs
// made, re-INVITE, INFO, and the end of a call.
#include "protocols/sip/toolkit/SipStack_internal.h"

namespace siptk {

namespace {

// A 503 refusal tells the caller when to try again (the gateway is full).
const char kRetryLater[] = "Retry-After: 1\r\nContent-Length: 0\r\n\r\n";

// Copies a body into a new libre buffer that the caller owns and gives back with mem_deref. Null
// stands for an empty body as well as for a failed allocation or write, so a caller that must tell
// them apart checks for an empty body first, as make does.
mbuf* bodyBuffer(const std::string& body)
{
    if (body.empty())
        return nullptr;
    mbuf* mb = mbuf_alloc(body.size());
    if (mb == nullptr)
        return nullptr;
    if (mbuf_write_mem(mb, reinterpret_cast<const uint8_t*>(body.data()), body.size()) != 0) {
        mem_deref(mb);
        return nullptr;
    }
    // Writing left the position at the end of the data, and libre reads from the position on:
    // without the rewind the body would look empty.
    mb->pos = 0;
    return mb;
}

// info passes this as its response handler: what the peer answers to an INFO is dropped.
void noResponse(int, const sip_msg*, void*) {}

} // namespace

// Called by libre for a new offer inside the session. An answer goes back only when the event
// returns 0 and fills in a text; the event's own refusal code is not handed on, libre just gets
// EPROTO.
int CallLeg::Impl::onOffer(mbuf** descp, const sip_msg* msg, void* arg)
{
    Impl* c = of(arg);
    c->setReceived(msg);
    if (c->ended || c->stack->callEvents == nullptr || c->received == nullptr)
        return EPROTO;
    std::string answer;
    int code = 488;
    try {
        code = c->stack->callEvents->callLegReInvite(c->face, c->app, *c->received, answer);
    } catch (...) {
        // The exception must not unwind through libre's C frames. Any code but 0 ends in EPROTO
        // below, so this 500 and the initial 488 have the same effect.
        code = 500;
    }
    if (code != 0 || answer.empty())
        return EPROTO;
    *descp = bodyBuffer(answer);
    // The text is known not to be empty here, so a null buffer can only mean that memory ran out.
    return *descp != nullptr ? 0 : ENOMEM;
}

// Lets the event judge the peer's answer. An event that returns false or throws leaves usable
// false, and libre is told EPROTO.
int CallLeg::Impl::onAnswer(const sip_msg* msg, void* arg)
{
    Impl* c = of(arg);
    c->setReceived(msg);
    if (c->ended || c->stack->callEvents == nullptr || c->received == nullptr)
        return EPROTO;
    bool usable = false;
    try {
        usable = c->stack->callEvents->callLegAnswer(c->face, c->app, *c->received);
    } catch (...) {
    }
    return usable ? 0 : EPROTO;
}

// Only make registers this handler, so provisional answers are reported for outgoing legs alone.
void CallLeg::Impl::onProgress(const sip_msg* msg, void* arg)
{
    Impl* c = of(arg);
    c->setReceived(msg);
    if (c->ended || c->stack->callEvents == nullptr || c->received == nullptr)
        return;
    try {
        c->stack->callEvents->callLegProvisional(c->face, c->app, *c->received);
    } catch (...) {
    }
}

// Reached on the ACK for an incoming leg and on the acceptance for an outgoing one. The flag is
// set even when the leg has ended, as onClose, cancel and info decide by it.
void CallLeg::Impl::onEstablished(const sip_msg* msg, void* arg)
{
    Impl* c = of(arg);
    c->setReceived(msg);
    c->established = true;
    // Otherwise the timer that make started would still run out on a connected call.
    tmr_cancel(&c->proceeding);
    if (c->ended)
        return;
    c->raise(CALL_LEG_STATE_CONNECTED, c->direction == CALL_LEG_DIRECTION_OUTGOING ? CALL_LEG_REASON_REMOTE_ACCEPTED
                                                                                   : CALL_LEG_REASON_REMOTE_ACK);
}

void CallLeg::Impl::onInfo(sip* stack, const sip_msg* msg, void* arg)
{
    // The 200 goes out before any check, so the peer gets its answer even when the leg has ended,
    // no events are set or the event throws. Unlike the other handlers, this one leaves the leg's
    // received message as it was and shows the event a view with its own reference.
    Impl* c = of(arg);
    (void)sip_reply(stack, msg, 200, "OK");
    if (c->ended || c->stack->callEvents == nullptr)
        return;
    try {
        Message view(new Message::Impl{static_cast<sip_msg*>(mem_ref(const_cast<sip_msg*>(msg)))});
        c->stack->callEvents->callLegInfo(c->face, c->app, view);
    } catch (...) {
    }
}

// Turns libre's end of the session into one reason and reports it. With a message the message
// decides: a request means the peer hung up, a 503 has its own reason, a 486 counts as
// REMOTE_REJECTED. Without one the error code decides, and a code not listed stays NETWORK_ERROR.
void CallLeg::Impl::onClose(int err, const sip_msg* msg, void* arg)
{
    Impl* c = of(arg);
    int reason = CALL_LEG_REASON_NETWORK_ERROR;
    if (msg != nullptr) {
        c->setReceived(msg);
        if (msg->req)
            reason = CALL_LEG_REASON_REMOTE_DISCONNECTED;
        else if (msg->scode == 503)
            reason = CALL_LEG_REASON_503_RECEIVED;
        else if (msg->scode >= 300)
            reason = CALL_LEG_REASON_REMOTE_REJECTED;
        else
            reason = CALL_LEG_REASON_LOCAL_FAILURE;
    } else {
        // Nothing received decides the cause: the reason does.
        c->received.reset();
        // ECONNRESET stands for BYE and CANCEL alike; the established flag tells which of the two
        // it was.
        if (err == ETIMEDOUT)
            reason = CALL_LEG_REASON_LOCAL_TIME_OUT;
        else if (err == ECONNRESET && c->established)
            reason = CALL_LEG_REASON_REMOTE_DISCONNECTED; // BYE
        else if (err == ECONNRESET)
            reason = CALL_LEG_REASON_REMOTE_CANCELED;
        else if (err == ENOMEM)
            reason = CALL_LEG_REASON_OUT_OF_RESOURCES;
    }
    // The received message is brought up to date even for a leg that has already ended, but its
    // end is not reported a second time.
    if (c->ended)
        return;
    // libre is still inside the session: let go of it on the next turn.
    c->ended = true;
    // With ended already set, a handler that calls disconnect from inside these events gets
    // SIPTK_OK and changes nothing, and cancel and info are refused.
    c->raise(CALL_LEG_STATE_DISCONNECTED, reason);
    c->raise(CALL_LEG_STATE_TERMINATED, reason);
    // A call that closes before it was established still has make's timer running.
    tmr_cancel(&c->proceeding);
    c->pendingReason = reason;
    c->queueEnd(true);
}

// Answers an authentication challenge with the credentials the event gives for the realm. libre
// gets copies made by str_dup; EAUTH tells it that there are none, which is also the result when
// the event throws.
int CallLeg::Impl::onAuth(char** user, char** password, const char* realm, void* arg)
{
    Impl* c = of(arg);
    if (c->ended || c->stack->callEvents == nullptr)
        return EAUTH;
    std::string u, p;
    bool given = false;
    try {
        given = c->stack->callEvents->callLegCredentials(c->face, c->app, realm != nullptr ? realm : "", u, p);
    } catch (...) {
        given = false;
    }
    int err = given ? str_dup(user, u.c_str()) : EAUTH;
    if (err == 0)
        err = str_dup(password, p.c_str());
    std::fill(p.begin(), p.end(), '\0');
    return err;
}

// Taking a reference needs no ordering, since the caller already holds one. release uses
// acquire/release so that whatever other holders wrote is visible to the thread that deletes.
void CallLeg::addRef() { m_impl->refs.fetch_add(1, std::memory_order_relaxed); }

void CallLeg::release()
{
    // The last reference goes after finish, which let go of libre: only the
    // C++ members are left to free, on any thread.
    if (m_impl->refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete m_impl;
}

void* CallLeg::appHandle() const { return m_impl->app; }
void CallLeg::setAppHandle(void* handle) { m_impl->app = handle; }
int CallLeg::direction() const { return m_impl->direction; }
// Can be null, also after a close that came without a message. The leg owns the message, so the
// pointer must not be kept beyond the event.
const Message* CallLeg::receivedMessage() const { return m_impl->received.get(); }
std::string CallLeg::localAddress() const { return m_impl->local; }
bool CallLeg::ended() const { return m_impl->ended; }

// Only possible while there is no session, because make reads the hosts when it connects.
int CallLeg::setLocalHosts(const std::string& viaHost, const std::string& contactHost)
{
    Impl* c = m_impl;
    if (c->sess != nullptr || c->ended)
        return SIPTK_ILLEGAL_ACTION;
    // These characters would end or split the host inside a header. As ':' is among them, a host
    // with a port appended is refused; an empty host passes.
    if (hasLineBreak(viaHost) || hasLineBreak(contactHost) || viaHost.find_first_of(" ;,<>:@") != std::string::npos ||
        contactHost.find_first_of(" ;,<>:@") != std::string::npos)
        return SIPTK_BAD_PARAM;
    c->viaHost = viaHost;
    c->contactHost = contactHost;
    return SIPTK_OK;
}

std::string CallLeg::remoteSource() const
{
    return m_impl->received ? m_impl->received->sourceAddress() : std::string();
}

// Answers the INVITE directly, without a session: only on a stack thread and only until
// acceptProvisional has kept the leg.
int CallLeg::respond(int code, const std::vector<std::string>& headers)
{
    Impl* c = m_impl;
    if (c->kept || c->ended || c->invite == nullptr || !tl_stack)
        return SIPTK_ILLEGAL_ACTION;
    // Leaves 100 and 300 to 699. A 180 or a 200 is refused here, as those go through the session:
    // see acceptProvisional, provisional and accept.
    if (code < 100 || code > 699 || (code > 100 && code < 300))
        return SIPTK_BAD_PARAM;
    std::string extra;
    if (!joinHeaders(headers, extra))
        return SIPTK_BAD_PARAM;
    // Offline nothing is sent: the sinks get the answer instead, and the leg's state moves on as
    // if it had gone out.
    if (c->stack->offline) {
        if (c->stack->headerSink)
            c->stack->headerSink(code, headers);
        if (c->stack->sink)
            c->stack->sink(code, reasonPhrase(code));
    } else if (code < 200) {
        if (sip_replyf(c->stack->stack, c->invite, static_cast<uint16_t>(code), reasonPhrase(code),
                       "%sContent-Length: 0\r\n\r\n", extra.c_str()) != 0)
            return SIPTK_ERROR;
    } else {
        // A final answer goes in a server transaction of libre's own, which
        // answers the INVITE's retransmissions alike and takes its ACK: a
        // retransmission never comes back as a new call.
        if (sip_treplyf(nullptr, nullptr, c->stack->stack, c->invite, false, static_cast<uint16_t>(code),
                        reasonPhrase(code), "%sContent-Length: 0\r\n\r\n", extra.c_str()) != 0)
            return SIPTK_ERROR;
    }
    // A 100 leaves the leg open, so a final answer or acceptProvisional can still follow.
    if (code >= 300)
        c->ended = true; // finished when the offering event returns
    return SIPTK_OK;
}

// Creates the session with a first answer of 101 to 199. From then on the leg is kept:
// provisional, accept and reject work on the session, and respond refuses.
int CallLeg::acceptProvisional(int code, const std::string& contactUser)
{
    Impl* c = m_impl;
    if (c->kept || c->ended || c->invite == nullptr || c->stack->sessions == nullptr)
        return SIPTK_ILLEGAL_ACTION;
    if (code <= 100 || code >= 200 || contactUser.empty() || hasLineBreak(contactUser))
        return SIPTK_BAD_PARAM;
    // The INVITE's destination is the local side, so the Contact names the port and transport on
    // which the call came in.
    std::string contact = c->contactFor(contactUser, sa_port(&c->invite->dst), c->invite->tp);
    int err = sipsess_accept(&c->sess, c->stack->sessions, c->invite, static_cast<uint16_t>(code),
                             reasonPhrase(code), contact.c_str(), "application/sdp", nullptr, nullptr, nullptr,
                             false, &Impl::onOffer, &Impl::onAnswer, &Impl::onEstablished, &Impl::onInfo, nullptr,
                             &Impl::onClose, c, nullptr);
    if (err != 0) {
        // mem_deref takes null and returns null, so sess ends up cleared whether or not libre had
        // set it.
        c->sess = static_cast<sipsess*>(mem_deref(c->sess));
        return SIPTK_ERROR;
    }
    c->noteCallId(c->invite->callid);
    c->kept = true;
    c->lastProvisional = code;
    return SIPTK_OK;
}

int CallLeg::provisional(int code)
{
    Impl* c = m_impl;
    if (!c->kept || c->answered || c->ended || c->sess == nullptr)
        return SIPTK_ILLEGAL_ACTION;
    if (code <= 100 || code >= 200)
        return SIPTK_BAD_PARAM;
    // Only the last code is remembered: after a 180 a second 180 succeeds without being sent,
    // while 180, 183, 180 sends all three.
    if (code == c->lastProvisional)
        return SIPTK_OK;
    if (sipsess_progress(c->sess, static_cast<uint16_t>(code), reasonPhrase(code), nullptr, nullptr) != 0)
        return SIPTK_ERROR;
    c->lastProvisional = code;
    return SIPTK_OK;
}

// Sends the 200 with the SDP answer. The leg is not connected yet: that is reported by
// onEstablished, when the ACK arrives.
int CallLeg::accept(const std::string& sdpBody)
{
    Impl* c = m_impl;
    if (!c->kept || c->answered || c->ended || c->sess == nullptr)
        return SIPTK_ILLEGAL_ACTION;
    mbuf* desc = bodyBuffer(sdpBody);
    if (desc == nullptr)
        return SIPTK_BAD_PARAM;
    int err = sipsess_answer(c->sess, 200, "OK", desc, nullptr);
    // sipsess_answer does not take over this reference, so it is dropped whatever the result was.
    mem_deref(desc);
    if (err != 0)
        return SIPTK_ERROR;
    // Set only once libre took the answer, so after a failure accept or reject can still be
    // called.
    c->answered = true;
    return SIPTK_OK;
}

// Refuses an incoming call by respond while there is no session and through the session
// afterwards. Once accept has succeeded it returns SIPTK_ILLEGAL_ACTION, and disconnect is the way
// to end the call.
int CallLeg::reject(int code)
{
    Impl* c = m_impl;
    if (code < 300 || code > 699)
        return SIPTK_BAD_PARAM;
    if (!c->kept)
        return code == 503 ? respond(code, {kRetryAfterLine}) : respond(code);
    if (c->answered || c->ended || c->sess == nullptr)
        return SIPTK_ILLEGAL_ACTION;
    // The extra text takes the place of the message end that libre writes by default, which is why
    // kRetryLater brings its own Content-Length and blank line. Null leaves that to libre.
    if (sipsess_reject(c->sess, static_cast<uint16_t>(code), reasonPhrase(code), code == 503 ? kRetryLater : nullptr) !=
        0)
        return SIPTK_ERROR;
    c->endLater(CALL_LEG_REASON_LOCAL_DISCONNECTED);
    return SIPTK_OK;
}

// Starts the outgoing call. All arguments are checked before libre is involved, and a failed
// connect clears the session again, so the leg is not ended by an error here.
int CallLeg::make(const MakeSettings& s)
{
    Impl* c = m_impl;
    if (c->direction != CALL_LEG_DIRECTION_OUTGOING || c->sess != nullptr || c->ended)
        return SIPTK_ILLEGAL_ACTION;
    if (c->stack->sessions == nullptr)
        return SIPTK_NOT_RUNNING;
    // These texts end up inside header lines, where a line break would begin a header of its own.
    for (const std::string* t : {&s.fromName, &s.fromUri, &s.toUri, &s.routeUri, &s.contactUser}) {
        if (hasLineBreak(*t))
            return SIPTK_BAD_PARAM;
    }
    std::string extra;
    if (!joinHeaders(s.headers, extra) || s.contactUser.empty() || s.sdpBody.empty())
        return SIPTK_BAD_PARAM;
    // The display name goes between quotes: quotes and backslashes escaped.
    std::string name;
    for (char ch : s.fromName) {
        if (ch == '"' || ch == '\\')
            name += '\\';
        name += ch;
    }
    // libre marks the route loose (";lr") itself.
    std::string route = s.routeUri + (s.transport == TRANSPORT_TCP ? ";transport=tcp" : "");
    // With a route given, libre sends the INVITE to routeUri and not to the host in toUri.
    const char* routev[1] = {route.c_str()};
    mbuf* desc = bodyBuffer(s.sdpBody);
    if (desc == nullptr)
        return SIPTK_OUT_OF_RESOURCES;
    const StackConfig& config = c->stack->config;
    bool tcp = s.transport == TRANSPORT_TCP;
    // The Contact names the first configured port of the chosen transport: TCP ports 5070 and 5071
    // give 5070, an empty list gives 5060.
    uint16_t port = tcp ? (config.tcpPorts.empty() ? 5060 : config.tcpPorts[0])
                        : (config.udpPorts.empty() ? 5060 : config.udpPorts[0]);
    std::string contact = c->contactFor(s.contactUser, port, tcp ? SIP_TRANSP_TCP : SIP_TRANSP_UDP);
    // Held on the stack only while sipsess_connect runs and cleared before the result is looked
    // at, so this leg's Via host does not outlast the call.
    c->stack->connectingViaHost = c->viaHost;
    int err = sipsess_connect(&c->sess, c->stack->sessions, s.toUri.c_str(), name.empty() ? nullptr : name.c_str(),
                              s.fromUri.c_str(), contact.c_str(), routev, 1, "application/sdp", desc,
                              &Impl::onAuth, c, false, &Impl::onOffer, &Impl::onAnswer, &Impl::onProgress,
                              &Impl::onEstablished, &Impl::onInfo, nullptr, &Impl::onClose, c, "%s", extra.c_str());
    c->stack->connectingViaHost.clear();
    mem_deref(desc);
    if (err != 0) {
        c->sess = static_cast<sipsess*>(mem_deref(c->sess));
        return err == ENOMEM ? SIPTK_OUT_OF_RESOURCES : SIPTK_ERROR;
    }
    // libre chooses the Call-ID, so it can be noted only once the session exists.
    const char* callId = sip_dialog_callid(sipsess_dialog(c->sess));
    if (callId != nullptr) {
        pl id;
        pl_set_str(&id, callId);
        c->noteCallId(id);
    }
    // Started last, so a make that fails leaves no timer behind; onEstablished and onClose cancel
    // it.
    tmr_start(&c->proceeding, kProceedingTimeoutMs, &Impl::onProceedingTimeout, c);
    return SIPTK_OK;
}

int CallLeg::cancel()
{
    Impl* c = m_impl;
    if (c->ended || c->sess == nullptr)
        return SIPTK_ILLEGAL_ACTION;
    // Once the call is established there is nothing left to cancel, and disconnect has to end it.
    if (c->direction != CALL_LEG_DIRECTION_OUTGOING || c->established)
        return SIPTK_ILLEGAL_ACTION;
    // Letting go of a session still inviting makes libre send CANCEL.
    c->sess = static_cast<sipsess*>(mem_deref(c->sess));
    c->endLater(CALL_LEG_REASON_LOCAL_DISCONNECTED);
    return SIPTK_OK;
}

// Needs an established session. SIPTK_OK says only that libre took the request, not that the peer
// accepted it.
int CallLeg::info(const std::string& contentType, const std::string& body)
{
    Impl* c = m_impl;
    if (c->ended || c->sess == nullptr || !c->established)
        return SIPTK_ILLEGAL_ACTION;
    if (hasLineBreak(contentType))
        return SIPTK_BAD_PARAM;
    mbuf* mb = bodyBuffer(body);
    int err = sipsess_info(c->sess, contentType.c_str(), mb, &noResponse, nullptr);
    // For an empty body the buffer is null, which mem_deref accepts.
    mem_deref(mb);
    return err == 0 ? SIPTK_OK : SIPTK_ERROR;
}

// Ends the leg from whatever state it is in, and may be called again on an ended one. rejectCode
// matters only for an incoming call that was not answered yet.
int CallLeg::disconnect(int rejectCode)
{
    Impl* c = m_impl;
    if (c->ended)
        return SIPTK_OK;
    // Anything that is not a final refusal becomes 480: with 0 or 200 the caller hears 480, with
    // 486 it hears 486.
    const int code = rejectCode >= 300 && rejectCode <= 699 ? rejectCode : 480;
    if (c->direction == CALL_LEG_DIRECTION_INCOMING && !c->kept) {
        // The final answer first: respond refuses a leg already ended.
        int result = code == 503 ? respond(code, {kRetryAfterLine}) : respond(code);
        // Set even when respond failed, so the leg is over either way and only the result tells of
        // the failure.
        c->ended = true;
        return result;
    }
    // Kept but unanswered: the refusal with the chosen code has to go out while the session still
    // exists. Its result is ignored, as the leg ends regardless.
    if (c->direction == CALL_LEG_DIRECTION_INCOMING && !c->answered && c->sess != nullptr)
        (void)sipsess_reject(c->sess, static_cast<uint16_t>(code), reasonPhrase(code),
                             code == 503 ? kRetryLater : nullptr);
    // An established session sends BYE as it goes, one still inviting CANCEL.
    c->sess = static_cast<sipsess*>(mem_deref(c->sess));
    c->endLater(CALL_LEG_REASON_LOCAL_DISCONNECTED);
    return SIPTK_OK;
}

// Null is allowed: offers and answers then fail with EPROTO, challenges with EAUTH, and
// provisional answers and INFO go unreported.
void Stack::setCallLegEvents(CallLegEvents* events)
{
    m_impl->callEvents = events;
}

// Makes an outgoing leg, on the stack thread only; make then starts the call. The caller gets a
// reference of its own, to be given back with release, and out is written only on success.
int Stack::createCallLeg(void* appHandle, CallLeg** out)
{
    Impl* d = m_impl;
    if (out == nullptr)
        return SIPTK_NULL_PTR;
    if (!isStackThread())
        return SIPTK_ILLEGAL_ACTION;
    if (!reserveCallLeg())
        return SIPTK_OUT_OF_RESOURCES;
    CallLeg::Impl* c = new CallLeg::Impl(d, CALL_LEG_DIRECTION_OUTGOING);
    c->counted = true;
    c->app = appHandle;
    c->face.addRef(); // the caller's
    *out = &c->face;
    return SIPTK_OK;
}

} // namespace siptk
