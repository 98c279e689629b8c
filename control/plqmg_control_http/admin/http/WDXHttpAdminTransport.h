// The HTTP administration transport: one transport per HTTP connection of
// the administration listener. It splits the byte stream into HTTP/1.0 and
// HTTP/1.1 requests (WDXHttpRequestParser), keeps one request/response pair
// (ZQAdminReqResp) per request, hands each complete request to its host's
// request handling, and writes the replies back in the order the requests
// arrived, one write at a time, so pipelined requests are answered in order
// even when later ones finish first. Replies are XML result documents.
//
// Bounds: at most 16 pairs wait for their reply, at most 64 header lines
// and 8 KiB of request line and headers per request, at most 64 KiB of
// body; beyond them the connection is answered 400 (413 for the body) and
// closed. A request that has not arrived whole 60 s after it began closes
// the connection; canGC lets the engine's idle sweep close a connection
// that owes nothing.
//
// Threads: reading and request handling run on the engine worker that
// delivered the data (the engine runs one read of a connection at a time);
// pairs complete on command-pool threads or on the reading thread; the
// flush runs on a thread of the root's worker pool (queueAPC of the host).
// The mutex guards the reply queue, the current pair and the write
// bookkeeping; a pair's completion is published through its atomic counter
// after its reply is in place.
#ifndef KVR_CONTROL_HTTP_ADMIN_HTTP_WDXHTTPADMINTRANSPORT_H
#define KVR_CONTROL_HTTP_ADMIN_HTTP_WDXHTTPADMINTRANSPORT_H

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>

#include "PLQMGUtils/ZQConfigNode.h"
#include "PLQMGUtils/ZQException.h"
#include "PLQMGUtils/ZQMBString.h"
#include "PLQMGUtils/ZQObject.h"
#include "PLQMGUtils/ZQString.h"
#include "PLQMGUtils/ZQThreadAnnotations.h"
#include "PLQMGUtils/ZQThreadOnlyMutex.h"
#include "PLQMGUtils/ZQTransport.h"
#include "control/plqmg_control_http/admin/api/ZQAdminAPI.h"
#include "control/plqmg_control_http/admin/http/WDXHttpAdminConnection.h"
#include "control/plqmg_control_http/admin/http/WDXHttpResultDocument.h"
#include "control/plqmg_control_http/util/zqmessage.h"

class WDXHttpAdminTransport;
class ZQAsyncIO;

// One HTTP request and its reply; the HTTP administration connection sees
// it as its request record (identity: the transaction id).
class ZQAdminReqResp : public IWDXHttpRequest {
public:
    ZQAdminReqResp();
    ZQAdminReqResp(const ZQAdminReqResp&) = delete;
    ZQAdminReqResp& operator=(const ZQAdminReqResp&) = delete;

    // Puts reply in place and marks the pair completed, once: false (and
    // nothing changed) when the pair was completed before. Then the
    // transport, when there is one, schedules a flush.
    bool completeOnce(const plq::ZQMessagePtr& reply);
    bool isCompleted() const { return m_completed.load(std::memory_order_acquire) != 0; }
    // The reply; valid once isCompleted.
    plq::ZQMessagePtr getReply() const { return m_reply; }

    // The request record's operations.
    int hashCode() const override { return transactionId; }
    plq::ZQMessagePtr getRequestMessage() const override { return request; }
    void complete(const plq::ZQMessagePtr& response) override { completeOnce(response); }
    // Completes the pair with an "_error" of that status (as replyStatus).
    void fail(const ZQMBString& level, const ZQMBString& code, const ZQMBString& description) override;
    const void* getTransport() const override { return transport.Ptr(); }

