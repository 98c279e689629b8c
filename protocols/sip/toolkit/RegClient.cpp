// Registration clients: REGISTER with its refresh and authentication.
#include "protocols/sip/toolkit/SipStack_internal.h"

namespace siptk {

struct RegClient::Impl {
    explicit Impl(Stack::Impl* owner) : stack(owner), face(this) { tmr_init(&refresh); }
    ~Impl()
    {
        tmr_cancel(&refresh);
        mem_deref(auth);
    }

    Stack::Impl* stack;
    RegClient face;
    void* app = nullptr;
    Settings settings;
    std::string tag;
    std::string callId;
    uint32_t cseq = 0;
    sip_auth* auth = nullptr;
    bool pending = false; // libre holds us as the argument of a request
    bool ended = false;
    int inEvent = 0;
    int granted = 0;
    std::string answeredNonce; // of the challenge answered last
    struct tmr refresh;

    void raise(int state, int reason)
    {
        if (ended || stack->regEvents == nullptr)
            return;
        ++inEvent;
        try {
            stack->regEvents->regStateChanged(face, state, reason);
        } catch (...) {
        }
        --inEvent;
    }
    // Frees an ended client once nothing refers to it any more.
    bool maybeFree()
    {
        if (!ended || pending || inEvent != 0)
            return false;
        stack->regClients.fetch_sub(1, std::memory_order_relaxed);
        delete this;
        return true;
    }
    int send();
    static int onSend(enum sip_transp tp, const sa* src, const sa* dst, mbuf* mb, void* arg);
    static void onResponse(int err, const sip_msg* msg, void* arg);
    static int onAuth(char** user, char** password, const char* realm, void* arg);
    static void onRefresh(void* arg);
};

int RegClient::Impl::send()
{
    if (stack->stack == nullptr)
        return SIPTK_NOT_RUNNING;
    if (pending)
        return SIPTK_ILLEGAL_ACTION;
    const Settings& s = settings;
    std::string route = "sip:" + s.outboundHost + ":" + std::to_string(s.outboundPort) +
                        (s.transport == TRANSPORT_TCP ? ";transport=tcp" : "");
    pl routeText;
    pl_set_str(&routeText, route.c_str());
    struct uri routeUri;
    if (uri_decode(&routeUri, &routeText) != 0)
        return SIPTK_BAD_PARAM;
    ++cseq;
    std::string headers = s.from + ";tag=" + tag + "\r\n" + s.to + "\r\nCall-ID: " + callId +
                          "\r\nCSeq: " + std::to_string(cseq) + " REGISTER\r\nContact: " + s.contact +
                          (s.expires == 0 ? ";expires=0" : "") + "\r\nExpires: " + std::to_string(s.expires) +
                          "\r\nUser-Agent: KVR\r\nContent-Length: 0\r\n\r\n";
    tmr_cancel(&refresh);
    raise(REG_CLIENT_STATE_REGISTERING, REG_REASON_NORMAL);
    if (ended) {
        maybeFree();
        return SIPTK_OK;
    }
    int err = sip_requestf(nullptr, stack->stack, true, "REGISTER", s.requestUri.c_str(), &routeUri, auth,
                           &Impl::onSend, &Impl::onResponse, this, "%s", headers.c_str());
    if (err != 0) {
        raise(REG_CLIENT_STATE_MSG_SEND_FAILURE, REG_REASON_NORMAL);
        return SIPTK_ERROR;
    }
    pending = true;
    return SIPTK_OK;
}

int RegClient::Impl::onSend(enum sip_transp, const sa*, const sa*, mbuf* mb, void* arg)
{
    Impl* c = static_cast<Impl*>(arg);
    try {
        OutgoingRequest request;
        request.method = "REGISTER";
        if (!c->ended && c->stack->regEvents != nullptr) {
            ++c->inEvent;
            c->stack->regEvents->regMessageToSend(c->face, request);
            --c->inEvent;
        }
        if (hasLineBreak(request.viaHost) || request.viaHost.find_first_of(" ;,") != std::string::npos)
            return EINVAL;
        return rewriteVia(mb, request.viaHost);
    } catch (...) {
        return ENOMEM;
    }
}

int RegClient::Impl::onAuth(char** user, char** password, const char* realm, void* arg)
{
    Impl* c = static_cast<Impl*>(arg);
    if (c->ended || c->stack->regEvents == nullptr)
        return EAUTH;
    std::string u, p;
    bool given = false;
    ++c->inEvent;
    try {
        given = c->stack->regEvents->regCredentials(c->face, realm != nullptr ? realm : "", u, p);
    } catch (...) {
        given = false;
    }
    --c->inEvent;
    int err = given ? str_dup(user, u.c_str()) : EAUTH;
    if (err == 0)
        err = str_dup(password, p.c_str());
    std::fill(p.begin(), p.end(), '\0');
    return err;
}

void RegClient::Impl::onRefresh(void* arg)
{
    Impl* c = static_cast<Impl*>(arg);
    if (c->ended || c->stack->regEvents == nullptr)
        return;
    ++c->inEvent;
    try {
        c->stack->regEvents->regObjectExpired(c->face);
    } catch (...) {
    }
    --c->inEvent;
    c->maybeFree();
}

void RegClient::Impl::onResponse(int err, const sip_msg* msg, void* arg)
{
    Impl* c = static_cast<Impl*>(arg);
    try {
        if (err != 0 || msg == nullptr) {
            c->pending = false;
            c->raise(REG_CLIENT_STATE_FAILED, REG_REASON_TIME_OUT);
            c->maybeFree();
            return;
        }
        if (msg->scode < 200)
            return;
        c->pending = false;
        if (c->ended) {
            c->maybeFree();
            return;
        }
        ++c->inEvent; // the handlers below may terminate it
        if (msg->scode == 401 || msg->scode == 407) {
            Message view(new Message::Impl{static_cast<sip_msg*>(mem_ref(const_cast<sip_msg*>(msg)))});
            std::string challenge =
                view.headerValue(msg->scode == 401 ? std::string("WWW-Authenticate") : std::string("Proxy-Authenticate"));
            std::string nonce = challengeParam(challenge, "nonce");
            std::string staleText = challengeParam(challenge, "stale");
            bool stale = staleText.size() == 4 && std::tolower(static_cast<unsigned char>(staleText[0])) == 't';
            if (!stale && nonce == c->answeredNonce) {
                // A second challenge for the nonce answered: the answer was refused.
                c->raise(REG_CLIENT_STATE_FAILED, REG_REASON_NO_CREDENTIALS);
            } else {
                // A new nonce asks for the credentials again; a stale one
                // only renews the nonce.
                if (!stale)
                    sip_auth_reset(c->auth);
                if (sip_auth_authenticate(c->auth, msg) != 0) {
                    c->raise(REG_CLIENT_STATE_FAILED, REG_REASON_NO_CREDENTIALS);
                } else {
                    c->answeredNonce = nonce;
                    c->raise(REG_CLIENT_STATE_UNAUTHENTICATED, stale ? REG_REASON_STALE : REG_REASON_NORMAL);
                }
            }
        } else if (msg->scode < 300) {
            Message view(new Message::Impl{static_cast<sip_msg*>(mem_ref(const_cast<sip_msg*>(msg)))});
            int seconds = -1;
            if (!view.contactExpires(0, seconds) && !view.expires(seconds))
                seconds = c->settings.expires;
            c->granted = seconds < 0 ? 0 : seconds;
            c->answeredNonce.clear();
            c->raise(REG_CLIENT_STATE_REGISTERED, REG_REASON_NORMAL);
            if (!c->ended && c->settings.expires > 0 && c->granted > 0) {
                uint64_t ms = static_cast<uint64_t>(c->granted) * 900;
                tmr_start(&c->refresh, ms < 1000 ? 1000 : ms, &Impl::onRefresh, c);
            }
        } else {
            c->raise(REG_CLIENT_STATE_FAILED, REG_REASON_REJECTED);
        }
        --c->inEvent;
        c->maybeFree();
    } catch (...) {
    }
}

void* RegClient::appHandle() const { return m_impl->app; }
int RegClient::expires() const { return m_impl->settings.expires; }
int RegClient::grantedExpires() const { return m_impl->granted; }
const RegClient::Settings& RegClient::settings() const { return m_impl->settings; }
void RegClient::setExpires(int seconds) { m_impl->settings.expires = seconds < 0 ? 0 : seconds; }

int RegClient::make(const Settings& settings)
{
    Impl* c = m_impl;
    if (c->ended || c->cseq != 0)
        return SIPTK_ILLEGAL_ACTION;
    for (const std::string* t : {&settings.from, &settings.to, &settings.requestUri, &settings.contact,
                                 &settings.outboundHost}) {
        if (hasLineBreak(*t))
            return SIPTK_BAD_PARAM;
    }
    if (settings.outboundHost.empty() || settings.outboundHost.find_first_of(" ;,<>@") != std::string::npos ||
        settings.outboundPort <= 0 || settings.outboundPort > 65535)
        return SIPTK_BAD_PARAM;
    c->settings = settings;
    return c->send();
}

int RegClient::registerAgain()
{
    if (m_impl->ended || m_impl->cseq == 0)
        return SIPTK_ILLEGAL_ACTION;
    return m_impl->send();
}

int RegClient::authenticate()
{
    if (m_impl->ended || m_impl->answeredNonce.empty())
        return SIPTK_ILLEGAL_ACTION;
    return m_impl->send();
}

void RegClient::terminate()
{
    Impl* c = m_impl;
    if (c->ended)
        return;
    c->ended = true;
    tmr_cancel(&c->refresh);
    c->maybeFree();
}

void Stack::setRegClientEvents(RegClientEvents* events)
{
    m_impl->regEvents = events;
}

int Stack::createRegClient(void* appHandle, RegClient** out)
{
    Impl* d = m_impl;
    if (out == nullptr)
        return SIPTK_NULL_PTR;
    if (!isStackThread())
        return SIPTK_ILLEGAL_ACTION;
    if (d->regClients.load(std::memory_order_relaxed) >= static_cast<unsigned>(d->config.maxRegClients)) {
        d->outOfResources.fetch_add(1, std::memory_order_relaxed);
        return SIPTK_OUT_OF_RESOURCES;
    }
    RegClient::Impl* c = new RegClient::Impl(d);
    if (sip_auth_alloc(&c->auth, &RegClient::Impl::onAuth, c, false) != 0) {
        delete c;
        return SIPTK_OUT_OF_RESOURCES;
    }
    char tag[17], callId[25];
    rand_str(tag, sizeof tag);
    rand_str(callId, sizeof callId);
    c->tag = tag;
    c->callId = callId;
    c->app = appHandle;
    d->regClients.fetch_add(1, std::memory_order_relaxed);
    *out = &c->face;
    return SIPTK_OK;
}

} // namespace siptk
