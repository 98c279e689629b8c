// The toolkit layer on libre: stack, transports, event loop, posted
// closures, timers, out-of-dialog transactions and received messages. With
// MessageCheck.cpp and UdpIntake.cpp, the only files of the plug-in that
// include libre.
#include "protocols/sip/toolkit/SipToolkit.h"
#include "protocols/sip/toolkit/TimerWheel.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>

#include <re.h>
#define DEBUG_MODULE "siptk"
#define DEBUG_LEVEL 5
#include <re_dbg.h>

#include "PLQMGUtils/ZQConditionSignal.h"
#include "protocols/sip/toolkit/MessageCheck.h"
#include "protocols/sip/toolkit/UdpIntake.h"
#include "PLQMGUtils/ZQThreadOnlyMutex.h"
#include "platform/zqMemTrim.h"
#include "platform/zqSocketStamp.h"

namespace siptk {

namespace {

thread_local Stack::Impl* tl_stack = nullptr;
bool g_libreReady = false;

std::string plText(const pl& p)
{
    return p.p != nullptr ? std::string(p.p, p.l) : std::string();
}

bool headerId(HeaderType type, sip_hdrid& id)
{
    switch (type) {
    case HEADERTYPE_CONTACT: id = SIP_HDR_CONTACT; return true;
    case HEADERTYPE_VIA: id = SIP_HDR_VIA; return true;
    case HEADERTYPE_EXPIRES: id = SIP_HDR_EXPIRES; return true;
    case HEADERTYPE_DATE: id = SIP_HDR_DATE; return true;
    case HEADERTYPE_ROUTE_HOP: id = SIP_HDR_ROUTE; return true;
    case HEADERTYPE_AUTHORIZATION: id = SIP_HDR_AUTHORIZATION; return true;
    case HEADERTYPE_TO: id = SIP_HDR_TO; return true;
    case HEADERTYPE_FROM: id = SIP_HDR_FROM; return true;
    }
    return false;
}

// A delta-seconds value: digits only. A value too large for 31 bits is
// the largest one (RFC 3261 25.1: delta-seconds never wrap).
bool readSeconds(const pl& value, int& seconds)
{
    if (!pl_isset(&value) || value.l == 0)
        return false;
    uint64_t parsed = 0;
    for (size_t i = 0; i < value.l; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(value.p[i])))
            return false;
        if (parsed <= 0x7FFFFFFF)
            parsed = parsed * 10 + static_cast<unsigned>(value.p[i] - '0');
    }
    seconds = parsed > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(parsed);
    return true;
}

void fillParty(Party& out, const pl& displayName, const uri& address, const pl& params)
{
    out.displayName = plText(displayName);
    out.user = plText(address.user);
    out.host = plText(address.host);
    out.port = address.port != 0 ? address.port : -1;
    out.star = false;
    out.params = plText(params);
}

const sip_hdr* nthHeader(const sip_msg* msg, HeaderType type, unsigned index)
{
    sip_hdrid id;
    if (msg == nullptr || !headerId(type, id))
        return nullptr;
    le* e;
    LIST_FOREACH(&msg->hdrl, e)
    {
        const sip_hdr* hdr = static_cast<const sip_hdr*>(e->data);
        if (hdr->id == id && index-- == 0)
            return hdr;
    }
    return nullptr;
}

std::string addrText(const sa& address)
{
    if (!sa_isset(&address, SA_ADDR))
        return std::string();
    char buf[64];
    if (re_snprintf(buf, sizeof buf, "%J", &address) < 0)
        return std::string();
    return buf;
}

std::string hostText(const sa& address)
{
    if (!sa_isset(&address, SA_ADDR))
        return std::string();
    char buf[64];
    if (sa_ntop(&address, buf, sizeof buf) != 0)
        return std::string();
    return buf;
}

const char* reasonPhrase(int code)
{
    switch (code) {
    case 100: return "Trying";
    case 180: return "Ringing";
    case 183: return "Session Progress";
    case 200: return "OK";
    case 202: return "Accepted";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 415: return "Unsupported Media Type";
    case 416: return "Unsupported URI Scheme";
    case 420: return "Bad Extension";
    case 480: return "Temporarily Unavailable";
    case 481: return "Call/Transaction Does Not Exist";
    case 486: return "Busy Here";
    case 487: return "Request Terminated";
    case 488: return "Not Acceptable Here";
    case 500: return "Server Internal Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Server Time-out";
    case 603: return "Decline";
    }
    if (code < 200)
        return "Provisional";
    if (code < 300)
        return "OK";
    if (code < 400)
        return "Redirect";
    if (code < 500)
        return "Request Failure";
    if (code < 600)
        return "Server Failure";
    return "Global Failure";
}

bool hasLineBreak(const std::string& text)
{
    return text.find_first_of("\r\n", 0, 3) != std::string::npos || text.find('\0') != std::string::npos;
}

// Extra header lines, each ended by CRLF; false when one holds a line break.
bool joinHeaders(const std::vector<std::string>& headers, std::string& out)
{
    for (const std::string& h : headers) {
        if (hasLineBreak(h))
            return false;
        out += h + "\r\n";
    }
    return true;
}

unsigned hashSize(int wanted)
{
    unsigned size = 16;
    while (size < static_cast<unsigned>(wanted > 0 ? wanted : 1) && size < 65536)
        size <<= 1;
    return size;
}

// Puts host into the sent-by of the first Via that libre wrote in a request
// text; false when there is none.
bool replaceViaHost(std::string& head, const std::string& viaHost)
{
    size_t via = head.find("\r\nVia: SIP/2.0/");
    if (via == std::string::npos)
        return false;
    size_t hostStart = head.find(' ', via + 15);
    if (hostStart == std::string::npos)
        return false;
    ++hostStart;
    size_t hostEnd = head[hostStart] == '[' ? head.find(']', hostStart) : head.find_first_of(":;\r", hostStart);
    if (hostEnd != std::string::npos && head[hostStart] == '[')
        ++hostEnd;
    if (hostEnd == std::string::npos || hostEnd <= hostStart)
        return false;
    head.replace(hostStart, hostEnd - hostStart, viaHost);
    return true;
}

// Puts host into the sent-by of the Via that libre wrote (the request line
// and its Via are all the buffer holds when the send hook runs).
int rewriteVia(mbuf* mb, const std::string& viaHost)
{
    if (viaHost.empty())
        return 0;
    std::string head(reinterpret_cast<const char*>(mb->buf), mb->end);
    if (!replaceViaHost(head, viaHost))
        return 0;
    mb->pos = 0;
    mb->end = 0;
    return mbuf_write_mem(mb, reinterpret_cast<const uint8_t*>(head.data()), head.size()) != 0 ? ENOMEM : 0;
}

