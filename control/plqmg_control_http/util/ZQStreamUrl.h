// The control module's names for the stream address utilities of the
// foundation (PLQMGUtils/ZQURIUtil.h: URL and proxy-chain parsing, scheme
// tests, number widening, the debug request number), and the 32-bit string
// hash. Pure functions; any thread.
#ifndef KVR_CONTROL_UTIL_ZQSTREAMURL_H
#define KVR_CONTROL_UTIL_ZQSTREAMURL_H

#include <cstdint>

#include "PLQMGUtils/ZQString.h"
#include "PLQMGUtils/ZQURIUtil.h"

// FNV-1 steps from 0 over the bytes taken as signed: h = h x 16777619,
// then h ^= the sign-extended byte. Null and "" give 0.
uint32_t hashString(const char* text);

// "proto://host[:port]/app/instance", "proto:/app/..." (local host) or
// "proto::port/app/..."; the instance defaults to "_definst_" when an
// application is given. Any out pointer may be null; they are filled only
// on success. Never throws.
bool parseUrl(const ZQString& url, ZQString* protocol, ZQString* host, ZQString* application,
              ZQString* instance);
// "proxyhop/?nexthop": false (both outs the url) when it is not a proxy
// url; true (outs: the proxy hop and the final address) for a valid chain;
// throws InvalidProxyUri (PLQMGUtils/ZQURIUtil.h) for a malformed one.
bool parseProxyUrl(const ZQString& url, ZQString* proxy, ZQString* target);
// rtmp, rtmpt, rtmpe, rtmpte (any case).
bool isRtmpScheme(const ZQString& protocol);
// http, https (any case).
bool isHttpScheme(const ZQString& protocol);
// Every run of digits as its value with "%05d" (a1.22 -> a00001.00022);
// runs longer than nine digits are copied unchanged.
ZQString padNumbers(const ZQString& text);
// The value of the query parameter "_wdx_debugreq_", or 0.
int debugRequestId(const ZQString& url);

#endif
