/*
 * Runs HTTP requests on a worker pool and keeps the libcurl resources they reuse. submit either
 * hands a request to the pool, parks it in m_queue or refuses it; the pool then calls
 * ZQHttpRequestHandler::run, which leaves the transfer to performRequest. performRequest borrows
 * an easy handle from HandleCache, returns it and calls onRequestDone, which frees the slot and
 * submits the oldest waiting request. m_queueLock guards the counters and the queue, and init must
 * have built the pool before submit can start anything.
 */
#include "control/plqmg_control_http/common/http/ZQHttpCurlConnector.h"

#include <curl/curl.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>

#include "PLQMGUtils/DiagnosticLogger.h"
#include "PLQMGUtils/DiagnosticMessage.h"
#include "PLQMGUtils/ZQAssert.h"
#include "PLQMGUtils/ZQBase64.h"
#include "PLQMGUtils/ZQString.h"
#include "PLQMGUtils/ZQMBString.h"
#include "PLQMGUtils/ZQTime.h"
#include "control/plqmg_control_http/admin/api/ZQAdminConfigUtil.h"
#include "core/KVRLogger.h"

namespace {

constexpr int kConnectorFacility = 258;

bool lessNoCase(const std::string& a, const std::string& b)
{
    return strcasecmp(a.c_str(), b.c_str()) < 0;
}

double nowSeconds()
{
    return ZQTime::getCurrentTime();
}

ZQConfigNodePtr nodeAt(const ZQConfigNodePtr& node, const char16_t* name)
{
    return ZQConfigNode::SafeFindNode(node, ZQString(name));
}

// The fallback is returned for a missing node and is also the starting value of v when the node
// exists.
int nodeNum(const ZQConfigNodePtr& node, const char16_t* name, int fallback)
{
    ZQConfigNodePtr n = nodeAt(node, name);
    if (!n)
        return fallback;
    int v = fallback;
    ZQConfigNode::GetNodeDataNum(n, v);
    return v;
}

// Share lock callbacks: only the cookie data is serialised. libcurl pairs
// each lock with its unlock, so the analysis cannot follow them.
void shareLock(CURL*, curl_lock_data data, curl_lock_access, void* user) NO_THREAD_SAFETY_ANALYSIS
{
    if (data == CURL_LOCK_DATA_COOKIE)
        static_cast<ZQThreadOnlyMutex*>(user)->lockMutex();
}

void shareUnlock(CURL*, curl_lock_data data, void* user) NO_THREAD_SAFETY_ANALYSIS
{
    if (data == CURL_LOCK_DATA_COOKIE)
        static_cast<ZQThreadOnlyMutex*>(user)->unlockMutex();
}

}  // namespace

namespace plq::curl {

bool globalInit()
{
    // The result of the single attempt is kept, so a failed initialisation is not retried and
    // later calls return false as well.
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
    return ok;
}

bool HandleCache::NoCase::operator()(const std::string& a, const std::string& b) const
{
    return lessNoCase(a, b);
}

HandleCache::HandleCache() = default;

HandleCache::~HandleCache()
{
    ZQMutexLock lock(m_lock);
    for (auto& [key, pool] : m_pools)
        for (void* h : pool.handles)
            curl_easy_cleanup(static_cast<CURL*>(h));
    m_pools.clear();
    m_count = 0;
}

void* HandleCache::get(const std::string& key)
{
    {
        // The lock covers only the lookup. A new handle is made after it is released, so a slow
        // curl_easy_init does not hold up other threads.
        ZQMutexLock lock(m_lock);
        auto it = m_pools.find(key);
        if (it != m_pools.end() && !it->second.handles.empty()) {
            void* h = it->second.handles.front();
            it->second.handles.pop_front();
            it->second.lastActivity = nowSeconds();
            --m_count;
            return h;
        }
    }
    return curl_easy_init();
}

void HandleCache::put(void* handle, const std::string& key)
{
    if (handle == nullptr)
        return;
    ZQMutexLock lock(m_lock);
    // m_count runs over all pools, so one busy host can fill the cache for the others. With a
    // maximum of 0 each returned handle is closed.
    if (m_count < m_maximum) {
        Pool& pool = m_pools[key];
        pool.handles.push_back(handle);
        pool.lastActivity = nowSeconds();
        ++m_count;
        return;
    }
    curl_easy_cleanup(static_cast<CURL*>(handle));
}

void HandleCache::trim(int idleMinutes, float fraction)
{
    ZQMutexLock lock(m_lock);
    double now = nowSeconds();
    for (auto it = m_pools.begin(); it != m_pools.end();) {
        Pool& pool = it->second;
        if (now - pool.lastActivity >= idleMinutes * 60.0) {
            // The fraction is rounded down but at least one handle goes: with 0.2, a pool of 10
            // loses 2, and a pool of 3 gives 0.6, which becomes 0 and then 1.
            int toClose = static_cast<int>(static_cast<float>(pool.handles.size()) * fraction);
            if (toClose < 1)
                toClose = 1;
            for (int closed = 0; closed < toClose && !pool.handles.empty(); ++closed) {
                curl_easy_cleanup(static_cast<CURL*>(pool.handles.front()));
                pool.handles.pop_front();
                // Restarts the idle period, so the rest of the pool stays until another
                // idleMinutes have passed without use.
                pool.lastActivity = now;
                --m_count;
            }
        }
        if (pool.handles.empty())
            it = m_pools.erase(it);
        else
            ++it;
    }
}

void HandleCache::setMaximum(int maximum)
{
    ZQMutexLock lock(m_lock);
    // Lowering the maximum closes nothing by itself; put merely stops adding until the count has
    // fallen below it.
    m_maximum = maximum;
}

int HandleCache::count()
{
    ZQMutexLock lock(m_lock);
    return m_count;
}

int HandleCache::poolCount(const std::string& key)
{
    ZQMutexLock lock(m_lock);
    auto it = m_pools.find(key);
    return it == m_pools.end() ? 0 : static_cast<int>(it->second.handles.size());
}

}  // namespace plq::curl