// The value of a name="value" (or name=value) parameter of a challenge.
std::string challengeParam(const std::string& header, const char* name)
{
    std::string lower = header;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string key = std::string(name) + "=";
    size_t at = 0;
    while ((at = lower.find(key, at)) != std::string::npos) {
        if (at == 0 || lower[at - 1] == ' ' || lower[at - 1] == ',' || lower[at - 1] == '\t')
            break;
        at += key.size();
    }
    if (at == std::string::npos)
        return std::string();
    at += key.size();
    if (at < header.size() && header[at] == '"') {
        size_t end = header.find('"', at + 1);
        return header.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
    }
    size_t end = header.find_first_of(", \t", at);
    return header.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

} // namespace

// ---------------------------------------------------------------- masking

std::string maskCredentials(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        size_t next = end == std::string::npos ? text.size() : end + 1;
        std::string line = text.substr(pos, next - pos);
        std::string lower = line;
        for (char& c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        size_t start = lower.find_first_not_of(" \t");
        bool credentials = start != std::string::npos &&
                           (lower.compare(start, 14, "authorization:") == 0 ||
                            lower.compare(start, 20, "proxy-authorization:") == 0);
        if (credentials) {
            size_t at = 0;
            while ((at = lower.find("response", at)) != std::string::npos) {
                size_t eq = lower.find_first_not_of(" \t", at + 8);
                if (eq == std::string::npos || lower[eq] != '=') {
                    at += 8;
                    continue;
                }
                size_t value = lower.find_first_not_of(" \t", eq + 1);
                if (value == std::string::npos)
                    break;
                size_t valueEnd;
                if (line[value] == '"') {
                    valueEnd = line.find('"', value + 1);
                    valueEnd = valueEnd == std::string::npos ? line.size() : valueEnd + 1;
                } else {
                    valueEnd = line.find_first_of(",\r\n", value);
                    if (valueEnd == std::string::npos)
                        valueEnd = line.size();
                }
                line.replace(value, valueEnd - value, "\"***\"");
                lower.replace(value, valueEnd - value, "\"***\"");
                at = value + 5;
            }
        }
        out += line;
        pos = next;
    }
    return out;
}

// ---------------------------------------------------------------- message

struct Message::Impl {
    sip_msg* msg = nullptr; // one reference of ours
};

Message::Message(Impl* impl) : m_impl(impl) {}

Message::~Message()
{
    mem_deref(m_impl->msg);
    delete m_impl;
}

std::unique_ptr<Message> Message::decode(const char* bytes, size_t length)
{
    if (bytes == nullptr || length == 0 || length > kMaxMessageSize)
        return nullptr;
    mbuf* mb = mbuf_alloc(length);
    if (mb == nullptr)
        return nullptr;
    sip_msg* msg = nullptr;
    int err = mbuf_write_mem(mb, reinterpret_cast<const uint8_t*>(bytes), length);
    mb->pos = 0;
    if (err == 0)
        err = sip_msg_decode(&msg, mb);
    mem_deref(mb);
    if (err != 0 || msg == nullptr) {
        mem_deref(msg);
        return nullptr;
    }
    Impl* impl = new Impl;
    impl->msg = msg;
    return std::unique_ptr<Message>(new Message(impl));
}

bool Message::isRequest() const { return m_impl->msg->req; }
std::string Message::method() const { return plText(m_impl->msg->req ? m_impl->msg->met : m_impl->msg->cseq.met); }
int Message::statusCode() const { return m_impl->msg->req ? 0 : m_impl->msg->scode; }
std::string Message::requestUri() const { return plText(m_impl->msg->ruri); }
std::string Message::callId() const { return plText(m_impl->msg->callid); }

unsigned Message::headerCount(HeaderType type) const
{
    sip_hdrid id;
    return headerId(type, id) ? sip_msg_hdr_count(m_impl->msg, id) : 0;
}

std::string Message::headerValue(HeaderType type, unsigned index) const
{
    const sip_hdr* hdr = nthHeader(m_impl->msg, type, index);
    return hdr != nullptr ? plText(hdr->val) : std::string();
}

std::string Message::headerValue(const std::string& name, unsigned index) const
{
    le* e;
    LIST_FOREACH(&m_impl->msg->hdrl, e)
    {
        const sip_hdr* hdr = static_cast<const sip_hdr*>(e->data);
        if (pl_strcasecmp(&hdr->name, name.c_str()) == 0 && index-- == 0)
            return plText(hdr->val);
    }
    return std::string();
}

bool Message::via(std::string& host, int& port) const
{
    const sip_msg* msg = m_impl->msg;
    if (!pl_isset(&msg->via.sentby))
        return false;
    pl h = PL_INIT, p = PL_INIT;
    if (uri_decode_hostport(&msg->via.sentby, &h, &p) != 0)
        return false;
    host = plText(h);
    port = pl_isset(&p) ? static_cast<int>(pl_u32(&p)) : -1;
    return true;
}

bool Message::party(HeaderType type, unsigned index, Party& out) const
{
    const sip_msg* msg = m_impl->msg;
    sip_addr addr;
    std::memset(&addr, 0, sizeof addr);
    if (type == HEADERTYPE_FROM || type == HEADERTYPE_TO) {
        if (index != 0)
            return false;
        const sip_taddr& t = type == HEADERTYPE_FROM ? msg->from : msg->to;
        if (!pl_isset(&t.auri))
            return false;
        fillParty(out, t.dname, t.uri, t.params);
        return true;
    }
    if (type != HEADERTYPE_CONTACT)
        return false;
    const sip_hdr* hdr = nthHeader(msg, type, index);
    if (hdr == nullptr)
        return false;
    if (pl_strcmp(&hdr->val, "*") == 0) {
        out = Party();
        out.star = true;
        return true;
    }
    if (sip_addr_decode(&addr, &hdr->val) != 0)
        return false;
    fillParty(out, addr.dname, addr.uri, addr.params);
    return true;
}

bool Message::contactExpires(unsigned index, int& seconds) const
{
    const sip_hdr* hdr = nthHeader(m_impl->msg, HEADERTYPE_CONTACT, index);
    if (hdr == nullptr)
        return false;
    sip_addr addr;
    std::memset(&addr, 0, sizeof addr);
    if (sip_addr_decode(&addr, &hdr->val) != 0)
        return false;
    pl value = PL_INIT;
    if (msg_param_decode(&addr.params, "expires", &value) != 0)
        return false;
    return readSeconds(value, seconds);
}

bool Message::expires(int& seconds) const
{
    return readSeconds(m_impl->msg->expires, seconds);
}

