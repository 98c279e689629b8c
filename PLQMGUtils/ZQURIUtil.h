// Stream URI utilities over the media server's form
// scheme://host[:port]/application[/instance]: splitting, proxy chains
// written as a proxy URI, '?', and the next URI, scheme tests, the debug
// request number of a query and a numeric sort key.
//
// Threads: free functions without state; any thread. Name look-ups happen
// only through the process's local-host setting (SockAddrStore::localHost).
#ifndef KVR_PLQMGUTILS_ZQURIUTIL_H
#define KVR_PLQMGUTILS_ZQURIUTIL_H

#include "PLQMGUtils/ZQException.h"
#include "PLQMGUtils/ZQString.h"

// A proxy chain that does not have the proxy form; carries the URI of the
// level at which the chain broke. The reason text stays empty.
class InvalidProxyUri : public ZQException {
public:
    explicit InvalidProxyUri(const ZQString& uri);
    InvalidProxyUri(const InvalidProxyUri& other) = default;
    InvalidProxyUri& operator=(const InvalidProxyUri& other) = default;
    ~InvalidProxyUri() override;

    const ZQString& getUri() const { return m_uri; }

private:
    ZQString m_uri;
};

// Splits uri. True when it could be split; only then are the outputs
// written, each only when its pointer is not null. *port is also read as
// the default port (-1 when port is null). Forms: "p://host[:port]/rest",
// "p:/rest" (the local host, the default port) and "p::port/rest" (the
// local host); local tells the last two. instance is "_definst_" when the
// path names only an application, empty when it names none.
bool zqSplitStreamUri(const ZQString& uri, ZQString* protocol, ZQString* host, int* port, ZQString* application,
                      ZQString* instance, ZQString* path, bool* local);

// True when uri is a proxy chain "rtmp://proxy[:port]/?next": next receives
// everything after the first '?', target the last URI of the chain and
// targetPath that URI's application path. False for a plain URI (next and
// target then receive uri). Throws InvalidProxyUri for a malformed chain.
bool zqResolveProxyUri(ZQString uri, ZQString* next, ZQString* target, ZQString* targetPath);

// rtmp, rtmpt, rtmpe, rtmpte / http, https; any case.
bool zqIsRtmpScheme(const ZQString& scheme);
bool zqIsWebScheme(const ZQString& scheme);

// The number given to the query argument _wdx_debugreq_; 0 when absent.
int zqGetDebugRequestId(const ZQString& uri);

// text with every run of decimal digits replaced by its value written with
// at least five digits, so that "1.10" sorts after "1.9"; a run of more
// than nine digits is kept unchanged.
ZQString zqNumericSortKey(const ZQString& text);

#endif
