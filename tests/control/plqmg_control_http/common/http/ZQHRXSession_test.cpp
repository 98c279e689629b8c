// Batched request sessions: folding queued requests into the one in flight,
// the failure text, the session kinds, and a run through the connector
// against a python3 server that records each POST body.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "control/plqmg_control_http/common/http/ZQHRXSession.h"
#include "tests/WaitSupport.h"
#include "tests/control/plqmg_control_http/common/http/HttpPeers.h"

namespace {

using namespace std::chrono_literals;

// Records submits instead of performing them.
class RecordingConnector : public ZQHttpCurlConnector {
public:
    bool submit(const ZQHttpRequestPtr& request) override
    {
        submitted.push_back(request);
        return true;
    }
    std::vector<ZQHttpRequestPtr> submitted;
};

ZQHttpRequestPtr hrx(ZQHRXSession* session, int id, const std::string& leading, const std::string& part,
                     const std::string& url = "http://127.0.0.1:1/batch")
{
    auto* r = new ZQHRXRequest(url, id, session);
    ZQHttpRequestPtr p(r);
    EXPECT_TRUE(r->appendMessage(leading.data(), uint32_t(leading.size())));
    EXPECT_TRUE(r->addPart(part.data(), uint32_t(part.size())));
    return p;
}

ZQHRXRequest* as(const ZQHttpRequestPtr& p)
{
    return static_cast<ZQHRXRequest*>(p.Ptr());
}

TEST(ZQHRXSession, Kinds)
{
    RecordingConnector c;
    EXPECT_FALSE(c.createSession(3, ZQObjectPtr()));
    EXPECT_FALSE(c.createSession(0, ZQObjectPtr()));
    ZQObjectPtr context(new ZQObject());
    ZQHttpCurlSessionPtr s = c.createSession(ZQHttpCurlSession::kHRXSession, context);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->owner(), &c);
    auto* hrxSession = dynamic_cast<ZQHRXSession*>(s.Ptr());
    ASSERT_NE(hrxSession, nullptr);
    EXPECT_EQ(hrxSession->context().Ptr(), context.Ptr());
    // Only batch requests are taken.
    ZQHttpRequestPtr plain(new XMLRequest("http://127.0.0.1:1/", ZQObjectPtr()));
    EXPECT_FALSE(s->enqueue(plain));
    EXPECT_TRUE(c.submitted.empty());
    EXPECT_EQ(as(hrx(hrxSession, 1, "L", "p"))->method, ZQHttpRequest::BATCH);
}