std::string Message::contentType() const
{
    const msg_ctype& ct = m_impl->msg->ctyp;
    if (!pl_isset(&ct.type))
        return std::string();
    std::string text = plText(ct.type) + "/" + plText(ct.subtype);
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string Message::body() const
{
    mbuf* mb = m_impl->msg->mb;
    if (mb == nullptr || mbuf_get_left(mb) == 0)
        return std::string();
    return std::string(reinterpret_cast<const char*>(mbuf_buf(mb)), mbuf_get_left(mb));
}

std::string Message::sourceAddress() const { return addrText(m_impl->msg->src); }
std::string Message::localAddress() const { return addrText(m_impl->msg->dst); }
Transport Message::transport() const { return m_impl->msg->tp == SIP_TRANSP_TCP ? TRANSPORT_TCP : TRANSPORT_UDP; }

// ---------------------------------------------------------------- timer

struct Timer::Impl {
    struct tmr t;
    std::function<void()> handler;
    static void fire(void* arg)
    {
        Impl* self = static_cast<Impl*>(arg);
        // The handler may re-arm this timer, which replaces the stored one.
        std::function<void()> handler = self->handler;
        try {
            if (handler)
                handler();
        } catch (...) {
        }
    }
};

Timer::Timer() : m_impl(new Impl)
{
    tmr_init(&m_impl->t);
}

Timer::~Timer()
{
    tmr_cancel(&m_impl->t);
    delete m_impl;
}

int Timer::start(uint64_t milliseconds, std::function<void()> handler)
{
    if (tl_stack == nullptr)
        return SIPTK_ILLEGAL_ACTION;
    m_impl->handler = std::move(handler);
    tmr_start(&m_impl->t, milliseconds, &Impl::fire, m_impl);
    return SIPTK_OK;
}

void Timer::cancel()
{
    tmr_cancel(&m_impl->t);
}

bool Timer::running() const
{
    return tmr_isrunning(&m_impl->t);
}

// ---------------------------------------------------------------- stack

struct Stack::Impl {
    StackConfig config;
    sip* stack = nullptr;
    dnsc* dns = nullptr;
    sip_lsnr* listener = nullptr;
    mqueue* queue = nullptr;
    TransactionEvents* events = nullptr;
    RegClientEvents* regEvents = nullptr;
    CallLegEvents* callEvents = nullptr;
    sipsess_sock* sessions = nullptr;
    std::atomic<unsigned> regClients{0};
    bool offline = false;
    std::function<void(int, const std::string&)> sink;
    std::function<void(int, const std::vector<std::string>&)> headerSink;

    // Guards posted and the running flag as post sees it.
    ZQThreadOnlyMutex postMutex;
    std::deque<std::function<void()>> posted;
    std::atomic<bool> running{false};

    std::atomic<unsigned> callLegs{0};
    std::atomic<unsigned> transactions{0};
    std::atomic<unsigned> outOfResources{0};
    std::atomic<unsigned> pendingPosts{0};
    // Stack thread only: TCP connections with a live server transaction.
    std::map<void*, unsigned> connections;
    std::atomic<unsigned> connectionCount{0};

    struct tmr checkTimer;
    IntakeSink intake;
    // Stack thread only: Call-ID -> the Via host of that call's requests;
    // while an outgoing call is made, the host of its first INVITE, which
    // libre may send before its Call-ID is known.
    std::map<std::string, std::string> viaHosts;
    std::string connectingViaHost;
    std::function<bool()> keepRunning;
    unsigned checkMs = 2000;

    // Overload: the lag of received datagrams, and the UDP sockets they are
    // read from (learnt from the requests), by local address.
    LagMeter lag;
    std::atomic<int> lagLimitMs{kDefaultLagLimitMs};
    std::atomic<uint64_t> refusedInvites{0};
    std::vector<std::pair<sa, int>> udpSockets;
    // Idle checks that still give memory back after the last busy one.
    int trimsLeft = 0;
    void trimWhenIdle();
    void learnSocket(const sip_msg* msg);
    // The lag of the datagram just read on local address dst, in ms (-1:
    // unknown); recorded in the meter when record is set.
    int64_t measureLag(const sa& dst, bool record);

    static void onQueue(int, void*, void* arg);
    static void onInvite(const sip_msg* msg, void* arg);
    static void onCheck(void* arg);
    static bool onRequest(const sip_msg* msg, void* arg);
    static void onTrace(bool tx, enum sip_transp tp, const sa* src, const sa* dst, const uint8_t* pkt, size_t len,
                        void* arg);
    static void onDebug(int level, const char* text, size_t length, void* arg);

    // The Via host of the call whose request the text is (UDP intake).
    static bool rewriteCallVia(void* context, std::string& text)
    {
        Impl* self = static_cast<Impl*>(context);
        if (self->viaHosts.empty() && self->connectingViaHost.empty())
            return false;
        size_t at = text.find("\r\nCall-ID: ");
        size_t head = text.find("\r\n\r\n");
        if (at == std::string::npos || at >= head)
            return false;
        at += 11;
        auto it = self->viaHosts.find(text.substr(at, text.find("\r\n", at) - at));
        if (it != self->viaHosts.end())
            return replaceViaHost(text, it->second);
        return !self->connectingViaHost.empty() && text.compare(0, 7, "INVITE ") == 0 &&
               replaceViaHost(text, self->connectingViaHost);
    }

    void writeLog(unsigned filters, unsigned filter, const std::string& text)
    {
        if (config.logEntry != nullptr && (filters & filter) != 0)
            config.logEntry(config.logContext, filter, text.c_str());
    }
    void refuse(const sip_msg* msg, int code)
    {
        outOfResources.fetch_add(1, std::memory_order_relaxed);
        if (offline) {
            if (sink)
                sink(code, reasonPhrase(code));
        } else {
            (void)sip_reply(stack, msg, static_cast<uint16_t>(code), reasonPhrase(code));
        }
    }
    void handleRequest(const sip_msg* msg);
    // Answers a request that fails the message checks; true when it did.
    bool refuseMalformed(const sip_msg* msg)
    {
        RequestCheck check = checkRequest(msg);
        if (check.code == 0)
            return false;
        std::string extra = check.header.empty() ? std::string() : check.header + "\r\n";
        if (offline) {
            if (sink)
                sink(check.code, reasonPhrase(check.code));
        } else {
            (void)sip_replyf(stack, msg, static_cast<uint16_t>(check.code), reasonPhrase(check.code),
                             "%sContent-Length: 0\r\n\r\n", extra.c_str());
        }
        return true;
    }
    // A new INVITE that waited past the lag limit: 503 with Retry-After.
    bool shedInvite(const sip_msg* msg);
};

struct Transaction::Impl {
    explicit Impl(Stack::Impl* owner, bool isClient) : stack(owner), face(this), client(isClient)
    {
        tmr_init(&timer);
    }
    ~Impl()
    {
        tmr_cancel(&timer);
        mem_deref(request);
    }

    Stack::Impl* stack;
    Transaction face;
    bool client;
    std::string method;
    void* app = nullptr;
    sip_msg* request = nullptr; // server: the request, one reference of ours
    std::unique_ptr<Message> received;
    bool answered = false;
    bool ended = false;      // 11 was raised, or terminate was called
    bool pending = false;    // client: libre still holds us as its argument
    bool dispatching = false; // inside the state-1 event
    int inEvent = 0;          // inside any event handler of ours
    void* connection = nullptr;
    std::string contactUser;
    struct tmr timer;

    // Raises a state unless the transaction was terminated by the handler.
    void raise(int state, int reason)
    {
        if (ended || stack->events == nullptr)
            return;
        ++inEvent;
        try {
            stack->events->stateChanged(face, app, state, reason);
        } catch (...) {
        }
        --inEvent;
    }
    // Raises 11 and frees the transaction.
    void finish(int reason)
    {
        if (!ended) {
            raise(TRANSC_STATE_TERMINATED, reason);
            ended = true;
        }
        release();
    }
    void release()
    {
        if (connection != nullptr) {
            auto it = stack->connections.find(connection);
            if (it != stack->connections.end() && --it->second == 0) {
                stack->connections.erase(it);
                stack->connectionCount.store(static_cast<unsigned>(stack->connections.size()),
                                             std::memory_order_relaxed);
            }
            connection = nullptr;
        }
        stack->transactions.fetch_sub(1, std::memory_order_relaxed);
        delete this;
    }
    static void onServerEnd(void* arg)
    {
        Impl* self = static_cast<Impl*>(arg);
        self->finish(self->answered ? TRANSC_REASON_NORMAL : TRANSC_REASON_TIME_OUT);
    }
    static int onSend(enum sip_transp tp, const sa* src, const sa* dst, mbuf* mb, void* arg);
    static void onResponse(int err, const sip_msg* msg, void* arg);
};

// Unanswered server transactions end after this long (64 x T1).
const uint64_t kServerAnswerTimeoutMs = 32000;

// Fewer datagrams than this over the lag window is an idle loop.
const uint64_t kBusyDatagrams = 50;
// Idle checks (checkMs apart) that give memory back after a burst: long
// enough for the calls' transactions to have ended.
const int kIdleTrims = 20;

void Stack::Impl::trimWhenIdle()
{
    LoadReport r;
    lag.read(tmr_jiffies(), r);
    if (r.samples >= kBusyDatagrams) {
        trimsLeft = kIdleTrims;
        return;
    }
    // After a burst, what the calls freed goes back to the system; their
    // transactions are kept a while (32 s), so for a while after it.
    if (trimsLeft > 0) {
        --trimsLeft;
        zqReturnFreeMemory();
    }
}

void Stack::Impl::learnSocket(const sip_msg* msg)
{
    if (offline || msg->tp != SIP_TRANSP_UDP || msg->sock == nullptr)
        return;
    for (const auto& known : udpSockets) {
        if (sa_cmp(&known.first, &msg->dst, SA_ALL))
            return;
    }
    int fd = udp_sock_fd(static_cast<const udp_sock*>(msg->sock), sa_af(&msg->dst));
    if (fd >= 0 && udpSockets.size() < 16)
        udpSockets.emplace_back(msg->dst, fd);
}

int64_t Stack::Impl::measureLag(const sa& dst, bool record)
{
    for (const auto& known : udpSockets) {
        if (!sa_cmp(&known.first, &dst, SA_ALL))
            continue;
        int64_t us;
        if (!zqLastDatagramAge(known.second, us))
            return -1;
        if (record)
            lag.record(tmr_jiffies(), us);
        return us / 1000;
    }
    return -1;
}

void Stack::Impl::onQueue(int, void*, void* arg)
{
    Impl* self = static_cast<Impl*>(arg);
    std::deque<std::function<void()>> work;
    {
        ZQMutexLock lock(self->postMutex);
        work.swap(self->posted);
    }
    for (auto& fn : work) {
        self->pendingPosts.fetch_sub(1, std::memory_order_relaxed);
        try {
            fn();
        } catch (...) {
        }
        fn = nullptr;
    }
}

void Stack::Impl::onCheck(void* arg)
{
    Impl* self = static_cast<Impl*>(arg);
    bool keep = true;
    try {
        keep = self->keepRunning ? self->keepRunning() : true;
    } catch (...) {
    }
    if (!keep) {
        re_cancel();
        return;
    }
    self->trimWhenIdle();
    tmr_start(&self->checkTimer, self->checkMs, &Impl::onCheck, self);
}

bool Stack::Impl::onRequest(const sip_msg* msg, void* arg)
{
    try {
        static_cast<Impl*>(arg)->handleRequest(msg);
    } catch (...) {
    }
    return true;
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
    tmr_start(&t->timer, t->answered ? 0 : kServerAnswerTimeoutMs, &Transaction::Impl::onServerEnd, t);
}

bool Stack::Impl::shedInvite(const sip_msg* msg)
{
    learnSocket(msg);
    if (offline || msg->tp != SIP_TRANSP_UDP)
        return false;
    int64_t waited = measureLag(msg->dst, false);
    if (waited < 0 || waited <= lagLimitMs.load(std::memory_order_relaxed))
        return false;
    refusedInvites.fetch_add(1, std::memory_order_relaxed);
    (void)sip_replyf(stack, msg, 503, reasonPhrase(503), "Retry-After: 1\r\nContent-Length: 0\r\n\r\n");
    return true;
}

void Stack::Impl::onTrace(bool tx, enum sip_transp tp, const sa* src, const sa* dst, const uint8_t* pkt, size_t len,
                          void* arg)
{
    Impl* self = static_cast<Impl*>(arg);
    if (self != nullptr && !tx && tp == SIP_TRANSP_UDP && dst != nullptr)
        (void)self->measureLag(*dst, true);
    if (self == nullptr || (self->config.msgLogFilters & LOG_FILTER_INFO) == 0 || pkt == nullptr)
        return;
    try {
        if (len > kMaxMessageSize)
            len = kMaxMessageSize;
        std::string message(reinterpret_cast<const char*>(pkt), len);
        // As the UDP intake will send it.
        if (tx && tp == SIP_TRANSP_UDP && message.compare(0, 4, "SIP/") != 0)
            (void)rewriteCallVia(self, message);
        std::string text = std::string(tx ? "SEND " : "RECV ") + sip_transp_name(tp) + " " +
                           addrText(*src) + " -> " + addrText(*dst) + "\n" + message;
        self->writeLog(self->config.msgLogFilters, LOG_FILTER_INFO, maskCredentials(text));
    } catch (...) {
    }
}

void Stack::Impl::onDebug(int level, const char* text, size_t length, void* arg)
{
    Impl* self = static_cast<Impl*>(arg);
    if (self == nullptr || text == nullptr)
        return;
    unsigned filter = level <= 2   ? LOG_FILTER_EXCEP
                      : level == 3 ? LOG_FILTER_ERROR
                      : level == 4 ? LOG_FILTER_WARNING
                      : level <= 6 ? LOG_FILTER_INFO
                                   : LOG_FILTER_DEBUG;
    try {
        std::string line(text, length);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        self->writeLog(self->config.defaultLogFilters, filter, maskCredentials(line));
    } catch (...) {
    }
}

Stack::Stack() : m_impl(new Impl)
{
    tmr_init(&m_impl->checkTimer);
}

Stack::~Stack()
{
    if (tl_stack == m_impl)
        tl_stack = nullptr;
    delete m_impl;
}

int Stack::constructOffline(const StackConfig& config, std::function<void(int, const std::string&)> sink)
{
    m_impl->config = config;
    m_impl->offline = true;
    m_impl->sink = std::move(sink);
    tl_stack = m_impl;
    return SIPTK_OK;
}

int Stack::construct(const StackConfig& config)
{
    Impl* d = m_impl;
    if (d->stack != nullptr)
        return SIPTK_ILLEGAL_ACTION;
    if (config.udpAddresses.empty() || config.udpAddresses.size() != config.udpPorts.size())
        return SIPTK_BAD_PARAM;
    d->config = config;
    if (!g_libreReady) {
        if (libre_init() != 0)
            return SIPTK_ERROR;
        g_libreReady = true;
    }
    (void)re_thread_init();
    tl_stack = d;

    unsigned filters = config.defaultLogFilters | config.msgLogFilters;
    dbg_init((filters & LOG_FILTER_DEBUG) != 0 ? DBG_DEBUG : DBG_WARNING, DBG_NONE);
    dbg_handler_set(&Impl::onDebug, d);

    // The system's name servers for the names the stack sends to; without
    // them only numeric destinations work.
    char domain[64] = "";
    sa servers[4];
    uint32_t serverCount = 4;
    if (dns_srv_get(domain, sizeof domain, servers, &serverCount) == 0 && serverCount > 0)
        (void)dnsc_alloc(&d->dns, nullptr, servers, serverCount);

    int err = sip_alloc(&d->stack, d->dns, hashSize(config.maxTransactions), hashSize(config.maxTransactions),
                        hashSize(config.maxConnections), "KVR", nullptr, d);
    if (err != 0)
        return SIPTK_ERROR;
    {
        // An address that cannot be bound (one going away, a tentative one)
        // is left out; the stack needs one UDP address at least.
        size_t udp = 0;
        for (size_t i = 0; i < config.udpAddresses.size(); ++i) {
            sa local;
            if (sa_set_str(&local, config.udpAddresses[i].c_str(), config.udpPorts[i]) == 0 &&
                sip_transp_add(d->stack, SIP_TRANSP_UDP, &local) == 0)
                ++udp;
            else
                d->writeLog(config.defaultLogFilters, LOG_FILTER_ERROR,
                            "UDP address " + config.udpAddresses[i] + " could not be bound");
        }
        if (udp == 0)
            goto fail;
        d->intake.context = d;
        d->intake.rewrite = &Impl::rewriteCallVia;
        d->intake.log = [](void* context, const std::string& text) {
            Impl* self = static_cast<Impl*>(context);
            self->writeLog(self->config.defaultLogFilters, LOG_FILTER_WARNING, text);
        };
        if (attachUdpIntake(d->stack, &d->intake) != udp)
            d->writeLog(config.defaultLogFilters, LOG_FILTER_WARNING,
                        "UDP datagrams above 8192 bytes cannot be read on every address");
        for (size_t i = 0; config.tcpEnabled && i < config.tcpAddresses.size() && i < config.tcpPorts.size(); ++i) {
            sa local;
            if (sa_set_str(&local, config.tcpAddresses[i].c_str(), config.tcpPorts[i]) != 0 ||
                sip_transp_add(d->stack, SIP_TRANSP_TCP, &local) != 0)
                d->writeLog(config.defaultLogFilters, LOG_FILTER_ERROR,
                            "TCP address " + config.tcpAddresses[i] + " could not be bound");
        }
    }
    // INVITE dialogs first: the out-of-dialog listener takes what is left.
    if (sipsess_listen(&d->sessions, d->stack, static_cast<int>(hashSize(config.maxCallLegs)), &Impl::onInvite, d) != 0)
        goto fail;
    if (sip_listen(&d->listener, d->stack, true, &Impl::onRequest, d) != 0)
        goto fail;
    if (mqueue_alloc(&d->queue, &Impl::onQueue, d) != 0)
        goto fail;
    sip_set_trace_handler(d->stack, &Impl::onTrace);
    return SIPTK_OK;

fail:
    d->listener = static_cast<sip_lsnr*>(mem_deref(d->listener));
    d->sessions = static_cast<sipsess_sock*>(mem_deref(d->sessions));
    sip_close(d->stack, true);
    d->stack = static_cast<sip*>(mem_deref(d->stack));
    d->queue = static_cast<mqueue*>(mem_deref(d->queue));
    return SIPTK_ERROR;
}

void Stack::setOfflineHeaderSink(std::function<void(int, const std::vector<std::string>&)> fn)
{
    m_impl->headerSink = std::move(fn);
}

void Stack::setTransactionEvents(TransactionEvents* events)
{
    m_impl->events = events;
}

int Stack::run(std::function<bool()> keepRunning, unsigned checkMs)
{
    Impl* d = m_impl;
    if (d->stack == nullptr || tl_stack != d)
        return SIPTK_ILLEGAL_ACTION;
    d->keepRunning = std::move(keepRunning);
    d->checkMs = checkMs;
    {
        ZQMutexLock lock(d->postMutex);
        d->running.store(true, std::memory_order_release);
    }
    installTimerWheel();
    tmr_start(&d->checkTimer, checkMs, &Impl::onCheck, d);
    int err = re_main(nullptr);
    tmr_cancel(&d->checkTimer);
    removeTimerWheel();
    std::deque<std::function<void()>> dropped;
    {
        ZQMutexLock lock(d->postMutex);
        d->running.store(false, std::memory_order_release);
        dropped.swap(d->posted);
    }
    // Closures never run are destroyed here, which tells their waiters.
    dropped.clear();
    return err == 0 ? SIPTK_OK : SIPTK_ERROR;
}

bool Stack::loopRunning() const
{
    return m_impl->running.load(std::memory_order_acquire);
}

bool Stack::isStackThread() const
{
    return tl_stack == m_impl;
}

bool Stack::post(std::function<void()> fn)
{
    Impl* d = m_impl;
    {
        ZQMutexLock lock(d->postMutex);
        if (!d->running.load(std::memory_order_acquire) || d->queue == nullptr)
            return false;
        d->posted.push_back(std::move(fn));
        d->pendingPosts.fetch_add(1, std::memory_order_relaxed);
    }
    (void)mqueue_push(d->queue, 0, nullptr);
    return true;
}

namespace {

// Shared between a runSync caller and its closure: the closure's copy going
// away (after running, or unrun when the loop ended) sets done.
struct SyncState {
    ZQThreadOnlyMutex mutex;
    ZQConditionSignal signal;
    bool done = false;
    bool ran = false;
};

struct SyncNotifier {
    std::shared_ptr<SyncState> state;
    ~SyncNotifier()
    {
        ZQMutexLock lock(state->mutex);
        state->done = true;
        state->signal.signalCondition();
    }
};

} // namespace

bool Stack::runSync(std::function<void()> fn)
{
    if (isStackThread()) {
        fn();
        return true;
    }
    auto state = std::make_shared<SyncState>();
    {
        auto notifier = std::make_shared<SyncNotifier>();
        notifier->state = state;
        if (!post([fn = std::move(fn), notifier] {
                fn();
                notifier->state->ran = true;
            }))
            return false;
    }
    ZQMutexLock lock(state->mutex);
    while (!state->done)
        state->signal.waitForCondition(state->mutex, 1000L);
    return state->ran;
}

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

int Stack::feed(const char* bytes, size_t length)
{
    if (!m_impl->offline)
        return SIPTK_ILLEGAL_ACTION;
    std::unique_ptr<Message> message = Message::decode(bytes, length);
    if (!message)
        return SIPTK_BAD_PARAM;
    if (!message->isRequest())
        return SIPTK_OK;
    m_impl->handleRequest(message->m_impl->msg);
    return SIPTK_OK;
}

bool Stack::reserveCallLeg()
{
    unsigned now = m_impl->callLegs.load(std::memory_order_relaxed);
    do {
        if (now >= static_cast<unsigned>(m_impl->config.maxCallLegs)) {
            m_impl->outOfResources.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
    } while (!m_impl->callLegs.compare_exchange_weak(now, now + 1, std::memory_order_relaxed));
    return true;
}

void Stack::releaseCallLeg()
{
    unsigned now = m_impl->callLegs.load(std::memory_order_relaxed);
    while (now > 0 && !m_impl->callLegs.compare_exchange_weak(now, now - 1, std::memory_order_relaxed)) {
    }
}

Resources Stack::resources() const
{
    const Impl* d = m_impl;
    const StackConfig& c = d->config;
    Resources r;
    r.callLegs = {static_cast<unsigned>(c.maxCallLegs), d->callLegs.load(std::memory_order_relaxed)};
    r.transactions = {static_cast<unsigned>(c.maxTransactions), d->transactions.load(std::memory_order_relaxed)};
    r.connections = {static_cast<unsigned>(c.maxConnections), d->connectionCount.load(std::memory_order_relaxed)};
    unsigned posts = d->pendingPosts.load(std::memory_order_relaxed);
    r.readBuffers = {static_cast<unsigned>(c.numOfReadBuffers), 0};
    r.queueElements = {static_cast<unsigned>(c.processingQueueSize), posts};
    r.queueEvents = {static_cast<unsigned>(c.processingQueueSize), posts};
    unsigned refused = d->outOfResources.load(std::memory_order_relaxed);
    r.outOfResourceEvents = {refused, refused};
    // Messages are held by the live transactions.
    r.msgPool = {static_cast<unsigned>(c.maxTransactions), d->transactions.load(std::memory_order_relaxed)};
    return r;
}

const StackConfig& Stack::config() const
{
    return m_impl->config;
}

void Stack::setLagLimit(int milliseconds)
{
    m_impl->lagLimitMs.store(milliseconds > 0 ? milliseconds : kDefaultLagLimitMs, std::memory_order_relaxed);
}

LoadReport Stack::loadReport() const
{
    LoadReport r;
    m_impl->lag.read(tmr_jiffies(), r);
    r.refusedInvites = m_impl->refusedInvites.load(std::memory_order_relaxed);
    r.lagLimitMs = m_impl->lagLimitMs.load(std::memory_order_relaxed);
    return r;
}

// ---------------------------------------------------------------- transaction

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
            tmr_start(&t->timer, 0, &Impl::onServerEnd, t);
    }
    return SIPTK_OK;
}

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
        if (hasLineBreak(request.viaHost) || hasLineBreak(request.contactHost) ||
            request.viaHost.find_first_of(" ;,") != std::string::npos ||
            request.contactHost.find_first_of(" ;,<>") != std::string::npos)
            return EINVAL;
        int err = rewriteVia(mb, request.viaHost);
        if (err != 0)
            return err;
        std::string host = !request.contactHost.empty() ? request.contactHost : hostText(*src);
        std::string user = t->contactUser.empty() ? std::string() : t->contactUser + "@";
        return mbuf_printf(mb, "Contact: <sip:%s%s:%u%s>\r\n", user.c_str(), host.c_str(), sa_port(src),
                           tp == SIP_TRANSP_TCP ? ";transport=tcp" : "");
    } catch (...) {
        return ENOMEM;
    }
}

