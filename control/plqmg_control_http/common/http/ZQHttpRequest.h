// The unit of work of the control plug-in's HTTP client: the URL, the
// per-request settings and headers going out, the status line, headers,
// body and outcome coming back.
//
// ZQHttpRequest is reference-counted and abstract: the connector calls its
// operations on a worker thread while the transfer runs, and a subclass says
// what completion means. XMLRequest turns completion into a signal another
// thread waits for. The body kept is bounded: a reply longer than the
// request's limit fails the request and nothing of it is kept.
#ifndef KVR_CONTROL_HTTP_COMMON_HTTP_ZQHTTPREQUEST_H
#define KVR_CONTROL_HTTP_COMMON_HTTP_ZQHTTPREQUEST_H

#include <cstddef>
#include <map>
#include <string>

#include "PLQMGUtils/ZQConditionSignal.h"
#include "PLQMGUtils/ZQConfigNode.h"
#include "PLQMGUtils/ZQObject.h"
#include "PLQMGUtils/ZQThreadOnlyMutex.h"

class ZQHttpRequest : public ZQObject {
public:
    // BATCH is a batched-message request, performed as a POST.
    enum Method : unsigned char { GET = 1, POST = 2, PUT = 3, BATCH = 4 };

    // The host is the text between the first "://" and the next "/", the
    // rest of the URL when no "/" follows, empty without "://".
    ZQHttpRequest(const std::string& url, const ZQConfigNodePtr& configNode, const ZQObjectPtr& userObject);
    ~ZQHttpRequest() override;

    // Appends a body chunk; false (and the body emptied) when the body
    // would pass the limit. Later chunks are then refused too.
    virtual bool onData(const char* data, size_t length);
    // The body of a POST or PUT; the base has none.
    virtual std::string getBody();
    // Called once per submitted request with the outcome.
    virtual bool onComplete(bool ok, const char* errorText) = 0;
    // Every response header line with a colon, name and value trimmed.
    virtual void onHeader(const std::string& name, const std::string& value);

    // Stores the line; the code is the number after the first blank. A line
    // without a blank is reported and leaves the code as it was.
    void setStatusLine(const std::string& line);

    static std::string hostOf(const std::string& url);

    unsigned char method = GET;
    const std::string& url() const { return m_url; }
    const std::string& host() const { return m_host; }
    ZQConfigNodePtr configNode() const { return m_configNode; }
    ZQObjectPtr userObject() const { return m_userObject; }
    bool verbose() const { return m_verbose; }
    void setVerbose(bool on) { m_verbose = on; }
    const std::string& statusLine() const { return m_statusLine; }
    int statusCode() const { return m_statusCode; }
    int contentLength() const { return m_contentLength; }
    void setContentLength(int length) { m_contentLength = length; }
    std::map<std::string, std::string>& requestHeaders() { return m_requestHeaders; }
    const std::string& responseBody() const { return m_body; }
    // Drops the body kept so far and its memory.
    void releaseResponseBody() { std::string().swap(m_body); }
    size_t bodyLimit() const { return m_bodyLimit; }
    void setBodyLimit(size_t limit) { m_bodyLimit = limit; }
    // True once a chunk was refused for passing the limit.
    bool bodyOverflowed() const { return m_bodyOverflow; }

private:
    std::string m_body;
    std::string m_url;
    std::string m_host;
    ZQConfigNodePtr m_configNode;
    ZQObjectPtr m_userObject;
    bool m_verbose = false;
    std::string m_statusLine;
    int m_statusCode = -1;
    int m_contentLength = 0;
    std::map<std::string, std::string> m_requestHeaders;
    size_t m_bodyLimit = 16u << 20;
    bool m_bodyOverflow = false;
};

class ZQHttpRequestPtr : public ZQPtr<ZQHttpRequest> {
public:
    ZQHttpRequestPtr(ZQHttpRequest* ptr = nullptr) : ZQPtr<ZQHttpRequest>(ptr) {}
    ZQHttpRequestPtr(const ZQHttpRequestPtr& other) = default;
    ZQHttpRequestPtr& operator=(const ZQHttpRequestPtr& other) = default;
    ~ZQHttpRequestPtr() override = default;
};

// A request whose completion another thread waits for; body limit 1 MiB.
class XMLRequest : public ZQHttpRequest {
public:
    static constexpr size_t kBodyLimit = 1u << 20;

    XMLRequest(const std::string& url, const ZQObjectPtr& userObject);

    bool onComplete(bool ok, const char* errorText) override;
    // Waits at most `milliseconds` for the completion signal: 1 signalled,
    // 2 timed out, 0 failed. A completion before the wait leaves the signal
    // set. The caller tests isCompleted around each wait.
    int waitForCompletion(long milliseconds = 60000);
    bool isCompleted();
    // The completion text (empty when none was given).
    std::string errorText();
    // When the request was made (ZQTime::GetTime, monotonic milliseconds).
    int32_t createdAt() const { return m_createdAt; }

private:
    const int32_t m_createdAt;
    ZQThreadOnlyMutex m_mutex;
    bool m_completed GUARDED_BY(m_mutex) = false;
    std::string m_errorText GUARDED_BY(m_mutex);
    ZQConditionSignal m_condition;
};

class XMLRequestPtr : public ZQPtr<XMLRequest> {
public:
    XMLRequestPtr(XMLRequest* ptr = nullptr) : ZQPtr<XMLRequest>(ptr) {}
    XMLRequestPtr(const XMLRequestPtr& other) = default;
    XMLRequestPtr& operator=(const XMLRequestPtr& other) = default;
    ~XMLRequestPtr() override = default;
};

#endif
