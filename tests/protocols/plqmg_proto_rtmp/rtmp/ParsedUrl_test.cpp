#include "protocols/plqmg_proto_rtmp/rtmp/ParsedUrl.h"

#include <gtest/gtest.h>

namespace {

TEST(ParsedUrlTest, SplitsHostPortPathAndKind)
{
    struct Case {
        const char* url;
        const char* host;
        int32_t port;
        const char* path;
        ParsedUrl::Kind kind;
    } cases[] = {
        {"rtmp://media.example.com:1936/app/instance", "media.example.com", 1936, "/app/instance",
         ParsedUrl::KIND_RTMP},
        {"rtmp://media.example.com/app/instance", "media.example.com", -1, "/app/instance", ParsedUrl::KIND_RTMP},
        {"RTMPT://Host:80/live", "Host", 80, "/live", ParsedUrl::KIND_RTMP},
        {"rtmps://host", "host", -1, "", ParsedUrl::KIND_RTMP},
        {"http://web.example.com/a", "web.example.com", 80, "/a", ParsedUrl::KIND_HTTP},
        {"HTTPS://web.example.com/a", "web.example.com", 80, "/a", ParsedUrl::KIND_HTTP},
        {"ftp://files:21/x", "files", 21, "/x", ParsedUrl::KIND_FTP},
        {"rtmp://a:1:2/app", "a:1", 2, "/app", ParsedUrl::KIND_RTMP},
        {"rtmp://host:-5/app", "host", -5, "/app", ParsedUrl::KIND_RTMP},
        {"rtmp://[::1]:1935/app", "::1", 1935, "/app", ParsedUrl::KIND_RTMP},
        {"rtmp://[fe80::1]/app", "fe80::1", -1, "/app", ParsedUrl::KIND_RTMP},
        {"rtmp://host/app?token=a:b", "host", -1, "/app?token=a:b", ParsedUrl::KIND_RTMP},
        {"no scheme here", "", 80, "no scheme here", ParsedUrl::KIND_FILE},
        {"//192.168.1.20/share/f", "", 80, "//192.168.1.20/share/f", ParsedUrl::KIND_FILE},
        {"//10.0.0.1/share", "", 80, "//10.0.0.1/share", ParsedUrl::KIND_FILE},
        {"//172.20.1.1/share", "", 80, "//172.20.1.1/share", ParsedUrl::KIND_FILE},
        {"//172.32.1.1/share", "172.32.1.1", 80, "/share", ParsedUrl::KIND_NETWORK},
        {"//files.example.com/share/f", "files.example.com", 80, "/share/f", ParsedUrl::KIND_NETWORK},
        {"\\\\\\files.example.com\\share", "files.example.com", 80, "\\share", ParsedUrl::KIND_NETWORK},
        {"//nodots/share", "", 80, "//nodots/share", ParsedUrl::KIND_FILE},
        {"///", "", 80, "///", ParsedUrl::KIND_FILE},
        {"file:///srv/media/a%20b.mfp", "", 80, "/srv/media/a b.mfp", ParsedUrl::KIND_MFP},
        {"FILE:///tmp/x%2fy%zz.mfp", "", 80, "/tmp/x/y", ParsedUrl::KIND_FILE},
        {"file:///tmp/a%00b", "", 80, "/tmp/a", ParsedUrl::KIND_FILE},
        {"clip.mfp", "", 80, "clip.mfp", ParsedUrl::KIND_MFP},
        {".mfp", "", 80, ".mfp", ParsedUrl::KIND_MFP},
        {"mfp", "", 80, "mfp", ParsedUrl::KIND_FILE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        ParsedUrl url(c.url);
        EXPECT_STREQ(url.text(), c.url);
        EXPECT_STREQ(url.host(), c.host);
        EXPECT_EQ(url.port(), c.port);
        EXPECT_STREQ(url.path(), c.path);
        EXPECT_EQ(url.kind(), c.kind);
    }
}

TEST(ParsedUrlTest, SetClearsThePreviousResult)
{
    ParsedUrl url("rtmp://h:1/a");
    url.set(nullptr);
    EXPECT_STREQ(url.host(), "");
    EXPECT_STREQ(url.path(), "");
    EXPECT_EQ(url.port(), 80);
    EXPECT_EQ(url.kind(), ParsedUrl::KIND_FILE);
}

} // namespace