void Transaction::Impl::onResponse(int err, const sip_msg* msg, void* arg)
{
    Impl* t = static_cast<Impl*>(arg);
    try {
        if (err != 0 || msg == nullptr) {
            t->pending = false;
            t->finish(err == ETIMEDOUT ? TRANSC_REASON_TIME_OUT : TRANSC_REASON_NETWORK_ERROR);
            return;
        }
        t->received.reset(new Message(new Message::Impl{static_cast<sip_msg*>(mem_ref(const_cast<sip_msg*>(msg)))}));
        if (msg->scode < 200)
            return;
        t->pending = false;
        t->raise(TRANSC_STATE_CLIENT_GEN_FINAL_RESPONSE_RCVD, TRANSC_REASON_NORMAL);
        t->finish(TRANSC_REASON_NORMAL);
    } catch (...) {
    }
}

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
    pl_set_str(&uriText, requestUri.c_str());
    struct uri route;
    if (uri_decode(&route, &uriText) != 0)
        return SIPTK_BAD_PARAM;
    t->method = method.substr(0, 19);
    size_t sipAt = from.find("sip:");
    size_t at = sipAt == std::string::npos ? std::string::npos : from.find('@', sipAt);
    size_t close = sipAt == std::string::npos ? std::string::npos : from.find('>', sipAt);
    if (at != std::string::npos && (close == std::string::npos || at < close))
        t->contactUser = from.substr(sipAt + 4, at - sipAt - 4);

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
        tmr_start(&t->timer, 0, &Impl::onServerEnd, t);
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

