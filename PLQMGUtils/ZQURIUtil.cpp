/*
 * Takes stream URIs apart by searching for separators and cutting the text step by step, without a
 * general URI parser. The proxy resolver calls the splitter on the part before the first '?', then
 * calls itself on the rest until it reaches a plain URI, whose path it cuts out. The scheme tests
 * share one look-up over null-terminated tables. The debug number and the sort key are independent
 * helpers that keep no state between calls.
 */
#include "PLQMGUtils/ZQURIUtil.h"

#include <cwctype>

#include "PLQMGUtils/SockAddrStore.h"

namespace {

const char16_t kDefaultInstance[] = u"_definst_";

bool isOneOf(const ZQString& text, const char16_t* const* names)
{
    for (; *names != nullptr; ++names) {
        if (text.equalsIgnoreCase(ZQString(*names)))
            return true;
    }
    return false;
}

const char16_t* const kRtmpSchemes[] = {u"rtmp", u"rtmpt", u"rtmpe", u"rtmpte", nullptr};
const char16_t* const kWebSchemes[] = {u"http", u"https", nullptr};
// The schemes a proxy and the URI behind it may use.
const char16_t* const kProxySchemes[] = {u"rtmp", u"rtmpe", u"rtmpt", u"rtmpte", u"rtmps", u"rtmpd", nullptr};

ZQString after(const ZQString& s, int index, int skip)
{
    return s.substring(index + skip, -1);
}

} // namespace

InvalidProxyUri::InvalidProxyUri(const ZQString& uri) : m_uri(uri)
{
}

InvalidProxyUri::~InvalidProxyUri() = default;

bool zqSplitStreamUri(const ZQString& uri, ZQString* protocol, ZQString* host, int* port, ZQString* application,
                      ZQString* instance, ZQString* path, bool* local)
{
    int outPort = port != nullptr ? *port : -1;
    ZQString outProtocol;
    ZQString outHost;
    ZQString outApplication;
    ZQString outInstance = kDefaultInstance;
    bool outLocal = false;
    ZQString s = uri;

    // The order of the three tests matters: "://" also contains ":/", so the longer separator has
    // to be looked for first.
    int at = s.indexOf(u"://");
    if (at >= 0) {
        outProtocol = s.substring(0, at);
        s = after(s, at, 3);
        ZQString hostPart;
        int slash = s.indexOf(u'/');
        if (slash >= 0) {
            hostPart = s.substring(0, slash);
            s = after(s, slash, 1);
        } else {
            hostPart = s;
            s = ZQString();
        }
        if (hostPart.isEmpty())
            return false;
        SockAddrStore::parseHostPort(hostPart, outHost, outPort);
        // Port 0 turns into -1 here, so the check for 0 near the end refuses only the two local
        // forms.
        if (outPort == 0)
            outPort = -1;
    } else if ((at = s.indexOf(u":/")) >= 0) {
        outLocal = true;
        outProtocol = s.substring(0, at);
        s = after(s, at, 2);
        outHost = SockAddrStore::localHost();
    } else if ((at = s.indexOf(u"::")) >= 0) {
        outLocal = true;
        outProtocol = s.substring(0, at);
        s = after(s, at, 2);
        outHost = SockAddrStore::localHost();
        int slash = s.indexOf(u'/');
        if (slash >= 0) {
            outPort = s.substring(0, slash).atoi();
            s = after(s, slash, 1);
        } else {
            // Without a slash no port is read, and this 0 makes the final check refuse the URI.
            outPort = 0;
        }
    } else {
        return false;
    }

    ZQString outPath = s;
    int slash = s.indexOf(u'/');
    if (slash >= 0) {
        outApplication = s.substring(0, slash);
        s = after(s, slash, 1);
    } else {
        outApplication = s;
        s = ZQString();
    }
    if (!outApplication.isEmpty())
        outInstance = s.isEmpty() ? ZQString(kDefaultInstance) : s;
    else
        outInstance = ZQString();

    if (outProtocol.isEmpty() || outHost.isEmpty() || outPort == 0)
        return false;
    if (protocol != nullptr)
        *protocol = outProtocol;
    if (host != nullptr)
        *host = outHost;
    if (port != nullptr)
        *port = outPort;
    if (application != nullptr)
        *application = outApplication;
    if (instance != nullptr)
        *instance = outInstance;
    if (path != nullptr)
        *path = outPath;
    if (local != nullptr)
        *local = outLocal;
    return true;
}