TEST(ZQHRXSession, FoldsEqualLeadersAndStartsTheNextOnCompletion)
{
    RecordingConnector c;
    ZQHttpCurlSessionPtr holder = c.createSession(ZQHttpCurlSession::kHRXSession, ZQObjectPtr());
    auto* s = static_cast<ZQHRXSession*>(holder.Ptr());
    ZQHttpRequestPtr first = hrx(s, 1, "LEAD", "a");
    ASSERT_TRUE(s->enqueue(first));  // idle: sent at once
    ASSERT_EQ(c.submitted.size(), 1u);
    EXPECT_EQ(c.submitted[0].Ptr(), first.Ptr());
    for (int id = 2; id <= 4; ++id)
        ASSERT_TRUE(s->enqueue(hrx(s, id, "LEAD", std::string(1, char('a' + id - 1)))));
    ZQHttpRequestPtr other = hrx(s, 5, "LEAX", "z");
    ZQHttpRequestPtr after = hrx(s, 6, "LEAD", "y");
    ASSERT_TRUE(s->enqueue(other));
    ASSERT_TRUE(s->enqueue(after));
    EXPECT_EQ(c.submitted.size(), 1u);  // one in flight at a time
    EXPECT_EQ(s->queuedCount(), 5u);

    EXPECT_EQ(as(first)->getBody(), std::string("\x00\x01LEAD\x00\x04" "abcd", 12));
    EXPECT_EQ(as(first)->batch().getTransactionIds(), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(s->queuedCount(), 2u);
    EXPECT_EQ(s->frontQueued().Ptr(), other.Ptr());

    // A failure without a text: "Unknown", the body dropped, the next sent.
    as(first)->onData("partial", 7);
    EXPECT_TRUE(first->onComplete(false, nullptr));
    EXPECT_EQ(as(first)->errorText(), "Unknown");
    EXPECT_TRUE(first->responseBody().empty());
    ASSERT_EQ(c.submitted.size(), 2u);
    EXPECT_EQ(c.submitted[1].Ptr(), other.Ptr());
    EXPECT_EQ(s->current().Ptr(), other.Ptr());
    // The differing leader does not absorb the later request.
    EXPECT_EQ(as(other)->getBody(), std::string("\x00\x01LEAX\x00\x01z", 9));
    EXPECT_TRUE(other->onComplete(false, "Timeout was reached"));
    EXPECT_EQ(as(other)->errorText(), "Timeout was reached");
    ASSERT_EQ(c.submitted.size(), 3u);
    EXPECT_TRUE(after->onComplete(true, nullptr));
    EXPECT_EQ(as(after)->errorText(), "");
    EXPECT_FALSE(s->current());
    EXPECT_FALSE(s->startNext());

    // Without a session a completion gives false.
    ZQHttpRequestPtr alone = hrx(nullptr, 7, "L", "p");
    EXPECT_FALSE(alone->onComplete(true, nullptr));
    EXPECT_EQ(as(alone)->getBody(), std::string("\x00\x01L\x00\x01p", 6));
}

TEST(ZQHRXSession, MergeStopsAtTheCountLimit)
{
    ZQHttpRequestPtr target = hrx(nullptr, 1, "L", "x");
    ZQHRXBatch& batch = const_cast<ZQHRXBatch&>(as(target)->batch());
    batch.addIdsForTest(ZQHRXBatch::MAX_PARTS - 2, 1);
    EXPECT_TRUE(as(target)->merge(*as(hrx(nullptr, 2, "L", "y"))));
    EXPECT_EQ(as(target)->batch().partCount(), 65535u);
    EXPECT_FALSE(as(target)->merge(*as(hrx(nullptr, 3, "L", "z"))));
    const std::string body = as(target)->getBody();
    ASSERT_GE(body.size(), 5u);
    EXPECT_EQ(uint8_t(body[3]), 0xFF);
    EXPECT_EQ(uint8_t(body[4]), 0xFF);
}

TEST(ZQHRXSession, DestroyedSessionLeavesNoDanglingRequest)
{
    RecordingConnector c;
    ZQHttpRequestPtr inFlight, queued;
    {
        ZQHttpCurlSessionPtr holder = c.createSession(ZQHttpCurlSession::kHRXSession, ZQObjectPtr());
        auto* s = static_cast<ZQHRXSession*>(holder.Ptr());
        inFlight = hrx(s, 1, "L", "a");
        queued = hrx(s, 2, "M", "b");
        s->enqueue(inFlight);
        s->enqueue(queued);
    }
    EXPECT_EQ(as(inFlight)->session(), nullptr);
    EXPECT_EQ(as(queued)->session(), nullptr);
    EXPECT_FALSE(inFlight->onComplete(true, nullptr));
}

// Through the connector: the first request is held by the server, three
// with an equal leader queue up meanwhile and go out as one POST.
TEST(ZQHRXSession, BatchesReachTheServer)
{
    plq::curl::globalInit();
    const std::string dir = rtmptest::makeTempDir("hrx-session");
    std::ofstream(dir + "/post.py")
        << "import http.server, sys, time, urllib.parse\n"
           "class H(http.server.BaseHTTPRequestHandler):\n"
           "    def do_POST(self):\n"
           "        body = self.rfile.read(int(self.headers['Content-Length']))\n"
           "        q = urllib.parse.urlparse(self.path).query\n"
           "        time.sleep(int(q or '0') / 1000.0)\n"
           "        with open(sys.argv[2], 'a') as f: f.write(body.hex() + '\\n')\n"
           "        self.send_response(200); self.send_header('Content-Length', '2'); self.end_headers()\n"
           "        self.wfile.write(b'ok')\n"
           "    def log_message(self, *a): pass\n"
           "http.server.ThreadingHTTPServer(('127.0.0.1', int(sys.argv[1])), H).serve_forever()\n";
    rtmptest::ChildProcess server;
    const int port = kvrtest::startOnFreePort([&](int picked) {
        return server.startListening({"/usr/bin/python3", dir + "/post.py", std::to_string(picked), dir + "/bodies.txt"},
                                     {picked}, 20);
    });
    ASSERT_GT(port, 0);
    {
        ZQHttpCurlConnector c;
        ASSERT_TRUE(c.init());
        ZQHttpCurlSessionPtr holder = c.createSession(ZQHttpCurlSession::kHRXSession, ZQObjectPtr());
        auto* s = static_cast<ZQHRXSession*>(holder.Ptr());
        const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/batch";
        ZQHttpRequestPtr slow = hrx(s, 1, "A", "0", base + "?800");
        ASSERT_TRUE(s->enqueue(slow));
        std::vector<ZQHttpRequestPtr> rest;
        for (int id = 2; id <= 4; ++id) {
            rest.push_back(hrx(s, id, "BB", std::to_string(id), base));
            ASSERT_TRUE(s->enqueue(rest.back()));
        }
        EXPECT_TRUE(kvrtest::waitUntil("both batches", [&] { return as(rest[0])->completed(); }, 30s));
        EXPECT_TRUE(as(slow)->completed());
        EXPECT_EQ(as(slow)->errorText(), "");
        EXPECT_EQ(as(rest[0])->errorText(), "");
        EXPECT_EQ(as(rest[0])->responseBody(), "ok");
        EXPECT_FALSE(as(rest[1])->completed());  // folded into rest[0]
        EXPECT_EQ(s->queuedCount(), 0u);
        EXPECT_TRUE(c.stop());
    }
    server.stop();
    // 00 01 'A' 0001 '0' and 00 01 'BB' 0003 '2' '3' '4'.
    EXPECT_EQ(httptest::readFile(dir + "/bodies.txt"), "000141000130\n000142420003323334\n");
    rtmptest::removeDir(dir);
}

}  // namespace