// ---------------------------------------------------------------- registration client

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

// ---------------------------------------------------------------- call legs

struct CallLeg::Impl {
    Impl(Stack::Impl* owner, int dir) : stack(owner), face(this), direction(dir)
    {
        tmr_init(&proceeding);
        tmr_init(&endTimer);
    }

    Stack::Impl* stack;
    CallLeg face;
    std::atomic<int> refs{1}; // the layer's, until the leg is finished
    void* app = nullptr;
    int direction;
    sipsess* sess = nullptr;
    sip_msg* invite = nullptr; // incoming: the INVITE, one reference of ours
    std::unique_ptr<Message> received;
    std::string local;
    bool kept = false;        // incoming: a session answers it
    bool answered = false;    // incoming: 200 sent
    bool established = false;
    bool ended = false;       // DISCONNECTED raised or about to be
    bool finished = false;    // libre let go, layer reference dropped
    bool counted = false;     // holds one of the stack's call legs
    int lastProvisional = 0;
    int pendingReason = CALL_LEG_REASON_UNDEFINED;
    struct tmr proceeding;
    struct tmr endTimer;
    std::string viaHost;     // empty: libre's
    std::string contactHost; // empty: libre's
    std::string callId;      // its entry in the stack's Via hosts, when set

    // The contact user libre prints: a whole URI with contactHost.
    std::string contactFor(const std::string& user, uint16_t port, sip_transp tp) const
    {
        if (contactHost.empty())
            return user;
        return "sip:" + user + "@" + contactHost + ":" + std::to_string(port) +
               (tp == SIP_TRANSP_TCP ? ";transport=tcp" : "");
    }
    void noteCallId(const pl& id)
    {
        if (viaHost.empty() || !pl_isset(&id))
            return;
        callId.assign(id.p, id.l);
        stack->viaHosts[callId] = viaHost;
    }

