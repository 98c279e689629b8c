#include "control/plqmg_control_http/util/ZQStreamUrl.h"

#include <gtest/gtest.h>

#include "PLQMGUtils/SockAddrStore.h"

namespace {

std::string utf8(const ZQString& s)
{
    return std::string(s.toMultiByte().c_str());
}

TEST(ZQStreamUrlTest, HashIsFnv1FromZeroOverSignedBytes)
{
    EXPECT_EQ(0u, hashString(""));
    EXPECT_EQ(0u, hashString(nullptr));
    EXPECT_EQ(0x61u, hashString("a"));
    EXPECT_EQ((0x61u * 16777619u) ^ 0x62u, hashString("ab"));
    EXPECT_EQ(0xFFFFFF80u, hashString("\x80"));
}

TEST(ZQStreamUrlTest, ParsesStreamUrls)
{
    SockAddrStore::Init(false);
    struct Case {
        const char16_t* url;
        bool ok;
        const char* protocol;
        const char* host;
        const char* app;
        const char* instance;
    };
    std::string local = utf8(SockAddrStore::localHost());
    const Case cases[] = {
        {u"rtmp://host:1935/app", true, "rtmp", "host", "app", "_definst_"},
        {u"rtmp://host/app/inst", true, "rtmp", "host", "app", "inst"},
        {u"rtmp://host/app/a/b", true, "rtmp", "host", "app", "a/b"},
        {u"rtmp://host", true, "rtmp", "host", "", ""},
        {u"rtmp:///app", false, "", "", "", ""},
        {u"rtmp://host:0/app", false, "", "", "", ""},
        {u"rtmp:/app", true, "rtmp", local.c_str(), "app", "_definst_"},
        {u"rtmpe::1935/app/x", true, "rtmpe", local.c_str(), "app", "x"},
        {u"://host/app", false, "", "", "", ""},
        {u"no scheme", false, "", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(utf8(c.url));
        ZQString protocol = u"-", host = u"-", app = u"-", inst = u"-";
        EXPECT_EQ(c.ok, parseUrl(c.url, &protocol, &host, &app, &inst));
        if (c.ok) {
            EXPECT_EQ(c.protocol, utf8(protocol));
            EXPECT_EQ(c.host, utf8(host));
            EXPECT_EQ(c.app, utf8(app));
            EXPECT_EQ(c.instance, utf8(inst));
        } else {
            EXPECT_EQ("-", utf8(protocol));
        }
        EXPECT_EQ(c.ok, parseUrl(c.url, nullptr, nullptr, nullptr, nullptr));
    }
}

TEST(ZQStreamUrlTest, ProxyChains)
{
    SockAddrStore::Init(false);
    enum Result { NOT_PROXY, PROXY, THROWS };
    struct Case {
        const char16_t* url;
        Result result;
    };
    const Case cases[] = {
        {u"rtmp://proxy/?rtmp://server/app", PROXY},
        {u"rtmp://proxy/?rtmp://p2/?rtmpe://server/app/inst", PROXY},
        {u"rtmp://proxy/x?rtmp://server/app", THROWS},
        {u"rtmp://proxy?rtmp://server/app", THROWS},
        {u"http://proxy/?rtmp://server/app", THROWS},
        {u"rtmp://proxy/?rtmp://server", THROWS},
        {u"rtmp://proxy/?rtmp://server/", THROWS},
        {u"rtmp://server/app", NOT_PROXY},
        {u"rtmp://server/app?x=1", NOT_PROXY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(utf8(c.url));
        ZQString proxy, target;
        if (c.result == THROWS) {
            try {
                parseProxyUrl(c.url, &proxy, &target);
                ADD_FAILURE() << "no exception";
            } catch (const InvalidProxyUri& e) {
                EXPECT_FALSE(e.getUri().isEmpty());
            }
            continue;
        }
        EXPECT_EQ(c.result == PROXY, parseProxyUrl(c.url, &proxy, &target));
        if (c.result == NOT_PROXY) {
            EXPECT_EQ(utf8(c.url), utf8(proxy));
            EXPECT_EQ(utf8(c.url), utf8(target));
        }
    }
}

TEST(ZQStreamUrlTest, SchemesNumbersAndDebugRequests)
{
    EXPECT_TRUE(isRtmpScheme(u"RTMPTE"));
    EXPECT_TRUE(isRtmpScheme(u"rtmp"));
    EXPECT_FALSE(isRtmpScheme(u"rtmps"));
    EXPECT_FALSE(isRtmpScheme(u"rtmpd"));
    EXPECT_TRUE(isHttpScheme(u"HTTPS"));
    EXPECT_FALSE(isHttpScheme(u"ftp"));
    EXPECT_EQ("a00001.00022", utf8(padNumbers(u"a1.22")));
    EXPECT_EQ("v1234567", utf8(padNumbers(u"v1234567")));
    EXPECT_EQ("x123456789y", utf8(padNumbers(u"x123456789y")));
    // Past nine digits the run would not fit: kept as it is.
    EXPECT_EQ("n12345678901234", utf8(padNumbers(u"n12345678901234")));
    EXPECT_EQ("00007", utf8(padNumbers(u"7")));
    EXPECT_EQ(42, debugRequestId(u"rtmp://h/a?_wdx_debugreq_=42"));
    EXPECT_EQ(7, debugRequestId(u"rtmp://h/a?x=1&_wdx_debugreq_=7&y=2"));
    EXPECT_EQ(0, debugRequestId(u"rtmp://h/a?_wdx_debugreq_"));
    EXPECT_EQ(0, debugRequestId(u"rtmp://h/a?other=3"));
}

} // namespace
