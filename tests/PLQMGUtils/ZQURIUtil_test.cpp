/*
 * Runs tables of addresses through the stream URI splitter, the proxy chain resolver, the scheme
 * tests, the debug id lookup and the numeric sort key. Each row states its input and the full
 * expected result, and SCOPED_TRACE names the row that failed. Results are converted to UTF-8 so
 * they can be compared with plain literals.
 */
#include "PLQMGUtils/ZQURIUtil.h"

#include <gtest/gtest.h>

#include <string>

#include "PLQMGUtils/SockAddrStore.h"

namespace {

// The temporary multibyte string lives until the return value has been built, so the pointer stays
// valid for the copy.
std::string utf8(const ZQString& s)
{
    return s.toMultiByte().c_str();
}

} // namespace

TEST(ZQURIUtilTest, SplitStreamUriTable)
{
    // The local name differs between machines, so the table writes "<local>" and the loop puts
    // this value in its place.
    const std::string local = utf8(SockAddrStore::localHost());
    struct Case {
        const char* uri;
        int defaultPort;
        bool ok;
        const char* protocol = "";
        const char* host = ""; // "<local>" for the local host name
        int port = 0;
        const char* application = "";
        const char* instance = "";
        const char* path = "";
        bool local = false;
    };
    // A port in the URI wins over the default, but port 0 gives -1 even with default 80. An
    // application without an instance gets "_definst_"; without an application both stay empty.
    // Everything after the application is the instance, so app/a/b gives "a/b". One slash or a
    // bare port after the scheme means the local host, while three slashes are refused.
    const Case cases[] = {
        {"rtmp://serverhost:1935/app/inst", -1, true, "rtmp", "serverhost", 1935, "app", "inst", "app/inst", false},
        {"rtmp://host/app", -1, true, "rtmp", "host", -1, "app", "_definst_", "app", false},
        {"rtmp://host/app", 443, true, "rtmp", "host", 443, "app", "_definst_", "app", false},
        {"rtmp://host", -1, true, "rtmp", "host", -1, "", "", "", false},
        {"rtmp://host:0/app/", 80, true, "rtmp", "host", -1, "app", "_definst_", "app/", false},
        {"rtmp://host/app/a/b", -1, true, "rtmp", "host", -1, "app", "a/b", "app/a/b", false},
        {"rtmp:/app", -1, true, "rtmp", "<local>", -1, "app", "_definst_", "app", true},
        {"rtmp:/app", 1935, true, "rtmp", "<local>", 1935, "app", "_definst_", "app", true},
        {"rtmp::1935/app", -1, true, "rtmp", "<local>", 1935, "app", "_definst_", "app", true},
        {"rtmp::app", -1, false},
        {"rtmp:///app", -1, false},
        {"://host/app", -1, false},
        {"host/app", -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.uri) + " default " + std::to_string(c.defaultPort));
        // The filler text shows whether a refused URI left its outputs alone.
        ZQString protocol = u"untouched";
        ZQString host = u"untouched";
        ZQString application = u"untouched";
        ZQString instance = u"untouched";
        ZQString path = u"untouched";
        bool isLocal = false;
        // The port is both input and output: it brings the default in and takes the result out.
        int port = c.defaultPort;
        bool ok = zqSplitStreamUri(ZQString(c.uri), &protocol, &host, &port, &application, &instance, &path, &isLocal);
        ASSERT_EQ(ok, c.ok);
        if (!ok) {
            EXPECT_EQ(utf8(protocol), "untouched");
            EXPECT_EQ(port, c.defaultPort);
            // A refused row has no expected parts, so the remaining comparisons are skipped.
            continue;
        }
        EXPECT_EQ(utf8(protocol), c.protocol);
        EXPECT_EQ(utf8(host), std::string(c.host) == "<local>" ? local : std::string(c.host));
        EXPECT_EQ(port, c.port);
        EXPECT_EQ(utf8(application), c.application);
        EXPECT_EQ(utf8(instance), c.instance);
        EXPECT_EQ(utf8(path), c.path);
        EXPECT_EQ(isLocal, c.local);
    }
    // Null outputs are skipped, and a null port means no default.
    EXPECT_TRUE(zqSplitStreamUri(ZQString("rtmp://h/a"), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
}

TEST(ZQURIUtilTest, ResolveProxyChainTable)
{
    struct Case {
        const char* uri;
        const char* outcome; // "true", "false" or "throw"
        const char* next = "";
        const char* target = "";
        const char* targetPath = "";
    };
    // Each /? followed by an address is one proxy hop. next drops only the first hop, while target
    // is the last address, so with two proxies they differ. An ordinary query such as ?x=1 is no
    // hop and leaves targetPath empty. The throwing rows have a path before the query, a web
    // scheme, no slash before the question mark, or a target without an application.
    const Case cases[] = {
        {"rtmp://proxy:1935/?rtmp://server/app/inst", "true", "rtmp://server/app/inst", "rtmp://server/app/inst",
         "app/inst"},
        {"rtmp://p1/?RTMPE://p2/?rtmp://server/app", "true", "RTMPE://p2/?rtmp://server/app", "rtmp://server/app",
         "app"},
        {"rtmp://server/app?x=1", "false", "rtmp://server/app?x=1", "rtmp://server/app?x=1", ""},
        {"rtmp://server/app", "false", "rtmp://server/app", "rtmp://server/app", ""},
        {"rtmp://proxy/app/?rtmp://server/app", "throw"},
        {"http://proxy/?rtmp://server/app", "throw"},
        {"rtmp://proxy?rtmp://server/app", "throw"},
        {"rtmp://proxy/?rtmp://server", "throw"},
        {"rtmp://proxy/?rtmp://server/", "throw"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        ZQString next;
        ZQString target;
        ZQString targetPath;
        std::string outcome;
        try {
            outcome = zqResolveProxyUri(ZQString(c.uri), &next, &target, &targetPath) ? "true" : "false";
        } catch (const InvalidProxyUri& e) {
            // Turning the exception into a third outcome lets one column describe all rows. The
            // exception must carry the URI but no reason text.
            outcome = "throw";
            EXPECT_TRUE(e.getReason().isEmpty());
            EXPECT_FALSE(e.getUri().isEmpty());
        }
        ASSERT_EQ(outcome, c.outcome);
        // The outputs are compared only when the call returned normally.
        if (outcome == "throw")
            continue;
        EXPECT_EQ(utf8(next), c.next);
        EXPECT_EQ(utf8(target), c.target);
        EXPECT_EQ(utf8(targetPath), c.targetPath);
    }
}

TEST(ZQURIUtilTest, SchemesDebugIdAndSortKey)
{
    EXPECT_TRUE(zqIsRtmpScheme(ZQString("RTMPTE")));
    EXPECT_TRUE(zqIsRtmpScheme(ZQString("rtmp")));
    // The RTMP test ignores case but matches whole names, so rtmps is not accepted.
    EXPECT_FALSE(zqIsRtmpScheme(ZQString("rtmps")));
    EXPECT_TRUE(zqIsWebScheme(ZQString("HttpS")));
    EXPECT_FALSE(zqIsWebScheme(ZQString("rtmp")));

    struct IdCase {
        const char* uri;
        int id;
    };
    // The key counts only at the start of a parameter: as the value of x it gives 0, and so does
    // the key without an equals sign.
    const IdCase ids[] = {
        {"rtmp://h/a?x=1&_wdx_debugreq_=42&y=2", 42},
        {"rtmp://h/a?_wdx_debugreq_=7", 7},
        {"rtmp://h/a?_wdx_debugreq_&y=2", 0},
        {"rtmp://h/a?x=_wdx_debugreq_=5", 0},
        {"rtmp://h/a", 0},
    };
    for (const IdCase& c : ids) {
        SCOPED_TRACE(c.uri);
        EXPECT_EQ(zqGetDebugRequestId(ZQString(c.uri)), c.id);
    }

    // Digit runs are padded to five places so that text order follows number order: 1.9 becomes
    // 00001.00009 and sorts before 00001.00010, though plain text would put 1.10 first. Longer
    // runs such as 123456 are left as they are.
    EXPECT_EQ(utf8(zqNumericSortKey(ZQString("release 1.10"))), "release 00001.00010");
    EXPECT_EQ(utf8(zqNumericSortKey(ZQString("a123456b"))), "a123456b");
    EXPECT_EQ(utf8(zqNumericSortKey(ZQString("007"))), "00007");
    EXPECT_EQ(utf8(zqNumericSortKey(ZQString(""))), "");
}