    static Impl* of(void* arg) { return static_cast<Impl*>(arg); }

    void setReceived(const sip_msg* msg)
    {
        if (msg == nullptr)
            return;
        received.reset(new Message(new Message::Impl{static_cast<sip_msg*>(mem_ref(const_cast<sip_msg*>(msg)))}));
        std::string dst = hostText(msg->dst);
        if (!dst.empty() && dst != "0.0.0.0")
            local = dst;
    }
    void raise(int state, int reason)
    {
        if (finished || stack->callEvents == nullptr)
            return;
        try {
            stack->callEvents->callLegStateChanged(face, app, state, reason);
        } catch (...) {
        }
    }
    // Frees what libre holds and drops the layer's reference. Stack thread.
    void finish()
    {
        if (finished)
            return;
        finished = true;
        ended = true;
        tmr_cancel(&proceeding);
        tmr_cancel(&endTimer);
        sess = static_cast<sipsess*>(mem_deref(sess));
        // After the session: libre may send its BYE as it lets go.
        if (!callId.empty()) {
            stack->viaHosts.erase(callId);
            callId.clear();
        }
        invite = static_cast<sip_msg*>(mem_deref(invite));
        received.reset();
        if (counted) {
            counted = false;
            Stack::Impl* d = stack;
            unsigned now = d->callLegs.load(std::memory_order_relaxed);
            while (now > 0 && !d->callLegs.compare_exchange_weak(now, now - 1, std::memory_order_relaxed)) {
            }
        }
        face.release();
    }
    // DISCONNECTED and TERMINATED, then the end.
    void end(int reason)
    {
        if (finished)
            return;
        ended = true;
        tmr_cancel(&proceeding);
        raise(CALL_LEG_STATE_DISCONNECTED, reason);
        raise(CALL_LEG_STATE_TERMINATED, reason);
        finish();
    }
    // The end on the next turn of the loop, outside the caller's handler.
    void endLater(int reason)
    {
        ended = true;
        pendingReason = reason;
        tmr_start(&endTimer, 0, &Impl::onEndTimer, this);
    }
    static void onEndTimer(void* arg) { of(arg)->end(of(arg)->pendingReason); }
    static void onProceedingTimeout(void* arg)
    {
        Impl* c = of(arg);
        if (!c->ended && !c->established)
            c->raise(CALL_LEG_STATE_PROCEEDING_TIMEOUT, CALL_LEG_REASON_UNDEFINED);
    }

