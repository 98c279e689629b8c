// The control plug-in's HTTP client over libcurl: a connector that runs
// ZQHttpRequest objects on its own worker pool under an active and a queue
// limit, the per-host cache of easy handles, and the cookie contexts that
// share a cookie store between the requests naming one cookie file.
//
// Every submitted request ends in exactly one onComplete. Each handle taken
// from the cache is reset before use, so nothing of an earlier request
// (proxy, interface, cookie file, credentials) carries over; the kept
// connections and TLS sessions do. TLS peer and host verification are always
// on. libcurl's own headers stay in the .cpp: handles are opaque here.
//
// Threads: submit from any thread; transfers on pool threads. The queue,
// the handle cache and the cookie-context table each have their own lock;
// no lock is held while a transfer runs.
#ifndef KVR_CONTROL_HTTP_COMMON_HTTP_ZQHTTPCURLCONNECTOR_H
#define KVR_CONTROL_HTTP_COMMON_HTTP_ZQHTTPCURLCONNECTOR_H

#include <cstddef>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "PLQMGUtils/ZQConfigNode.h"
#include "PLQMGUtils/ZQObject.h"
#include "PLQMGUtils/ZQThreadOnlyMutex.h"
#include "PLQMGUtils/ZQThreadPool.h"
#include "control/plqmg_control_http/common/http/ZQHttpRequest.h"

namespace plq::curl {

// Once per process, before any thread uses libcurl; later calls do nothing.
bool globalInit();

// Easy handles kept between requests, grouped by host key (compared
// ignoring case), at most `maximum` over all keys.
class HandleCache {
public:
    HandleCache();
    virtual ~HandleCache();
    HandleCache(const HandleCache&) = delete;
    HandleCache& operator=(const HandleCache&) = delete;

    // A cached handle of the key (oldest first), else a new one; null when
    // libcurl cannot make one.
    void* get(const std::string& key);
    // Keeps the handle, or closes it when the cache is full.
    void put(void* handle, const std::string& key);
    // Closes a fraction (at least one) of the handles of every pool idle
    // for `idleMinutes`; empty pools go.
    void trim(int idleMinutes, float fraction);
    void setMaximum(int maximum);
    int count();
    int poolCount(const std::string& key);

private:
    struct Pool {
        std::deque<void*> handles;
        double lastActivity = 0;
    };
    struct NoCase {
        bool operator()(const std::string& a, const std::string& b) const;
    };
    ZQThreadOnlyMutex m_lock;
    std::map<std::string, Pool, NoCase> m_pools GUARDED_BY(m_lock);
    int m_maximum GUARDED_BY(m_lock) = 100;
    int m_count GUARDED_BY(m_lock) = 0;
};

}  // namespace plq::curl

// A share handle holding the cookie store of one cookie file.
class ZQHttpCookieCtx : public ZQObject {
public:
    explicit ZQHttpCookieCtx(const std::string& fileName);
    ~ZQHttpCookieCtx() override;
    void* share() const { return m_share; }
    const std::string& fileName() const { return m_fileName; }
    ZQThreadOnlyMutex& mutex() { return m_mutex; }

private:
    void* m_share = nullptr;
    std::string m_fileName;
    ZQThreadOnlyMutex m_mutex;
};

class ZQHttpCookieCtxPtr : public ZQPtr<ZQHttpCookieCtx> {
public:
    ZQHttpCookieCtxPtr(ZQHttpCookieCtx* ptr = nullptr) : ZQPtr<ZQHttpCookieCtx>(ptr) {}
    ZQHttpCookieCtxPtr(const ZQHttpCookieCtxPtr& other) = default;
    ZQHttpCookieCtxPtr& operator=(const ZQHttpCookieCtxPtr& other) = default;
    ~ZQHttpCookieCtxPtr() override = default;
};

class ZQHttpCurlConnector;
class ZQHttpCurlSessionPtr;

