// Sessions of the HTTP client connector. ZQHRXSession sends many small
// messages to one server as batched requests: it keeps one request in
// flight, queues the following ones, and when the request in flight builds
// its body it folds in the queued requests that carry the same leading
// message (ZQHRXBatch gives the body's layout).
//
// A session starts the request enqueued on it when it is idle; each
// completion starts the oldest queued one. Nothing else in the gateway
// creates a session.
//
// Lifetime: requests refer to their session by a raw pointer, so a session
// is destroyed only when no request of it is in flight (idle, or after the
// connector has stopped). Destroying it releases the queued requests without
// completing them.
//
// Threads: enqueue from any thread; completions and body building on the
// connector's pool threads. The session lock guards the current request and
// the queue; the next request is submitted under it (the lock is
// re-entrant, so a submit refused at once completes on the same thread).
#ifndef KVR_CONTROL_HTTP_COMMON_HTTP_ZQHRXSESSION_H
#define KVR_CONTROL_HTTP_COMMON_HTTP_ZQHRXSESSION_H

#include <atomic>
#include <list>
#include <string>

#include "PLQMGUtils/ZQObject.h"
#include "PLQMGUtils/ZQThreadOnlyMutex.h"
#include "control/plqmg_control_http/common/ZQHRXBatch.h"
#include "control/plqmg_control_http/common/http/ZQHttpCurlConnector.h"
#include "control/plqmg_control_http/common/http/ZQHttpRequest.h"

// The base of a connector session: the connector that performs its
// requests (not owned).
class ZQHttpCurlSession : public ZQObject {
public:
    static constexpr unsigned char kHRXSession = 4;

    explicit ZQHttpCurlSession(ZQHttpCurlConnector* owner) : m_owner(owner) {}
    ~ZQHttpCurlSession() override = default;

    ZQHttpCurlConnector* owner() const { return m_owner; }
    // Takes a request of the session; the base takes none.
    virtual bool enqueue(const ZQHttpRequestPtr& request);

private:
    ZQHttpCurlConnector* m_owner;
};

class ZQHttpCurlSessionPtr : public ZQPtr<ZQHttpCurlSession> {
public:
    ZQHttpCurlSessionPtr(ZQHttpCurlSession* ptr = nullptr) : ZQPtr<ZQHttpCurlSession>(ptr) {}
    ZQHttpCurlSessionPtr(const ZQHttpCurlSessionPtr& other) = default;
    ZQHttpCurlSessionPtr& operator=(const ZQHttpCurlSessionPtr& other) = default;
    ~ZQHttpCurlSessionPtr() override = default;
};

class ZQHRXSession;

// A POST (method BATCH) whose body is a batch of messages.
class ZQHRXRequest : public ZQHttpRequest {
public:
    ZQHRXRequest(const std::string& url, int transactionId, ZQHRXSession* session,
                 const ZQConfigNodePtr& configNode = ZQConfigNodePtr());

    int transactionId() const { return m_batch.getTransactionId(); }
    ZQHRXSession* session() const { return m_session.load(); }
    void detach() { m_session.store(nullptr); }

    // Bytes for the leading message shared by every request folded in.
    bool appendMessage(const void* data, uint32_t length) { return m_batch.appendMessage(data, length); }
    // The request's own payload (its first part).
    bool addPart(const void* data, uint32_t length) { return m_batch.addPart(data, length); }
    // Takes over other's parts when both leading messages are equal and the
    // two-byte count has room; false, nothing changed, otherwise.
    bool merge(const ZQHRXRequest& other) { return m_batch.merge(other.m_batch); }
    const ZQHRXBatch& batch() const { return m_batch; }

    uint64_t bodyLength() const { return m_batch.bodyLength(); }
    // Folds in the session's queued requests first, then gives the batch
    // body.
    std::string getBody() override;
    // Hands the outcome to the session; false without one.
    bool onComplete(bool ok, const char* errorText) override;

    // Set when the request failed ("Unknown" without a text).
    std::string errorText();
    void setErrorText(const std::string& text);
    bool completed() const { return m_completed.load(); }

private:
    ZQHRXBatch m_batch;
    std::atomic<ZQHRXSession*> m_session;
    std::atomic<bool> m_completed{false};
    ZQThreadOnlyMutex m_textLock;
    std::string m_errorText GUARDED_BY(m_textLock);
};

class ZQHRXSession : public ZQHttpCurlSession {
public:
    ZQHRXSession(ZQHttpCurlConnector* owner, const ZQObjectPtr& context);
    ~ZQHRXSession() override;

    const ZQObjectPtr& context() const { return m_context; }

    // Queues the request (a ZQHRXRequest); starts it when nothing is in
    // flight. False for anything else.
    bool enqueue(const ZQHttpRequestPtr& request) override;
    // Merges queued requests, oldest first, into the request in flight and
    // drops them from the queue; stops at the first that does not merge.
    void absorbQueued();
    // The oldest queued request becomes the one in flight and is submitted;
    // the submit result, false with an empty queue.
    bool startNext();
    // A request of the session has finished: the next one starts; a failed
    // one loses its body and gets its error text.
    bool onRequestDone(ZQHRXRequest& request, bool ok, const char* errorText);

    ZQHttpRequestPtr current();
    size_t queuedCount();
    // The request at the front of the queue (null when empty).
    ZQHttpRequestPtr frontQueued();

private:
    bool startNextLocked() REQUIRES(m_lock);

    ZQObjectPtr m_context;
    ZQThreadOnlyMutex m_lock;
    ZQHttpRequestPtr m_current GUARDED_BY(m_lock);
    std::list<ZQHttpRequestPtr> m_queue GUARDED_BY(m_lock);
};

#endif