    static int onOffer(mbuf** descp, const sip_msg* msg, void* arg);
    static int onAnswer(const sip_msg* msg, void* arg);
    static void onProgress(const sip_msg* msg, void* arg);
    static void onEstablished(const sip_msg* msg, void* arg);
    static void onInfo(sip* stack, const sip_msg* msg, void* arg);
    static void onClose(int err, const sip_msg* msg, void* arg);
    static int onAuth(char** user, char** password, const char* realm, void* arg);
};

namespace {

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
    mb->pos = 0;
    return mb;
}

void noResponse(int, const sip_msg*, void*) {}

} // namespace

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
        code = 500;
    }
    if (code != 0 || answer.empty())
        return EPROTO;
    *descp = bodyBuffer(answer);
    return *descp != nullptr ? 0 : ENOMEM;
}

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

void CallLeg::Impl::onEstablished(const sip_msg* msg, void* arg)
{
    Impl* c = of(arg);
    c->setReceived(msg);
    c->established = true;
    tmr_cancel(&c->proceeding);
    if (c->ended)
        return;
    c->raise(CALL_LEG_STATE_CONNECTED, c->direction == CALL_LEG_DIRECTION_OUTGOING ? CALL_LEG_REASON_REMOTE_ACCEPTED
                                                                                   : CALL_LEG_REASON_REMOTE_ACK);
}

void CallLeg::Impl::onInfo(sip* stack, const sip_msg* msg, void* arg)
{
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
        if (err == ETIMEDOUT)
            reason = CALL_LEG_REASON_LOCAL_TIME_OUT;
        else if (err == ECONNRESET && c->established)
            reason = CALL_LEG_REASON_REMOTE_DISCONNECTED; // BYE
        else if (err == ECONNRESET)
            reason = CALL_LEG_REASON_REMOTE_CANCELED;
        else if (err == ENOMEM)
            reason = CALL_LEG_REASON_OUT_OF_RESOURCES;
    }
    if (c->ended)
        return;
    // libre is still inside the session: let go of it on the next turn.
    c->ended = true;
    c->raise(CALL_LEG_STATE_DISCONNECTED, reason);
    c->raise(CALL_LEG_STATE_TERMINATED, reason);
    tmr_cancel(&c->proceeding);
    c->pendingReason = reason;
    tmr_start(&c->endTimer, 0, [](void* a) { of(a)->finish(); }, c);
}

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
const Message* CallLeg::receivedMessage() const { return m_impl->received.get(); }
std::string CallLeg::localAddress() const { return m_impl->local; }
bool CallLeg::ended() const { return m_impl->ended; }