    // Set by the parser on the reading thread before the pair is handed on.
    // Seconds of the monotonic clock when the request began.
    int32_t received = 0;
    ZQString host;
    // 0 for HTTP/1.0, 1 for HTTP/1.1.
    int httpVersion = 0;
    bool keepAlive = false;
    // The interim reply is still due; cleared by the writer.
    std::atomic<bool> expectContinue{false};
    bool crossDomain = false;
    ZQMBString contentType;
    // Percent-decoded, lower-cased path.
    ZQMBString path;
    // Decoded, lower-cased names to decoded values: the query's, then the
    // names of a form body the query did not give. A query "apswd" is
    // never stored (see passwordInQuery); a form's "auser" and "apswd"
    // stay in form only.
    ZQAdminAPI::ParameterMap params;
    // The pieces of a POST body of type application/x-www-form-urlencoded.
    ZQAdminAPI::ParameterMap form;
    // The value of the Authorization header, as sent.
    std::string authorization;
    // The URL query named "apswd" (its value was dropped unread).
    bool passwordInQuery = false;
    // Set by the request handling (on the reading thread, before dispatch).
    int32_t transactionId = 0;
    plq::ZQMessagePtr request;
    ZQObjectPtr session;
    // The transport that received the request (counted).
    ZQObjectPtr transport;
    // A body written instead of a rendered reply (the cross-domain policy).
    std::string canned;

private:
    std::atomic<int32_t> m_claimed{0};
    std::atomic<int32_t> m_completed{0};
    plq::ZQMessagePtr m_reply;
};

class ZQAdminReqRespPtr : public ZQPtr<ZQAdminReqResp> {
public:
    ZQAdminReqRespPtr(ZQAdminReqResp* ptr = nullptr) : ZQPtr<ZQAdminReqResp>(ptr) {}
    ZQAdminReqRespPtr(const ZQAdminReqRespPtr& other) = default;
    ZQAdminReqRespPtr& operator=(const ZQAdminReqRespPtr& other) = default;
    ~ZQAdminReqRespPtr() override = default;
};

// Limits of one connection (the defaults are the transport's; tests lower
// them).
struct WDXHttpAdminLimits {
    int maxPairs = 16;
    int maxHeaders = 64;
    int maxHeadBytes = 8192;
    int64_t maxBodyBytes = 65536;
    int requestSeconds = 60;
};

// The incremental HTTP request reader of one connection. Any thread, one
// at a time.
class WDXHttpRequestParser {
public:
    // A malformed request: the connection closes without a reply.
    class WebAdminReadError : public ZQException {};
    // A request beyond the limits: the connection is answered with the
    // status (400 or 413) and closed.
    class WebAdminLimitError : public ZQException {
    public:
        explicit WebAdminLimitError(int status) : m_status(status) {}
        int getStatus() const { return m_status; }

    private:
        int m_status;
    };

    enum Event { NEED_MORE, STARTED, EXPECT_CONTINUE, COMPLETE };
    // Parse states.
    enum { NEW = 0, LINE_READ = 1, HEADERS_READ = 2, BODY = 3, DONE = 4 };

    explicit WDXHttpRequestParser(const WDXHttpAdminLimits& limits = WDXHttpAdminLimits());
    WDXHttpRequestParser(const WDXHttpRequestParser&) = delete;
    WDXHttpRequestParser& operator=(const WDXHttpRequestParser&) = delete;

    void append(const uint8_t* data, size_t count);
    // Runs the parse until an event: STARTED after a new pair was made
    // (current), EXPECT_CONTINUE once its headers asked for the interim
    // reply, COMPLETE when the request has been read whole (takeCurrent),
    // NEED_MORE when the input is used up. Throws WebAdminReadError or
    // WebAdminLimitError.
    Event next();
    ZQAdminReqRespPtr current() const { return m_current; }
    ZQAdminReqRespPtr takeCurrent();
    int getState() const { return m_state; }
    size_t buffered() const { return m_input.size() - m_pos; }
    // Seconds of the monotonic clock.
    static int nowSeconds();
    // The "HTTP Request: " trace of each request line (on by default).
    void setTrace(bool on) { m_trace = on; }