ZQHttpCookieCtx::ZQHttpCookieCtx(const std::string& fileName) : m_fileName(fileName)
{
    CURLSH* share = curl_share_init();
    // Without a share the context still exists with a null m_share, and performRequest then
    // attaches no share to its handle.
    if (share == nullptr) {
        DumpAssertMessage(__FILE__, __LINE__);
        return;
    }
    // Cookies are the one thing shared; connections and TLS sessions stay with their easy handles.
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, shareLock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, shareUnlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, &m_mutex);
    m_share = share;
}

ZQHttpCookieCtx::~ZQHttpCookieCtx()
{
    // libcurl refuses to clean up a share that a handle still uses, which is one reason why
    // performRequest detaches it before caching the handle.
    if (m_share != nullptr)
        curl_share_cleanup(static_cast<CURLSH*>(m_share));
}

void ZQHttpRequestHandler::run()
{
    struct curl_slist* headers = nullptr;
    void* list = nullptr;
    try {
        performRequest(this, &list);
    } catch (...) {
        // performRequest completes the request and frees its slot itself.
    }
    // performRequest stores the list head after each append, so the headers are freed here even
    // when it ends with an exception.
    headers = static_cast<struct curl_slist*>(list);
    if (headers != nullptr)
        curl_slist_free_all(headers);
}

ZQHttpCurlConnector::ZQHttpCurlConnector() : m_cookies(lessNoCase) {}

ZQHttpCurlConnector::~ZQHttpCurlConnector()
{
    if (m_collectionHandle != -1)
        DumpAssertMessage(__FILE__, __LINE__);
    delete m_pool;
    m_pool = nullptr;
    {
        ZQMutexLock lock(m_queueLock);
        m_queue.clear();
        m_queued = 0;
    }
    ZQMutexLock lock(m_cookieLock);
    m_cookies.clear();
}

