/*
 * Turns parsed SIP messages into the plug-in's wide strings and back into header text, and turns
 * host names into addresses. The readers take a message that may be null and report absence by
 * false or an empty string. The resolvers share one pattern: isHostName decides whether a lookup
 * is needed, hostPart feeds the lookup, and portSuffix puts the port back on the result where the
 * function keeps it. buildPartyHeader passes its texts through the escaping and cleaning helpers
 * of the unnamed namespace before joining them. The SDP part writes selected fields to the debug
 * log, with known texts shown as numbers.
 */
#include "protocols/sip/SipHelpers.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "PLQMGUtils/ZQMBString.h"
#include "core/KVRLogger.h"
#include "platform/zqIfAddrs.h"
#include "platform/zqUdpRoute.h"
#include "protocols/sip/SipResolver.h"
#include "protocols/sip/sipManager.h"
#include "protocols/sip/toolkit/SdpMessage.h"

namespace {

// Limit on the whole list in getLocalAddresses, counting entries the caller already put there.
const size_t kMaxLocalAddresses = 10;
// The Via host is read into a buffer of this size, the From display name into
// one of 255 and then cut to 200.
const size_t kViaHostMax = 1023;
// One less than the 255 byte buffer, which leaves room for the terminating zero.
const size_t kDisplayNameMax = 254;
const size_t kDisplayNameCut = 200;

ZQString hostPart(const ZQString& text)
{
    // Cuts at the first colon, so "pbx:5070" gives "pbx". Together with portSuffix it splits a
    // text without losing a character.
    int colon = text.indexOf(u':');
    return colon < 0 ? text : text.substring(0, colon);
}

// The text from the first ':' on (":port"), empty without one.
ZQString portSuffix(const ZQString& text)
{
    int colon = text.indexOf(u':');
    return colon < 0 ? ZQString() : text.substring(colon, -1);
}

bool isLoopback(const std::string& dotted)
{
    // The dot belongs to the test: it ties the match to a complete first octet of 127. A shorter
    // or empty text simply compares unequal.
    return dotted.compare(0, 4, "127.") == 0;
}

ZQString defaultAddress()
{
    // Without a manager instance the result is empty, which isSameAddress takes as "no own address
    // known".
    sipManager* manager = sipManager::peekInstance();
    return manager != nullptr ? manager->getDefaultMgAddress() : ZQString();
}

bool isUnreserved(unsigned char c)
{
    // strchr also matches the terminating zero, so a NUL byte would count as unreserved here;
    // escapeUser drops NUL before it asks.
    return std::isalnum(c) || std::strchr("-_.!~*'()", c) != nullptr;
}

// RFC 3261 user: unreserved, escaped and the user-unreserved marks.
std::string escapeUser(const std::string& user)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : user) {
        // Dropped rather than encoded, so a line break in a user name leaves no trace in the URI.
        if (c == '\r' || c == '\n' || c == '\0')
            continue;
        // Works byte by byte on UTF-8: "a b" becomes "a%20b" and a two-byte letter becomes two
        // escapes. '@', ':' and '>' are not in the set and get encoded, and so does '%' (as %25),
        // so the input has to be unescaped text.
        if (isUnreserved(c) || std::strchr("&=+$,;?/", c) != nullptr) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string quoteDisplayName(const std::string& name)
{
    std::string out = "\"";
    for (char c : name) {
        if (c == '\r' || c == '\n' || c == '\0')
            continue;
        // The backslash goes in before the character, so a quote in the name cannot close the
        // quoted string early.
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

// Host and port texts keep only what a host or port may hold.
std::string cleanHost(const std::string& host)
{
    std::string out;
    for (unsigned char c : host) {
        // Other characters are left out, not encoded. Colon and brackets stay because a host may
        // carry its port or be a bracketed IPv6 address.
        if (std::isalnum(c) || std::strchr("-._:[]", c) != nullptr)
            out += static_cast<char>(c);
    }
    return out;
}

} // namespace

std::string toBytes(const ZQString& text)
{
    // The copy is made from a C string and therefore ends at the first NUL.
    return std::string(text.toMultiByte().c_str());
}

ZQString fromBytes(const std::string& text)
{
    return ZQString(text.c_str(), static_cast<int>(text.size()));
}

bool getHeader(const siptk::Message* message, siptk::HeaderType type, ZQString* value)
{
    if (message == nullptr || message->headerCount(type) == 0)
        return false;
    // A null value asks only whether the header is present. On false, *value is left as it was.
    if (value != nullptr)
        *value = fromBytes(message->headerValue(type));
    return true;
}

bool getContactAddress(const siptk::Message* message, siptk::Party& out)
{
    // Looks at the first Contact only. "Contact: *" is no address and gives false; isContactStar
    // is the test for it.
    return message != nullptr && message->party(siptk::HEADERTYPE_CONTACT, 0, out) && !out.star;
}

bool isContactStar(const siptk::Message* message)
{
    siptk::Party party;
    return message != nullptr && message->party(siptk::HEADERTYPE_CONTACT, 0, party) && party.star;
}

bool getExpires(const siptk::Message* message, int& seconds)
{
    if (message == nullptr)
        return false;
    // An expiry on a Contact takes precedence over the message's own: with a Contact saying 60 and
    // an Expires header of 3600 the result is 60. The first Contact that carries one decides.
    unsigned count = message->headerCount(siptk::HEADERTYPE_CONTACT);
    for (unsigned i = 0; i < count; ++i) {
        if (message->contactExpires(i, seconds))
            return true;
    }
    return message->expires(seconds);
}

bool hasSdpBody(const siptk::Message* message)
{
    // The comparison is exact, so a differently written type does not count as SDP.
    return message != nullptr && message->contentType() == "application/sdp";
}

ZQString getViaAddress(const siptk::Message* message)
{
    KVRLogger* log = KVRLogger::getInstance();
    std::string host;
    // Stays negative when the Via names no port; then the result is the bare host without a colon.
    int port = -1;
    if (message == nullptr || !message->via(host, port)) {
        log->log(SIP, DEBUG, "No Via header found");
        return ZQString();
    }
    if (host.empty()) {
        log->log(SIP, WARNING, "Could not get Address from Via Header, rv=%d", -1);
        return ZQString();
    }
    if (host.size() > kViaHostMax)
        host.resize(kViaHostMax);
    ZQString result = fromBytes(host);
    if (port >= 0)
        result += ZQString(":") + ZQString::toString(port);
    log->log(SIP, DEBUG, "Via address found - %S", result.c_str());
    return result;
}

ZQString getAddressPart(const siptk::Party& party, int part)
{
    if (part == SIP_PART_USER)
        return fromBytes(party.user);
    if (part != SIP_PART_HOST)
        return ZQString();
    ZQString host = fromBytes(party.host);
    // A port of -1 means none was given. The check for an empty host keeps a text such as ":5060"
    // from being returned as an address.
    if (party.port != -1 && !host.isEmpty())
        host += ZQString(":") + ZQString::toString(party.port);
    return host;
}

ZQString getPartyAddress(const siptk::Message* message, siptk::HeaderType header, int part)
{
    siptk::Party party;
    // A star party has neither user nor host, so it is treated like a missing header.
    if (message == nullptr || !message->party(header, 0, party) || party.star)
        return ZQString();
    if (part != SIP_PART_DISPLAY_NAME)
        return getAddressPart(party, part);
    // Display names are read from From only; for the other headers the result is empty.
    if (header != siptk::HEADERTYPE_FROM)
        return ZQString();
    std::string name = party.displayName;
    // Two cuts in a row: a name of 300 bytes goes to 254 and then to 200, while the warning
    // reports the received length, 300.
    if (name.size() > kDisplayNameMax)
        name.resize(kDisplayNameMax);
    if (name.size() > kDisplayNameCut) {
        KVRLogger::getInstance()->log(SIP, WARNING, "Truncating FROM display name of length=%d to 200 chars",
                                      static_cast<int>(party.displayName.size()));
        name.resize(kDisplayNameCut);
    }
    // Keeps what stands between the outer quotes. The cut above may have removed the closing
    // quote; then first and last are the same position and everything after the single quote is
    // taken.
    size_t first = name.find('"');
    if (first != std::string::npos) {
        size_t last = name.rfind('"');
        name = last > first ? name.substr(first + 1, last - first - 1) : name.substr(first + 1);
    }
    return fromBytes(name);
}

ZQString getParameter(const ZQString& text, const ZQString& name)
{
    if (name.isEmpty())
        return ZQString();
    // Takes the first place where the name occurs and skips one character after it, the '='. In
    // ";tag=ab;x=1" the name "tag" is at 1, the value starts at 1 + 3 + 1 = 5, and the next ';'
    // ends it, giving "ab".
    int at = text.indexOf(name.c_str());
    if (at < 0)
        return ZQString();
    int start = at + name.length() + 1;
    // True when the text ends right after the name, so there is no value to read.
    if (start > text.length())
        return ZQString();
    ZQString rest = text.substring(start, -1);
    int end = rest.indexOf(u';');
    return end < 0 ? rest : rest.substring(0, end);
}

ZQString buildPartyHeader(int kind, const ZQString& displayName, const ZQString& user, const ZQString& host,
                          const ZQString& port)
{
    std::string u = toBytes(user);
    std::string uri = "sip:";
    // A user that brings its own host wins over the host and port arguments, which are then
    // ignored: "7@pbx" gives "sip:7@pbx".
    size_t at = u.find('@');
    if (at != std::string::npos) {
        // A user with its own host: each side cleaned as a user and a host.
        uri += escapeUser(u.substr(0, at)) + "@" + cleanHost(u.substr(at + 1));
    } else {
        // Without a user the URI is just "sip:host", with no stray '@'.
        if (!u.empty())
            uri += escapeUser(u) + "@";
        std::string h = cleanHost(toBytes(host));
        uri += h;
        std::string p = cleanHost(toBytes(port));
        if (h.find(':') == std::string::npos && !p.empty())
            uri += ":" + p;
    }
    // Closes the '<' that each branch below puts in front of the URI.
    uri += ">";
    std::string text;
    // Any kind other than From and To yields a Contact. The returned text has no line end; an
    // empty From name becomes "KVR".
    if (kind == SIP_PARTY_FROM) {
        std::string name = toBytes(displayName);
        text = "From: " + quoteDisplayName(name.empty() ? std::string("KVR") : name) + " <" + uri;
    } else if (kind == SIP_PARTY_TO) {
        text = "To:<" + uri;
    } else {
        text = "Contact:<" + uri;
    }
    return fromBytes(text);
}

bool isHostName(const ZQString& text)
{
    if (text.isEmpty())
        return false;
    // Only the first character is examined: a leading ASCII letter means a name to look up. Dotted
    // addresses, "*" and bracketed IPv6 texts are not names, and the resolvers take them as
    // addresses.
    char16_t c = text.charAt(0);
    return c != u'*' && ((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'));
}

ZQString resolveAddress(const ZQString& text)
{
    if (!isHostName(text))
        return text;
    std::vector<std::string> found;
    // A successful lookup with no addresses is treated as a failure, which also keeps front() off
    // an empty vector.
    if (!sipres::lookup(sipres::LOOKUP_HOST_NAME, toBytes(hostPart(text)), found) || found.empty()) {
        KVRLogger::getInstance()->log(SIP, DEBUG, "Error : could not resolve the address (%S) error no. : %d\n",
                                      text.c_str(), 11001);
        return ZQString();
    }
    return fromBytes(found.front()) + portSuffix(text);
}

ZQString resolveAddressCached(const ZQString& text)
{
    if (!isHostName(text))
        return text;
    std::vector<std::string> found;
    // An empty result covers both a name not looked up yet and one without addresses; the caller
    // cannot tell them apart.
    if (!sipres::lastResult(sipres::LOOKUP_HOST_NAME, toBytes(hostPart(text)), found, true) || found.empty())
        return ZQString();
    return fromBytes(found.front()) + portSuffix(text);
}

void resolveAddresses(const ZQString& text, std::vector<ZQString>& out)
{
    // Cleared first, so after a failed lookup the caller sees an empty list and no older entries.
    out.clear();
    if (!isHostName(text)) {
        // Unlike resolveAddress, this function returns hosts without their port, for plain
        // addresses as well as for names.
        out.push_back(hostPart(text));
        return;
    }
    std::vector<std::string> found;
    if (!sipres::lookup(sipres::LOOKUP_HOST_NAME, toBytes(hostPart(text)), found)) {
        KVRLogger::getInstance()->log(SIP, DEBUG, "Error : could not resolve the addresses (%S) error no. : %d\n",
                                      text.c_str(), 11001);
        return;
    }
    for (const std::string& a : found)
        out.push_back(fromBytes(a));
}

ZQString dnsResolve(const ZQString& text)
{
    if (!isHostName(text))
        return text;
    std::vector<std::string> found;
    // Same steps as resolveAddress but with the LOOKUP_DNS_A kind, and a failure is not logged.
    if (!sipres::lookup(sipres::LOOKUP_DNS_A, toBytes(hostPart(text)), found) || found.empty())
        return ZQString();
    return fromBytes(found.front()) + portSuffix(text);
}

ZQString getHostAddress(const ZQString& hostName)
{
    // Debian maps the host name to 127.0.1.1: no address of 127.0.0.0/8 is
    // ever announced to peers.
    std::vector<std::string> found;
    if (!hostName.isEmpty())
        (void)sipres::lookup(sipres::LOOKUP_HOST_NAME, toBytes(hostName), found);
    for (auto it = found.rbegin(); it != found.rend(); ++it) {
        if (!isLoopback(*it))
            return fromBytes(*it);
    }
    std::vector<std::string> interfaces;
    zqUpIPv4Addresses(interfaces, 64);
    for (const std::string& a : interfaces) {
        if (!isLoopback(a))
            return fromBytes(a);
    }
    return ZQString();
}

bool isSameAddress(const ZQString& a, const ZQString& b)
{
    auto split = [](const ZQString& text, ZQString& host, ZQString& port) {
        int colon = text.indexOf(u':');
        host = colon < 0 ? text : text.substring(0, colon);
        // A missing port counts as 5060, so "pbx" and "PBX:5060" are the same address.
        port = colon < 0 ? ZQString("5060") : text.substring(colon + 1, -1);
        host.trim();
        port.trim();
        // The loopback address stands for this machine, so it is compared as the default address.
        // With no default known it stays as it is.
        if (host == u"127.0.0.1") {
            ZQString own = defaultAddress();
            if (!own.isEmpty())
                host = own;
        }
    };
    ZQString hostA, portA, hostB, portB;
    split(a, hostA, portA);
    split(b, hostB, portB);
    if (!hostA.equalsIgnoreCase(hostB))
        return false;
    // A port of "*" on either side matches every port, but only after the hosts have matched.
    if (portA == u"*" || portB == u"*")
        return true;
    // Compared as numbers, so leading zeros make no difference.
    return portA.atoi() == portB.atoi();
}

bool getLocalInterface(const ZQString& destination, char out[32])
{
    char local[32];
    // Only the host of the destination is used; the port is fixed at 5060. On failure out is not
    // written.
    if (!zqLocalAddressToward(toBytes(hostPart(destination)).c_str(), 5060, local, sizeof local))
        return false;
    if (std::strncmp(local, "169.254", 7) == 0) {
        KVRLogger::getInstance()->log(SIP, ERROR, "Invalid IP address(%s) being used, ignoring\n", local);
        return false;
    }
    // At most 31 characters plus the terminating zero, which exactly fills the caller's 32 bytes.
    size_t n = ::strnlen(local, 31);
    std::memcpy(out, local, n);
    out[n] = '\0';
    return true;
}

void getLocalAddresses(std::vector<std::string>& list, unsigned& count)
{
    // With a full list both list and count are left untouched, so the caller has to initialise
    // count.
    if (list.size() >= kMaxLocalAddresses)
        return;
    zqUpIPv4Addresses(list, kMaxLocalAddresses);
    count = static_cast<unsigned>(list.size());
}

int sdpEnumOf(SdpEnumKind kind, const std::string& text)
{
    static const char* const netTypes[] = {"IN"};
    static const char* const addrTypes[] = {"IP4", "IP6"};
    static const char* const media[] = {"audio", "video", "application", "data", "control"};
    static const char* const protocols[] = {"RTP/AVP", "RTP/SAVP", "udp"};
    // The position in a table is the number that gets logged, so entries must keep their order and
    // each count must equal its table's length.
    const char* const* names = netTypes;
    int count = 1;
    switch (kind) {
    case SDP_ENUM_NET_TYPE:
        break;
    case SDP_ENUM_ADDR_TYPE:
        names = addrTypes;
        count = 2;
        break;
    case SDP_ENUM_MEDIA:
        names = media;
        count = 5;
        break;
    case SDP_ENUM_PROTOCOL:
        names = protocols;
        count = 3;
        break;
    }
    for (int i = 0; i < count; ++i) {
        if (sdp::equalsNoCase(text, names[i]))
            return i;
    }
    // An unknown text gets the number after the last entry, for example 5 for media "image".
    return count;
}

void dumpSdp(const sdp::Message& message, bool offer)
{
    KVRLogger* log = KVRLogger::getInstance();
    // Leaves early so that no strings are built when debug logging is off.
    if (!log->shouldLog(DEBUG))
        return;
    log->log(SIP, DEBUG, offer ? "-- Some fields from offer SDP message: --\n"
                               : "-- Some fields from answer SDP message: --\n");
    log->log(SIP, DEBUG, "version field     : %s\n", std::to_string(message.version).c_str());
    log->log(SIP, DEBUG, "session           : %s\n", message.sessionName.c_str());
    log->log(SIP, DEBUG, "origin  field:\n");
    log->log(SIP, DEBUG, " username         : %s\n", message.origin.user.c_str());
    log->log(SIP, DEBUG, " session id       : %s\n", message.origin.sessionId.c_str());
    log->log(SIP, DEBUG, " version          : %s\n", message.origin.version.c_str());
    log->log(SIP, DEBUG, " address          : %s\n", message.origin.address.c_str());
    log->log(SIP, DEBUG, "connection field:\n");
    log->log(SIP, DEBUG, " nettype enum     : %d\n", sdpEnumOf(SDP_ENUM_NET_TYPE, message.connection.netType));
    log->log(SIP, DEBUG, " addr type enum   : %d\n", sdpEnumOf(SDP_ENUM_ADDR_TYPE, message.connection.addrType));
    log->log(SIP, DEBUG, " address          : %s\n", message.connection.address.c_str());
    // A message without t= line is written with "0 0".
    std::vector<std::string> times = message.times.empty() ? std::vector<std::string>{"0 0"} : message.times;
    for (size_t i = 0; i < times.size(); ++i) {
        const std::string& t = times[i];
        size_t blank = t.find(' ');
        // Without a blank, substr takes the whole text as the start time and the end time is 0.
        long long start = std::atoll(t.substr(0, blank).c_str());
        long long end = blank == std::string::npos ? 0 : std::atoll(t.substr(blank + 1).c_str());
        log->log(SIP, DEBUG, "Session Time %d:\n", static_cast<int>(i));
        log->log(SIP, DEBUG, " start            : %d\n", static_cast<int>(start));
        log->log(SIP, DEBUG, " end              : %d\n", static_cast<int>(end));
    }
    for (size_t i = 0; i < message.media.size(); ++i) {
        const sdp::Media& m = message.media[i];
        log->log(SIP, DEBUG, "Media Descr %d:\n", static_cast<int>(i));
        log->log(SIP, DEBUG, " media type enum  : %d\n", sdpEnumOf(SDP_ENUM_MEDIA, m.type));
        log->log(SIP, DEBUG, " port             : %d\n", m.port);
        log->log(SIP, DEBUG, " protocol enum    : %d\n", sdpEnumOf(SDP_ENUM_PROTOCOL, m.protocol));
        for (size_t f = 0; f < m.formats.size(); ++f)
            log->log(SIP, DEBUG, " format %d         : %s\n", static_cast<int>(f), m.formats[f].c_str());
    }
}
