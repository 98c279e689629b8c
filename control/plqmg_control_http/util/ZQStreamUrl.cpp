#include "control/plqmg_control_http/util/ZQStreamUrl.h"

#include "PLQMGUtils/SockAddrStore.h"

namespace {

const char16_t* const kProtocols[] = {u"rtmp", u"rtmpe", u"rtmpt", u"rtmpte", u"rtmps", u"rtmpd"};

bool isKnownProtocol(const ZQString& p)
{
    for (const char16_t* name : kProtocols) {
        if (p.equalsIgnoreCase(name))
            return true;
    }
    return false;
}

ZQString after(const ZQString& s, int index)
{
    return index >= s.length() ? ZQString() : s.substring(index, -1);
}

} // namespace

uint32_t hashString(const char* text)
{
    uint32_t h = 0;
    if (text == nullptr)
        return 0;
    for (const char* p = text; *p != '\0'; ++p) {
        h *= 16777619u;
        h ^= uint32_t(int32_t(static_cast<signed char>(*p)));
    }
    return h;
}

bool parseUrl(const ZQString& url, ZQString* protocol, ZQString* host, ZQString* application, ZQString* instance)
{
    ZQString proto, hostText, app, rest;
    int port = -1;
    int i;
    if ((i = url.indexOf(u"://")) >= 0) {
        proto = url.substring(0, i);
        rest = after(url, i + 3);
        int slash = rest.indexOf(u'/');
        ZQString hostPart = slash < 0 ? rest : rest.substring(0, slash);
        rest = slash < 0 ? ZQString() : after(rest, slash + 1);
        if (hostPart.isEmpty())
            return false;
        SockAddrStore::parseHostPort(hostPart, hostText, port);
    } else if ((i = url.indexOf(u":/")) >= 0) {
        proto = url.substring(0, i);
        rest = after(url, i + 2);
        hostText = SockAddrStore::localHost();
    } else if ((i = url.indexOf(u"::")) >= 0) {
        proto = url.substring(0, i);
        rest = after(url, i + 2);
        hostText = SockAddrStore::localHost();
        int slash = rest.indexOf(u'/');
        ZQString portText = slash < 0 ? rest : rest.substring(0, slash);
        port = portText.atoi();
        rest = slash < 0 ? ZQString() : after(rest, slash + 1);
    } else {
        return false;
    }
    int slash = rest.indexOf(u'/');
    app = slash < 0 ? rest : rest.substring(0, slash);
    ZQString instText = slash < 0 ? ZQString() : after(rest, slash + 1);
    ZQString inst;
    if (app.isEmpty())
        inst = ZQString();
    else if (instText.isEmpty())
        inst = u"_definst_";
    else
        inst = instText;
    if (proto.isEmpty() || hostText.isEmpty() || port == 0)
        return false;
    if (protocol != nullptr)
        *protocol = proto;
    if (host != nullptr)
        *host = hostText;
    if (application != nullptr)
        *application = app;
    if (instance != nullptr)
        *instance = inst;
    return true;
}

bool parseProxyUrl(const ZQString& url, ZQString* proxy, ZQString* target)
{
    auto notProxy = [&] {
        if (proxy != nullptr)
            *proxy = url;
        if (target != nullptr)
            *target = url;
        return false;
    };
    int q = url.indexOf(u'?');
    if (q < 0)
        return notProxy();
    ZQString next = after(url, q + 1);
    ZQString lower = next;
    lower.toLowerCase();
    bool chained = false;
    for (const char16_t* name : kProtocols) {
        ZQString prefix(name);
        prefix += u"://";
        if (lower.indexOf(prefix.c_str()) == 0)
            chained = true;
    }
    if (!chained)
        return notProxy();
    ZQString hop = url.substring(0, q);
    ZQString protocol, host, app, inst;
    if (!parseUrl(hop, &protocol, &host, &app, &inst) || !isKnownProtocol(protocol))
        throw InvalidProxyUri(url);
    if (host.isEmpty() || !app.isEmpty() || !inst.isEmpty() || q == 0 || url.charAt(q - 1) != u'/')
        throw InvalidProxyUri(url);
    if (next.isEmpty())
        throw InvalidProxyUri(url);
    if (next.indexOf(u'?') >= 0) {
        ZQString p2, t2;
        if (parseProxyUrl(next, &p2, &t2)) {
            if (proxy != nullptr)
                *proxy = hop;
            if (target != nullptr)
                *target = t2;
            return true;
        }
    }
    if (next.indexOf(u':') < 0)
        throw InvalidProxyUri(url);
    int c = next.indexOf(u":/");
    ZQString tail = c < 0 ? ZQString() : after(next, c + 2);
    if (tail.charAt(0) == u'/')
        tail = after(tail, 1);
    int slash = tail.indexOf(u'/');
    if (tail.isEmpty() || slash < 0 || after(tail, slash + 1).isEmpty())
        throw InvalidProxyUri(url);
    if (proxy != nullptr)
        *proxy = hop;
    if (target != nullptr)
        *target = next;
    return true;
}

bool isRtmpScheme(const ZQString& protocol)
{
    return protocol.equalsIgnoreCase(u"rtmp") || protocol.equalsIgnoreCase(u"rtmpt") ||
           protocol.equalsIgnoreCase(u"rtmpe") || protocol.equalsIgnoreCase(u"rtmpte");
}

bool isHttpScheme(const ZQString& protocol)
{
    return protocol.equalsIgnoreCase(u"http") || protocol.equalsIgnoreCase(u"https");
}

ZQString padNumbers(const ZQString& text)
{
    ZQString out;
    ZQString run;
    auto flush = [&] {
        if (run.isEmpty())
            return;
        if (run.length() > 9) {
            out += run;
        } else {
            ZQString padded;
            padded.format(u"%05d", run.atoi());
            out += padded;
        }
        run.clear();
    };
    for (int i = 0; i < text.length(); ++i) {
        char16_t c = text.charAt(i);
        if (c >= u'0' && c <= u'9') {
            run += c;
        } else {
            flush();
            out += c;
        }
    }
    flush();
    return out;
}

int debugRequestId(const ZQString& url)
{
    int i = url.indexOf(u"?_wdx_debugreq_");
    if (i < 0)
        i = url.indexOf(u"&_wdx_debugreq_");
    if (i < 0)
        return 0;
    ZQString param = after(url, i + 1);
    int amp = param.indexOf(u'&');
    if (amp >= 0)
        param = param.substring(0, amp);
    int eq = param.indexOf(u'=');
    return eq < 0 ? 0 : after(param, eq + 1).atoi();
}
