/*
 * Forwards stream address work to the foundation's functions; parseUrl adds a refusal of port 0,
 * and the string hash is computed here.
 */
#include "control/plqmg_control_http/util/ZQStreamUrl.h"

#include "PLQMGUtils/SockAddrStore.h"

namespace {

// "p://host:0/..." names port 0, which the foundation's splitter reads as
// no port at all; here it is a failed parse.
bool namesPortZero(const ZQString& url)
{
    int at = url.indexOf(u"://");
    if (at < 0)
        return false;
    ZQString rest = url.substring(at + 3, -1);
    int slash = rest.indexOf(u'/');
    ZQString hostPart = slash < 0 ? rest : rest.substring(0, slash);
    ZQString host;
    int port = -1;
    SockAddrStore::parseHostPort(hostPart, host, port);
    return port == 0;
}

} // namespace

uint32_t hashString(const char* text)
{
    uint32_t h = 0;
    if (text == nullptr)
        return 0;
    for (const char* p = text; *p != '\0'; ++p) {
        // The multiplication comes first, so it changes nothing for the first byte: "a" gives 97
        // (0x61), and "ab" gives 0x610098B3 ^ 0x62 = 0x610098D1. A byte of 0x80 or more also flips
        // the upper 24 bits, whatever the signedness of char.
        h *= 16777619u;
        h ^= uint32_t(int32_t(static_cast<signed char>(*p)));
    }
    return h;
}

bool parseUrl(const ZQString& url, ZQString* protocol, ZQString* host, ZQString* application, ZQString* instance)
{
    int port = -1;
    // Parsed into locals first, so a refused url leaves the caller's strings untouched.
    ZQString p, h, a, i;
    if (!zqSplitStreamUri(url, &p, &h, &port, &a, &i, nullptr, nullptr) || port == 0 || namesPortZero(url))
        return false;
    if (protocol != nullptr)
        *protocol = p;
    if (host != nullptr)
        *host = h;
    if (application != nullptr)
        *application = a;
    if (instance != nullptr)
        *instance = i;
    return true;
}

bool parseProxyUrl(const ZQString& url, ZQString* proxy, ZQString* target)
{
    ZQString path;
    return zqResolveProxyUri(url, proxy, target, &path);
}

bool isRtmpScheme(const ZQString& protocol)
{
    return zqIsRtmpScheme(protocol);
}

bool isHttpScheme(const ZQString& protocol)
{
    return zqIsWebScheme(protocol);
}

ZQString padNumbers(const ZQString& text)
{
    return zqNumericSortKey(text);
}

int debugRequestId(const ZQString& url)
{
    return zqGetDebugRequestId(url);
}