    // Percent-decoding of a query or path text: false when a "%" has fewer
    // than two characters after it.
    static bool decode(const char* text, size_t length, std::string& out);
    // The request line's text after the method, with the value of every
    // "apswd" query parameter replaced by "***", and of every parameter the
    // trace secrets rule names.
    static std::string maskPassword(const std::string& text);
    // Whether the query parameter name (decoded, lower case) of a request
    // for the method (the path's last segment, lower case) with those
    // parameters carries a secret the trace must not show. The plug-in
    // sets it once, before any request is read; null masks "apswd" only.
    using TraceSecretRule = bool (*)(const std::string& method, const std::string& name,
                                     const ZQAdminAPI::ParameterMap& parameters);
    static void setTraceSecretRule(TraceSecretRule rule);
    // Splits "name=value&..." text: decoded, lower-cased names to decoded
    // values; a piece whose name is empty or which does not decode is
    // skipped.
    static void splitPairs(const std::string& text, ZQAdminAPI::ParameterMap& out);

private:
    bool readLine(std::string& line);
    void readRequestLine(const std::string& line);
    void readHeader(const std::string& line);
    void parseResource(const std::string& resource);
    void finishBody();

    WDXHttpAdminLimits m_limits;
    std::string m_input;
    size_t m_pos = 0;
    int m_state = NEW;
    int64_t m_bodyToSkip = 0;
    bool m_post = false;
    // The body being kept (a POST form), else the body is skipped.
    bool m_keepBody = false;
    std::string m_body;
    int m_headerCount = 0;
    int m_headBytes = 0;
    bool m_trace = true;
    ZQAdminReqRespPtr m_current;
};

// What the transport needs of the administration server: the root's worker
// pool, on which the flush runs, and the request handling of each complete
// request (normally WDXHttpAdminRequestHandler).
class IWDXHttpAdminHost {
public:
    using ApcFunction = void (*)(ZQObjectPtr& object, unsigned word);
    virtual ~IWDXHttpAdminHost() = default;
    // Runs fn (object, word) on the worker pool after delayMs (0: at once);
    // -2 when handed to the pool, -1 when refused, a positive id when
    // scheduled. The queued call holds a reference to object.
    virtual int queueAPC(ApcFunction fn, const ZQObjectPtr& object, unsigned word, int delayMs) = 0;
    // Handles one complete request of transport, on the reading thread.
    virtual void handleRequest(WDXHttpAdminTransport& transport, const ZQAdminReqRespPtr& pair) = 0;
};

class WDXHttpAdminTransport : public ZQTransport {
public:
    using WebAdminReadError = WDXHttpRequestParser::WebAdminReadError;

    // serverConfig: the "Server" element of the server configuration (may
    // be null): "AdminServer/AdminElem" and "AdminServer/MaxResponseSize"
    // are read here, "AdminServer" is the cross-domain policy's node.
    WDXHttpAdminTransport(ZQAsyncIO* owner, IWDXHttpAdminHost* host, const ZQConfigNodePtr& serverConfig,
                          const WDXHttpAdminLimits& limits = WDXHttpAdminLimits());
    ~WDXHttpAdminTransport() override;
    WDXHttpAdminTransport(const WDXHttpAdminTransport&) = delete;
    WDXHttpAdminTransport& operator=(const WDXHttpAdminTransport&) = delete;

