/*
 * A request's reply is gathered in steps: the status line yields a numeric code, body chunks pile
 * up under a byte limit, and a completion call closes the exchange. The base class takes no lock;
 * XMLRequest locks only its completion flag and error text, which pass from the completing thread
 * to a waiting one.
 */
#include "control/plqmg_control_http/common/http/ZQHttpRequest.h"

#include <cstdlib>

#include "PLQMGUtils/ZQAssert.h"
#include "PLQMGUtils/ZQTime.h"

ZQHttpRequest::ZQHttpRequest(const std::string& url, const ZQConfigNodePtr& configNode,
                             const ZQObjectPtr& userObject)
    : m_url(url), m_host(hostOf(url)), m_configNode(configNode), m_userObject(userObject)
{
    m_body.reserve(256);
}

ZQHttpRequest::~ZQHttpRequest() = default;

std::string ZQHttpRequest::hostOf(const std::string& url)
{
    size_t start = url.find("://");
    if (start == std::string::npos)
        return std::string();
    start += 3;
    size_t end = url.find('/', start);
    return end == std::string::npos ? url.substr(start) : url.substr(start, end - start);
}

bool ZQHttpRequest::onData(const char* data, size_t length)
{
    // Comparing with the room left avoids a sum that could wrap. With 1000 bytes allowed and 900
    // kept, a chunk of 100 fits and 101 is refused.
    if (m_bodyOverflow || length > m_bodyLimit - m_body.size()) {
        m_bodyOverflow = true;
        // Swapping with an empty string gives the memory back, which clear() need not do.
        std::string().swap(m_body);
        return false;
    }
    m_body.append(data, length);
    return true;
}

std::string ZQHttpRequest::getBody()
{
    DumpAssertMessage("util\\ZQHTTPRequest", 128);
    return std::string();
}

void ZQHttpRequest::onHeader(const std::string&, const std::string&) {}

void ZQHttpRequest::setStatusLine(const std::string& line)
{
    m_statusLine = line;
    size_t blank = line.find(' ');
    if (blank == std::string::npos) {
        DumpAssertMessage("util\\ZQHTTPRequest", 153);
        return;
    }
    // "HTTP/1.1 404 Not Found" has its blank at 8, so characters 9 to 11 give 404; text that is
    // not a number gives 0.
    m_statusCode = std::atoi(line.substr(blank + 1, 3).c_str());
}

XMLRequest::XMLRequest(const std::string& url, const ZQObjectPtr& userObject)
    : ZQHttpRequest(url, ZQConfigNodePtr(), userObject), m_createdAt(ZQTime::GetTime())
{
    setBodyLimit(kBodyLimit);
}

bool XMLRequest::onComplete(bool ok, const char* errorText)
{
    ZQMutexLock lock(m_mutex);
    // Flag and text are set under the lock before the signal, so a woken waiter that calls
    // isCompleted finds both in place.
    m_completed = true;
    m_errorText = errorText != nullptr ? errorText : "";
    m_condition.signalCondition();
    return ok;
}

int XMLRequest::waitForCompletion(long milliseconds)
{
    ZQMutexLock lock(m_mutex);
    return m_condition.waitForCondition(m_mutex, milliseconds);
}

bool XMLRequest::isCompleted()
{
    ZQMutexLock lock(m_mutex);
    return m_completed;
}

std::string XMLRequest::errorText()
{
    ZQMutexLock lock(m_mutex);
    return m_errorText;
}
