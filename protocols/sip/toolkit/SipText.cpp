// Text helpers shared by the toolkit: header ids, addresses, reason
// phrases, header lines, the Via rewrite, and credential masking for logs.
#include "protocols/sip/toolkit/SipStack_internal.h"

#include <cctype>
#include <cstring>

namespace siptk {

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

} // namespace siptk
