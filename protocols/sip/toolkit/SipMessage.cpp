// Received messages: decoding and read access to a libre sip_msg.
#include "protocols/sip/toolkit/SipStack_internal.h"

#include <cstring>

namespace siptk {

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

} // namespace siptk
