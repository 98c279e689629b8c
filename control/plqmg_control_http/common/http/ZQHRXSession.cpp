/*
 * Builds batching sessions for the connector and moves a session's requests from its queue to the
 * connector. enqueue and onRequestDone both go through startNextLocked, which makes the oldest
 * queued request the current one and submits it. When a pool thread asks the current request for
 * its body, getBody calls absorbQueued, so requests queued in the meantime travel with it.
 * m_current and m_queue change only under m_lock, which startNextLocked expects its caller to
 * hold.
 */
#include "control/plqmg_control_http/common/http/ZQHRXSession.h"

#include "PLQMGUtils/ZQAssert.h"

bool ZQHttpCurlSession::enqueue(const ZQHttpRequestPtr&)
{
    return false;
}

ZQHttpCurlSessionPtr ZQHttpCurlConnector::createSession(unsigned char kind, const ZQObjectPtr& context)
{
    if (kind != ZQHttpCurlSession::kHRXSession) {
        DumpAssertMessage(__FILE__, __LINE__);
        return ZQHttpCurlSessionPtr();
    }
    return ZQHttpCurlSessionPtr(new ZQHRXSession(this, context));
}

ZQHRXRequest::ZQHRXRequest(const std::string& url, int transactionId, ZQHRXSession* session,
                           const ZQConfigNodePtr& configNode)
    : ZQHttpRequest(url, configNode, ZQObjectPtr()), m_batch(transactionId), m_session(session)
{
    // performRequest sends a method other than GET and PUT as a POST, and absorbQueued merges only
    // into a BATCH request.
    method = BATCH;
}

std::string ZQHRXRequest::getBody()
{
    if (ZQHRXSession* s = session())
        s->absorbQueued();
    const ZQBuffer body = m_batch.getBody();
    if (body.begin() == nullptr)
        return std::string();
    return std::string(reinterpret_cast<const char*>(body.begin()), body.length());
}

bool ZQHRXRequest::onComplete(bool ok, const char* errorText)
{
    m_completed.store(true);
    ZQHRXSession* s = session();
    if (s == nullptr)
        return false;
    return s->onRequestDone(*this, ok, errorText);
}

std::string ZQHRXRequest::errorText()
{
    ZQMutexLock lock(m_textLock);
    return m_errorText;
}

void ZQHRXRequest::setErrorText(const std::string& text)
{
    ZQMutexLock lock(m_textLock);
    m_errorText = text;
}

ZQHRXSession::ZQHRXSession(ZQHttpCurlConnector* owner, const ZQObjectPtr& context)
    : ZQHttpCurlSession(owner), m_context(context)
{
}

ZQHRXSession::~ZQHRXSession()
{
    ZQMutexLock lock(m_lock);
    // No request keeps pointing at a session that is gone.
    if (auto* r = dynamic_cast<ZQHRXRequest*>(m_current.Ptr()))
        r->detach();
    for (const ZQHttpRequestPtr& q : m_queue)
        if (auto* r = dynamic_cast<ZQHRXRequest*>(q.Ptr()))
            r->detach();
    m_queue.clear();
    m_current = ZQHttpRequestPtr();
}

bool ZQHRXSession::enqueue(const ZQHttpRequestPtr& request)
{
    // The queue holds nothing but ZQHRXRequest objects; absorbQueued relies on this when it casts
    // the entries without a check.
    if (dynamic_cast<ZQHRXRequest*>(request.Ptr()) == nullptr)
        return false;
    ZQMutexLock lock(m_lock);
    m_queue.push_back(request);
    // An idle session sends at once; otherwise the completion of the
    // request in flight starts the next.
    if (!m_current)
        startNextLocked();
    // True means accepted, not sent: a submit that fails is reported through the request's
    // onComplete.
    return true;
}

void ZQHRXSession::absorbQueued()
{
    ZQMutexLock lock(m_lock);
    auto* current = dynamic_cast<ZQHRXRequest*>(m_current.Ptr());
    if (current == nullptr) {
        DumpAssertMessage(__FILE__, __LINE__);
        return;
    }
    if (current->method != ZQHttpRequest::BATCH) {
        DumpAssertMessage(__FILE__, __LINE__);
        return;
    }
    // Stopping at the first refusal keeps the sending order. A merged request leaves the queue
    // without a completion of its own.
    while (!m_queue.empty()) {
        auto* next = static_cast<ZQHRXRequest*>(m_queue.front().Ptr());
        if (!current->merge(*next))
            break;
        m_queue.pop_front();
    }
}

bool ZQHRXSession::startNext()
{
    ZQMutexLock lock(m_lock);
    return startNextLocked();
}

bool ZQHRXSession::startNextLocked()
{
    if (m_queue.empty())
        return false;
    m_current = m_queue.front();
    m_queue.pop_front();
    // Keeps the request alive when submit refuses it at once: that completion enters onRequestDone
    // on this thread and clears m_current.
    ZQHttpRequestPtr next = m_current;
    return owner() != nullptr && owner()->submit(next);
}

bool ZQHRXSession::onRequestDone(ZQHRXRequest& request, bool ok, const char* errorText)
{
    {
        ZQMutexLock lock(m_lock);
        // The completion of a request that is not current leaves the one in flight untouched.
        if (m_current.Ptr() == &request)
            m_current = ZQHttpRequestPtr();
        if (!m_current)
            startNextLocked();
    }
    if (!ok) {
        request.releaseResponseBody();
        request.setErrorText(errorText != nullptr && errorText[0] != 0 ? errorText : "Unknown");
    }
    return true;
}

ZQHttpRequestPtr ZQHRXSession::current()
{
    ZQMutexLock lock(m_lock);
    return m_current;
}

size_t ZQHRXSession::queuedCount()
{
    ZQMutexLock lock(m_lock);
    return m_queue.size();
}

ZQHttpRequestPtr ZQHRXSession::frontQueued()
{
    ZQMutexLock lock(m_lock);
    return m_queue.empty() ? ZQHttpRequestPtr() : m_queue.front();
}