bool ZQHttpCurlConnector::init(const ZQConfigNodePtr& root)
{
    ZQConfigNodePtr node = nodeAt(root, u"Server");
    node = nodeAt(node, u"ResourceLimits");
    node = nodeAt(node, u"Connector");
    node = nodeAt(node, u"HTTP");

    // -1 stands for no limit, and smaller values are raised to it.
    m_maxActive = nodeNum(node, u"MaxActiveRequests", -1);
    if (m_maxActive < -1)
        m_maxActive = -1;
    m_maxQueue = nodeNum(node, u"MaxReqQueueSize", -1);
    if (m_maxQueue < -1)
        m_maxQueue = -1;
    ZQConfigNodePtr cache = nodeAt(node, u"HandleCache");
    int maxCache = nodeNum(cache, u"MaxCacheSize", 100);
    // A negative size falls back to 100, while 0 is accepted and turns caching off.
    m_cache.setMaximum(maxCache < 0 ? 100 : maxCache);
    m_idleTime = nodeNum(cache, u"IdleTime", 30);
    if (m_idleTime <= 0)
        m_idleTime = 30;
    float trimSize = 0.2f;
    ZQConfigNodePtr trimNode = nodeAt(cache, u"TrimSize");
    if (trimNode)
        ZQConfigNode::GetNodeDataFloat(trimNode, trimSize);
    m_trimSize = trimSize <= 0 ? 0.2f : trimSize;
    m_caFile = httpConfigText(node, u"TLS/CAFile");

    // Only minConn, maxConn, queueSize and gc reach the pool below; the other values are not used
    // further.
    int minIO = 0, maxIO = 0, cr = 0, minConn = 2, maxConn = 10, queueSize = 1000, gc = 30000, table = 0,
        overflow = 0;
    readIOResourceLimits(nullptr, node, &minIO, &maxIO, &cr, &minConn, &maxConn, &queueSize, &gc, &table,
                         &overflow, nullptr);
    ZQThreadPool* pool = new ZQThreadPool(minConn, maxConn, queueSize, static_cast<unsigned long>(gc), false, false);
    // The new pool is in place before the former one is deleted, so init can be called again.
    ZQThreadPool* former = m_pool;
    m_pool = pool;
    delete former;
    return true;
}

bool ZQHttpCurlConnector::submit(const ZQHttpRequestPtr& request)
{
    if (!request)
        return false;
    if (request->method == 0)
        DumpAssertMessage(__FILE__, __LINE__);
    if (m_pool == nullptr) {
        request->onComplete(false, "HTTP client not initialised");
        return false;
    }
    const char* refusal = nullptr;
    {
        ZQMutexLock lock(m_queueLock);
        // The decision and the counters change under one lock. With 2 active and 1 queued allowed,
        // the third request waits and the fourth is refused.
        if (m_maxActive == -1 || m_active < m_maxActive) {
            ++m_active;
            auto* handler = new ZQHttpRequestHandler(request, this);
            if (m_pool->addWork(handler))
                return true;
            // A refusing pool has not taken the handler, so the slot is given back and the handler
            // deleted here.
            --m_active;
            delete handler;
            refusal = "HTTP client worker pool refused the request";
        } else if (m_maxQueue == -1 || m_queued < m_maxQueue) {
            m_queue.push_back(request);
            ++m_queued;
            return true;
        } else {
            DiagnosticLogger::Instance()->log(
                WarningMessage(kConnectorFacility, 0x40000495, ZQString(u"Request queue too big.")));
            refusal = "Request queue too big.";
        }
    }
    // Reported outside the block above, so a direct caller no longer holds m_queueLock. A call
    // from onRequestDone still holds it.
    request->onComplete(false, refusal);
    return false;
}

void ZQHttpCurlConnector::onRequestDone()
{
    ZQMutexLock lock(m_queueLock);
    // The slot must be free before submit looks at it: with a limit of 1, the count goes from 1 to
    // 0, and submit raises it to 1 again for the next request.
    --m_active;
    if (!m_queue.empty()) {
        ZQHttpRequestPtr next = m_queue.front();
        m_queue.pop_front();
        --m_queued;
        submit(next);
    }
}

bool ZQHttpCurlConnector::stop()
{
    if (m_pool != nullptr) {
        if (!m_pool->destroy(true, 30000)) {
            // A pool that did not stop is given up: the destructor then has nothing to delete, and
            // later submits are refused as not initialised. After a normal stop the pointer stays
            // for the destructor.
            m_pool = nullptr;
            return false;
        }
    }
    m_collectionHandle = -1;
    return true;
}

void ZQHttpCurlConnector::collectIdleHandles()
{
    m_cache.trim(m_idleTime, m_trimSize);
}

ZQHttpCookieCtxPtr ZQHttpCurlConnector::createCookieCtx(const std::string& path)
{
    // Held across lookup and insertion, so two threads asking for the same path get the same
    // context. The map keeps each context until the connector is destroyed.
    ZQMutexLock lock(m_cookieLock);
    auto it = m_cookies.find(path);
    if (it != m_cookies.end())
        return it->second;
    ZQHttpCookieCtxPtr ctx(new ZQHttpCookieCtx(path));
    m_cookies.emplace(path, ctx);
    return ctx;
}

int ZQHttpCurlConnector::activeCount()
{
    ZQMutexLock lock(m_queueLock);
    // Counts requests handed to the pool, including those whose transfer has not begun yet.
    return m_active;
}

int ZQHttpCurlConnector::queuedCount()
{
    ZQMutexLock lock(m_queueLock);
    return m_queued;
}