    // Transport operations.
    bool isStreamSession() override { return false; }
    bool queryFlag2() override { return false; }
    bool isNull() override { return false; }
    bool queryFlag4() override { return false; }
    bool isConnected() override { return false; }
    // Asks the engine to close the connection (graceful).
    bool close() override;
    // The engine assigns the handle.
    void onConnect(int32_t id) override;
    // Detaches: the handle becomes 0, nothing more is read or written.
    bool disconnect() override;
    bool onDisconnect() override;
    // Asks the engine for the next read.
    bool queueRead() override;
    void onReadComplete(const ZQBuffer& buffer, uint32_t bytes) override;
    // The engine asks after every write; replies leave through the flush.
    bool queueWrite() override { return getHandle() != 0; }
    void onWriteComplete(uint32_t bytes) override;
    bool queueWrite(ZQGatherBuffer& gather) override;
    bool queueWrite(const ZQBuffer& buffer) override;
    bool flag18(void*) override { return false; }
    // True while no reply is owed or being written (the idle sweep may
    // close the connection then).
    bool canGC() override;

    // Operations of the request handling.
    // Queues pair in the reply queue (its reply keeps its place).
    void queuePair(const ZQAdminReqRespPtr& pair);
    // Completes pair with an "_error" command of that status and a
    // "timestamp" (milliseconds); false when the pair was completed before.
    bool replyStatus(const ZQAdminReqRespPtr& pair, const ZQMBString& level, const ZQMBString& code,
                     const ZQMBString& description);
    // Writes the header for pair and text at once, outside the reply queue.
    void writeCanned(const ZQAdminReqRespPtr& pair, const std::string& text);
    // Writes the cross-domain policy for pair.
    void writeCrossDomain(const ZQAdminReqRespPtr& pair);
    // Has the root's worker pool write what is ready.
    void scheduleFlush();

    int32_t getHandle();
    ZQAsyncIO* getOwner() const { return m_owner; }
    const WDXHttpResultDocument::Settings& getDocumentSettings() const { return m_documentSettings; }
    size_t queuedPairs();

    // The status line and headers of a reply of bodyLength bytes.
    static std::string header(int httpVersion, bool keepAlive, size_t bodyLength);
    static const char* const kContinueReply;

private:
    static void flushTask(ZQObjectPtr& object, unsigned word);
    void flush();
    // Writes the next ready reply; false when there is none.
    bool writeNext() REQUIRES(m_mutex);
    bool writeBytes(const std::string& bytes) REQUIRES(m_mutex);
    void scheduleFlushLocked() REQUIRES(m_mutex);
    void failLimit(int status);
    std::string renderReply(const ZQAdminReqResp& pair);

    std::atomic<int32_t> m_handle{0};
    ZQAsyncIO* m_owner;
    IWDXHttpAdminHost* m_host;
    ZQConfigNodePtr m_adminServer;
    WDXHttpAdminLimits m_limits;
    // Used by the reading thread only.
    WDXHttpRequestParser m_parser;
    // Set on the reading thread once the connection is to end.
    std::atomic<bool> m_broken{false};
    WDXHttpResultDocument::Settings m_documentSettings;
    ZQThreadOnlyMutex m_mutex;
    ZQAdminReqRespPtr m_current GUARDED_BY(m_mutex);
    std::deque<ZQAdminReqRespPtr> m_replies GUARDED_BY(m_mutex);
    int m_flushEvent GUARDED_BY(m_mutex) = -1;
    bool m_writePending GUARDED_BY(m_mutex) = false;
    int32_t m_lastFlushTime GUARDED_BY(m_mutex) = 0;
    // A limit reply to write last, then close.
    std::string m_finalReply GUARDED_BY(m_mutex);
    bool m_closeAfterWrite GUARDED_BY(m_mutex) = false;
};

class WDXHttpAdminTransportPtr : public ZQPtr<WDXHttpAdminTransport> {
public:
    WDXHttpAdminTransportPtr(WDXHttpAdminTransport* ptr = nullptr) : ZQPtr<WDXHttpAdminTransport>(ptr) {}
    WDXHttpAdminTransportPtr(const WDXHttpAdminTransportPtr& other) = default;
    WDXHttpAdminTransportPtr& operator=(const WDXHttpAdminTransportPtr& other) = default;
    ~WDXHttpAdminTransportPtr() override = default;
};

#endif