// The pool's work item for one request.
class ZQHttpRequestHandler : public ZQThreadPoolHandler {
public:
    ZQHttpRequestHandler(const ZQHttpRequestPtr& request, ZQHttpCurlConnector* connector)
        : m_request(request), m_connector(connector)
    {
    }
    void run() override;
    const ZQHttpRequestPtr& request() const { return m_request; }
    ZQHttpCurlConnector* connector() const { return m_connector; }

private:
    ZQHttpRequestPtr m_request;
    ZQHttpCurlConnector* m_connector;
};

class ZQHttpCurlConnector {
public:
    ZQHttpCurlConnector();
    virtual ~ZQHttpCurlConnector();
    ZQHttpCurlConnector(const ZQHttpCurlConnector&) = delete;
    ZQHttpCurlConnector& operator=(const ZQHttpCurlConnector&) = delete;

    // Starts, queues or refuses; a refused request hears (false, text).
    virtual bool submit(const ZQHttpRequestPtr& request);
    // A performed request has finished: frees its slot, starts the oldest
    // queued one.
    virtual void onRequestDone();
    // Reads Server/ResourceLimits/Connector/HTTP below `root` (null: every
    // default) and builds the pool.
    virtual bool init(const ZQConfigNodePtr& root = ZQConfigNodePtr());
    virtual bool stop();

    // A new session whose requests this connector performs: kind 4
    // (kHRXSession) gives a batching session (ZQHRXSession.h); any other
    // kind is reported and gives null.
    ZQHttpCurlSessionPtr createSession(unsigned char kind, const ZQObjectPtr& context);

    void collectIdleHandles();
    // One context per cookie file path (compared ignoring case).
    ZQHttpCookieCtxPtr createCookieCtx(const std::string& path);

    plq::curl::HandleCache& handleCache() { return m_cache; }
    // The CA file for TLS verification; empty: the system store.
    std::string caFile() const { return m_caFile; }
    int maxActiveRequests() const { return m_maxActive; }
    int maxReqQueueSize() const { return m_maxQueue; }
    int idleTime() const { return m_idleTime; }
    float trimSize() const { return m_trimSize; }
    ZQThreadPool* pool() const { return m_pool; }
    int activeCount();
    int queuedCount();

private:
    ZQThreadPool* m_pool = nullptr;
    plq::curl::HandleCache m_cache;
    int m_idleTime = 30;
    float m_trimSize = 0.2f;
    int m_collectionHandle = -1;
    ZQThreadOnlyMutex m_cookieLock;
    std::map<std::string, ZQHttpCookieCtxPtr, bool (*)(const std::string&, const std::string&)> m_cookies
        GUARDED_BY(m_cookieLock);
    ZQThreadOnlyMutex m_queueLock;
    std::list<ZQHttpRequestPtr> m_queue GUARDED_BY(m_queueLock);
    int m_queued GUARDED_BY(m_queueLock) = 0;
    int m_active GUARDED_BY(m_queueLock) = 0;
    int m_maxActive = -1;
    int m_maxQueue = -1;
    std::string m_caFile;
};

// Carries out one request on the calling thread (a pool thread), reports
// its outcome and tells the connector it is done.
void performRequest(ZQHttpRequestHandler* handler, void** headerList);

// One response header line as libcurl hands it over: a status line (first
// five characters "HTTP/" in any case), a "name: value" header, or ignored.
void handleResponseHeader(ZQHttpRequest& request, const char* data, size_t length);

// The node at a '/'-separated path of names below `node` (null when a step
// is missing), and its text (empty then).
ZQConfigNodePtr httpConfigNode(const ZQConfigNodePtr& node, const char16_t* path);
std::string httpConfigText(const ZQConfigNodePtr& node, const char16_t* path);

// The text with the value of kvr-password and of the Authorization,
// Proxy-Authorization and Cookie headers replaced by "****".
std::string maskSecrets(const std::string& text);

#endif