int CallLeg::setLocalHosts(const std::string& viaHost, const std::string& contactHost)
{
    Impl* c = m_impl;
    if (c->sess != nullptr || c->ended)
        return SIPTK_ILLEGAL_ACTION;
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

int CallLeg::respond(int code, const std::vector<std::string>& headers)
{
    Impl* c = m_impl;
    if (c->kept || c->ended || c->invite == nullptr || !tl_stack)
        return SIPTK_ILLEGAL_ACTION;
    if (code < 100 || code > 699 || (code > 100 && code < 300))
        return SIPTK_BAD_PARAM;
    std::string extra;
    if (!joinHeaders(headers, extra))
        return SIPTK_BAD_PARAM;
    if (c->stack->offline) {
        if (c->stack->headerSink)
            c->stack->headerSink(code, headers);
        if (c->stack->sink)
            c->stack->sink(code, reasonPhrase(code));
    } else if (sip_replyf(c->stack->stack, c->invite, static_cast<uint16_t>(code), reasonPhrase(code),
                          "%sContent-Length: 0\r\n\r\n", extra.c_str()) != 0) {
        return SIPTK_ERROR;
    }
    if (code >= 300)
        c->ended = true; // finished when the offering event returns
    return SIPTK_OK;
}

int CallLeg::acceptProvisional(int code, const std::string& contactUser)
{
    Impl* c = m_impl;
    if (c->kept || c->ended || c->invite == nullptr || c->stack->sessions == nullptr)
        return SIPTK_ILLEGAL_ACTION;
    if (code <= 100 || code >= 200 || contactUser.empty() || hasLineBreak(contactUser))
        return SIPTK_BAD_PARAM;
    std::string contact = c->contactFor(contactUser, sa_port(&c->invite->dst), c->invite->tp);
    int err = sipsess_accept(&c->sess, c->stack->sessions, c->invite, static_cast<uint16_t>(code),
                             reasonPhrase(code), contact.c_str(), "application/sdp", nullptr, nullptr, nullptr,
                             false, &Impl::onOffer, &Impl::onAnswer, &Impl::onEstablished, &Impl::onInfo, nullptr,
                             &Impl::onClose, c, nullptr);
    if (err != 0) {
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
    if (code == c->lastProvisional)
        return SIPTK_OK;
    if (sipsess_progress(c->sess, static_cast<uint16_t>(code), reasonPhrase(code), nullptr, nullptr) != 0)
        return SIPTK_ERROR;
    c->lastProvisional = code;
    return SIPTK_OK;
}

int CallLeg::accept(const std::string& sdpBody)
{
    Impl* c = m_impl;
    if (!c->kept || c->answered || c->ended || c->sess == nullptr)
        return SIPTK_ILLEGAL_ACTION;
    mbuf* desc = bodyBuffer(sdpBody);
    if (desc == nullptr)
        return SIPTK_BAD_PARAM;
    int err = sipsess_answer(c->sess, 200, "OK", desc, nullptr);
    mem_deref(desc);
    if (err != 0)
        return SIPTK_ERROR;
    c->answered = true;
    return SIPTK_OK;
}

int CallLeg::reject(int code)
{
    Impl* c = m_impl;
    if (code < 300 || code > 699)
        return SIPTK_BAD_PARAM;
    if (!c->kept)
        return respond(code);
    if (c->answered || c->ended || c->sess == nullptr)
        return SIPTK_ILLEGAL_ACTION;
    if (sipsess_reject(c->sess, static_cast<uint16_t>(code), reasonPhrase(code), nullptr) != 0)
        return SIPTK_ERROR;
    c->endLater(CALL_LEG_REASON_LOCAL_DISCONNECTED);
    return SIPTK_OK;
}

int CallLeg::make(const MakeSettings& s)
{
    Impl* c = m_impl;
    if (c->direction != CALL_LEG_DIRECTION_OUTGOING || c->sess != nullptr || c->ended)
        return SIPTK_ILLEGAL_ACTION;
    if (c->stack->sessions == nullptr)
        return SIPTK_NOT_RUNNING;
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
    const char* routev[1] = {route.c_str()};
    mbuf* desc = bodyBuffer(s.sdpBody);
    if (desc == nullptr)
        return SIPTK_OUT_OF_RESOURCES;
    const StackConfig& config = c->stack->config;
    bool tcp = s.transport == TRANSPORT_TCP;
    uint16_t port = tcp ? (config.tcpPorts.empty() ? 5060 : config.tcpPorts[0])
                        : (config.udpPorts.empty() ? 5060 : config.udpPorts[0]);
    std::string contact = c->contactFor(s.contactUser, port, tcp ? SIP_TRANSP_TCP : SIP_TRANSP_UDP);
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
    const char* callId = sip_dialog_callid(sipsess_dialog(c->sess));
    if (callId != nullptr) {
        pl id;
        pl_set_str(&id, callId);
        c->noteCallId(id);
    }
    tmr_start(&c->proceeding, kProceedingTimeoutMs, &Impl::onProceedingTimeout, c);
    return SIPTK_OK;
}

int CallLeg::cancel()
{
    Impl* c = m_impl;
    if (c->ended || c->sess == nullptr)
        return SIPTK_ILLEGAL_ACTION;
    if (c->direction != CALL_LEG_DIRECTION_OUTGOING || c->established)
        return SIPTK_ILLEGAL_ACTION;
    // Letting go of a session still inviting makes libre send CANCEL.
    c->sess = static_cast<sipsess*>(mem_deref(c->sess));
    c->endLater(CALL_LEG_REASON_LOCAL_DISCONNECTED);
    return SIPTK_OK;
}

int CallLeg::info(const std::string& contentType, const std::string& body)
{
    Impl* c = m_impl;
    if (c->ended || c->sess == nullptr || !c->established)
        return SIPTK_ILLEGAL_ACTION;
    if (hasLineBreak(contentType))
        return SIPTK_BAD_PARAM;
    mbuf* mb = bodyBuffer(body);
    int err = sipsess_info(c->sess, contentType.c_str(), mb, &noResponse, nullptr);
    mem_deref(mb);
    return err == 0 ? SIPTK_OK : SIPTK_ERROR;
}

int CallLeg::disconnect(int rejectCode)
{
    Impl* c = m_impl;
    if (c->ended)
        return SIPTK_OK;
    if (c->direction == CALL_LEG_DIRECTION_INCOMING && !c->kept) {
        // The final answer first: respond refuses a leg already ended.
        int result = respond(rejectCode >= 300 && rejectCode <= 699 ? rejectCode : 480);
        c->ended = true;
        return result;
    }
    if (c->direction == CALL_LEG_DIRECTION_INCOMING && !c->answered && c->sess != nullptr)
        (void)sipsess_reject(c->sess, static_cast<uint16_t>(rejectCode >= 300 && rejectCode <= 699 ? rejectCode : 480),
                             reasonPhrase(rejectCode >= 300 && rejectCode <= 699 ? rejectCode : 480), nullptr);
    // An established session sends BYE as it goes, one still inviting CANCEL.
    c->sess = static_cast<sipsess*>(mem_deref(c->sess));
    c->endLater(CALL_LEG_REASON_LOCAL_DISCONNECTED);
    return SIPTK_OK;
}

void Stack::setCallLegEvents(CallLegEvents* events)
{
    m_impl->callEvents = events;
}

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