// uri is a copy, so writing next or target cannot change the text being parsed. Both may already
// be written when an exception leaves the function.
bool zqResolveProxyUri(ZQString uri, ZQString* next, ZQString* target, ZQString* targetPath)
{
    auto plain = [&]() {
        if (next != nullptr)
            *next = uri;
        if (target != nullptr)
            *target = uri;
        return false;
    };
    int question = uri.indexOf(u'?');
    if (question < 0)
        return plain();
    ZQString rest = after(uri, question, 1);
    // Lower case serves the comparison only; rest keeps its spelling for the outputs. A query that
    // does not begin with one of the prefixes, such as "?id=1", makes the URI plain.
    ZQString lowered = rest;
    lowered.toLowerCase();
    static const char16_t* const kPrefixes[] = {u"rtmp://", u"rtmpe://", u"rtmpt://",
                                                u"rtmpte://", u"rtmps://", u"rtmpd://"};
    bool chained = false;
    for (const char16_t* prefix : kPrefixes) {
        if (lowered.indexOf(prefix) == 0) {
            chained = true;
            break;
        }
    }
    if (!chained)
        return plain();

    ZQString proxy = uri.substring(0, question);
    ZQString protocol;
    ZQString host;
    int port = -1;
    ZQString application;
    ZQString instance;
    if (!zqSplitStreamUri(proxy, &protocol, &host, &port, &application, &instance, nullptr, nullptr) ||
        !isOneOf(protocol, kProxySchemes) || host.isEmpty() || !application.isEmpty() || !instance.isEmpty() ||
        question == 0 || uri.charAt(question - 1) != u'/')
        throw InvalidProxyUri(uri);

    if (rest.isEmpty())
        throw InvalidProxyUri(uri);
    // The outputs may be null; the chain is still walked through locals.
    ZQString localTarget;
    ZQString* finalTarget = target != nullptr ? target : &localTarget;
    if (next != nullptr)
        *next = rest;
    // Passing finalTarget twice lets each deeper level overwrite it until it holds the last URI.
    // True means a deeper level has already set targetPath; false means rest was plain and its
    // path is cut out below.
    if (zqResolveProxyUri(rest, finalTarget, finalTarget, targetPath))
        return true;

    const ZQString& last = *finalTarget;
    int colon = last.indexOf(u':');
    if (colon < 0)
        throw InvalidProxyUri(uri);
    ZQString tail = after(last, colon, 2);
    if (tail.isEmpty())
        throw InvalidProxyUri(uri);
    if (tail.charAt(0) == u'/')
        tail = after(tail, 0, 1);
    if (tail.isEmpty())
        throw InvalidProxyUri(uri);
    int slash = tail.indexOf(u'/');
    if (slash < 0)
        throw InvalidProxyUri(uri);
    tail = after(tail, slash, 1);
    if (tail.isEmpty())
        throw InvalidProxyUri(uri);
    if (targetPath != nullptr)
        *targetPath = tail;
    return true;
}

// rtmps and rtmpd may appear in a proxy chain but give false here.
bool zqIsRtmpScheme(const ZQString& scheme)
{
    return isOneOf(scheme, kRtmpSchemes);
}

bool zqIsWebScheme(const ZQString& scheme)
{
    return isOneOf(scheme, kWebSchemes);
}

int zqGetDebugRequestId(const ZQString& uri)
{
    int at = uri.indexOf(u"?_wdx_debugreq_");
    if (at < 0)
        at = uri.indexOf(u"&_wdx_debugreq_");
    if (at < 0)
        return 0;
    ZQString argument = after(uri, at, 1);
    // Cutting at '&' before looking for '=' keeps a later argument's value out:
    // "?_wdx_debugreq_&y=2" gives 0, while "?_wdx_debugreq_=7&y=2" gives 7.
    int amp = argument.indexOf(u'&');
    if (amp >= 0)
        argument = argument.substring(0, amp);
    int eq = argument.indexOf(u'=');
    if (eq < 0)
        return 0;
    return after(argument, eq, 1).atoi();
}

ZQString zqNumericSortKey(const ZQString& text)
{
    ZQString out;
    ZQString run;
    auto flush = [&]() {
        if (run.isEmpty())
            return;
        // Beyond nine digits the value would not fit: the run stays as it is.
        if (run.length() > 9) {
            out += run;
            run = ZQString();
            return;
        }
        // Five is a minimum width: "1.9" becomes "00001.00009" and "1.10" becomes "00001.00010",
        // while "123456" keeps its six digits. "7" and "007" get the same key.
        ZQString number;
        number.format(u"%05d", run.atoi());
        out += number;
        run = ZQString();
    };
    for (int i = 0; i < text.length(); ++i) {
        char16_t c = text.charAt(i);
        if (std::iswdigit(static_cast<wint_t>(c))) {
            run += c;
        } else {
            flush();
            out += c;
        }
    }
    // A run that reaches the end of the text has no following character to flush it.
    flush();
    return out;
}
