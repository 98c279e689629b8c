/*
 * Turns the bytes of one administration connection into requests and sends back their replies in
 * arrival order. Received data goes from onReadComplete into the parser, whose events drive the
 * work: a finished request gets its transport reference and goes to the host, which can queue it
 * with queuePair. Completing a pair, on whatever thread, asks for a flush; the flush and
 * onWriteComplete both end in writeNext, which looks only at the front of the queue. The reply
 * queue, the flush state and the pending-write flag are shared between threads under m_mutex.
 * Since a reply's place is fixed by its queuePair call, those calls must follow request order.
 */
#include "control/plqmg_control_http/admin/http/WDXHttpAdminTransport.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <vector>

#include "PLQMGUtils/DiagnosticLogger.h"
#include "PLQMGUtils/DiagnosticMessage.h"
#include "PLQMGUtils/ZQBuffer.h"
#include "PLQMGUtils/ZQTime.h"
#include "control/plqmg_control_http/admin/amf/ZQCommand.h"
#include "control/plqmg_control_http/util/ZQAsyncIO.h"

namespace {

// Longest request line or header line, without its CR LF.
const size_t kMaxLine = 1024;

// Both templates take the same five arguments in the same order, so header() can pass one list to
// either. The status is 200 even for an "_error" reply; the failure is told in the XML body.
const char* const kStatusLine10 = "HTTP/1.0 200 OK\r\n%sContent-Length: %d\r\n%s%s%sPragma: no-cache\r\n"
                                  "Cache-Control: no-cache\r\nServer: Wodexa/5.0.4\r\n\r\n";
const char* const kStatusLine11 = "HTTP/1.1 200 OK\r\n%sContent-Length: %d\r\n%s%s%s"
                                  "Cache-Control: no-cache\r\nServer: Wodexa/5.0.4\r\n\r\n";

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

// Changes only the ASCII letters A to Z; bytes of multi-byte characters pass through unchanged,
// whatever the locale.
void lowerCase(std::string& s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
}

// Compares lengths first, so a prefix does not match. The casts to unsigned char are needed
// because std::tolower is undefined for negative values other than EOF.
bool equalsNoCase(const std::string& a, const char* b)
{
    size_t n = std::strlen(b);
    if (a.size() != n)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// The blank- or tab-separated tokens of line, with the offset after each.
std::vector<std::pair<std::string, size_t>> tokens(const std::string& line)
{
    // The offset lets the caller cut the line behind a token. "GET /x HTTP/1.1" gives ("GET", 3),
    // ("/x", 6) and ("HTTP/1.1", 15).
    std::vector<std::pair<std::string, size_t>> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && isBlank(line[i]))
            ++i;
        size_t start = i;
        while (i < line.size() && !isBlank(line[i]))
            ++i;
        // Trailing blanks leave start and i both at the end of the line; without this test they
        // would add an empty token.
        if (i > start)
            out.emplace_back(line.substr(start, i - start), i);
    }
    return out;
}

// Any status other than 413 gets the 400 text. Both texts announce the close and an empty body, so
// the client waits for nothing more.
const char* limitText(int status)
{
    return status == 413 ? "HTTP/1.1 413 Payload Too Large\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"
                         : "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
}

} // namespace

int WDXHttpRequestParser::nowSeconds()
{
    return int(ZQTime::GetTime64() / 1000);
}

// The request's time allowance runs from here, since next() compares this value with the current
// second.
ZQAdminReqResp::ZQAdminReqResp() : received(WDXHttpRequestParser::nowSeconds()) {}

bool ZQAdminReqResp::completeOnce(const plq::ZQMessagePtr& reply)
{
    // Two counters are needed. m_claimed picks the one caller that may write m_reply; m_completed
    // tells readers that the reply is there. With a single counter a reader could see the pair
    // completed before its reply was stored.
    int32_t expected = 0;
    if (!m_claimed.compare_exchange_strong(expected, 1))
        return false;
    m_reply = reply;
    // Held before the completion is visible: from then on the writer may
    // drop the pair.
    ZQObjectPtr held = transport;
    // The release half pairs with the acquire load in isCompleted, so a thread that sees the new
    // count also sees m_reply.
    m_completed.fetch_add(1, std::memory_order_acq_rel);
    // The cast gives null for a pair without a transport; the pair is then completed but no flush
    // is asked for.
    auto* t = dynamic_cast<WDXHttpAdminTransport*>(held.Ptr());
    if (t != nullptr)
        t->scheduleFlush();
    return true;
}

// Builds the whole reply before trying to claim the pair. If another completion came first,
// completeOnce drops this one and the earlier reply stands.
void ZQAdminReqResp::fail(const ZQMBString& level, const ZQMBString& code, const ZQMBString& description)
{
    ZQCommand reply;
    reply.setErrorName();
    reply.setStatus(level, code, description);
    reply.addInfo("timestamp", ZQAdminAPI::makeNumber(ZQTime::getCurrentTime() * 1000.0));
    completeOnce(reply.toMessage());
}

const char* const WDXHttpAdminTransport::kContinueReply =
    "HTTP/1.1 100 Continue\r\nConnection: Keep-Alive\r\nCache-Control: no-cache\r\nServer: Wodexa/5.0.4\r\n\r\n";

WDXHttpRequestParser::WDXHttpRequestParser(const WDXHttpAdminLimits& limits) : m_limits(limits) {}

void WDXHttpRequestParser::append(const uint8_t* data, size_t count)
{
    // Drops consumed input only when all of it is consumed or more than 65536 bytes of it have
    // piled up, so the rest is not moved on every read. With m_pos at 70000 and 70100 bytes held,
    // the last 100 move to the front and m_pos becomes 0.
    if (m_pos > 0 && m_pos == m_input.size()) {
        m_input.clear();
        m_pos = 0;
    } else if (m_pos > 65536) {
        m_input.erase(0, m_pos);
        m_pos = 0;
    }
    m_input.append(reinterpret_cast<const char*>(data), count);
}

// Leaves the parser without a pair, which is what makes next() create a new one for the following
// request.
ZQAdminReqRespPtr WDXHttpRequestParser::takeCurrent()
{
    ZQAdminReqRespPtr pair = m_current;
    m_current = ZQAdminReqRespPtr();
    return pair;
}

bool WDXHttpRequestParser::readLine(std::string& line)
{
    size_t avail = m_input.size() - m_pos;
    // The window has room for the longest line and its CR LF: with 1024 characters of text the CR
    // is at index 1024 and the LF at 1025, the last index looked at.
    size_t scan = avail < kMaxLine + 2 ? avail : kMaxLine + 2;
    const char* base = m_input.data() + m_pos;
    for (size_t i = 0; i + 1 < scan; ++i) {
        if (base[i] == '\r' && base[i + 1] == '\n') {
            line.assign(base, i);
            m_pos += i + 2;
            // The CR LF counts towards the head limit too, so the empty line that ends the headers
            // adds 2. The total covers the request line and all header lines of one request.
            m_headBytes += int(i + 2);
            if (m_headBytes > m_limits.maxHeadBytes)
                throw WDXHttpRequestParser::WebAdminLimitError(400);
            return true;
        }
    }
    // No line end within the longest line: malformed.
    if (avail > kMaxLine + 1 || (avail == kMaxLine + 1 && base[kMaxLine] != '\r'))
        throw WebAdminReadError();
    // m_pos has not moved, so the next call scans the line again from its start once more bytes
    // are there. With 1025 bytes and a CR as the last one, the line may still be valid and only
    // its LF is awaited.
    return false;
}

bool WDXHttpRequestParser::decode(const char* text, size_t length, std::string& out)
{
    out.clear();
    if (length == 0)
        return true;
    // The connection's query decoding, in place on a copy; a decoded zero
    // byte ends the text.
    std::string copy(text, length);
    const char* decoded = decodeQueryText(copy.data());
    if (decoded == nullptr)
        return false;
    out = decoded;
    return true;
}

namespace {

std::atomic<WDXHttpRequestParser::TraceSecretRule> g_traceSecretRule{nullptr};

} // namespace

void WDXHttpRequestParser::setTraceSecretRule(TraceSecretRule rule)
{
    g_traceSecretRule.store(rule);
}

// Names are compared decoded and in lower case but printed as sent: "/a/b?x=1&APSWD=pw HTTP/1.1"
// becomes "/a/b?x=1&APSWD=*** HTTP/1.1". Text without a "?" is returned unchanged.
std::string WDXHttpRequestParser::maskPassword(const std::string& text)
{
    size_t q = text.find('?');
    if (q == std::string::npos)
        return text;
    // The query ends at the first blank (the resource token's end).
    size_t end = q;
    while (end < text.size() && !isBlank(text[end]))
        ++end;
    // Loaded once, so the parameters gathered below and the calls in the loop belong to the same
    // rule.
    const TraceSecretRule rule = g_traceSecretRule.load();
    ZQAdminAPI::ParameterMap parameters;
    std::string method;
    if (rule != nullptr) {
        splitPairs(text.substr(q + 1, end - q - 1), parameters);
        std::string path;
        if (decode(text.data(), q, path)) {
            lowerCase(path);
            // Without a "/" rfind gives npos, and npos + 1 wraps to 0, so the whole path is taken
            // as the method.
            method = path.substr(path.rfind('/') + 1);
        }
    }
    std::string out = text.substr(0, q + 1);
    size_t i = q + 1;
    // The loop also runs with i equal to end, which handles the empty piece after a trailing "&".
    // Then amp becomes end, nothing is added, and i moves past end.
    while (i <= end) {
        size_t amp = text.find('&', i);
        if (amp == std::string::npos || amp > end)
            amp = end;
        std::string piece = text.substr(i, amp - i);
        size_t eq = piece.find('=');
        std::string name = piece.substr(0, eq);
        std::string decoded;
        if (eq != std::string::npos && decode(name.data(), name.size(), decoded)) {
            lowerCase(decoded);
            if (decoded == "apswd" || (rule != nullptr && rule(method, decoded, parameters)))
                piece = name + "=***";
        }
        out += piece;
        if (amp < end)
            out += '&';
        i = amp + 1;
    }
    out += text.substr(end);
    return out;
}

void WDXHttpRequestParser::parseResource(const std::string& resource)
{
    size_t q = resource.find('?');
    std::string rawPath = resource.substr(0, q);
    std::string path;
    // An empty path, as in the resource "?x=1", counts as malformed and ends the connection.
    if (!decode(rawPath.data(), rawPath.size(), path) || path.empty())
        throw WebAdminReadError();
    lowerCase(path);
    m_current->path = ZQMBString(path.c_str());
    if (q == std::string::npos)
        return;
    std::string text = resource.substr(q + 1);
    // A password in the URL sits in access logs, proxies and browser
    // histories: such a request is refused and its value not kept, even
    // one that does not decode.
    size_t i = 0;
    // Looks at each name up to "=" or "&", so a bare "apswd" without a value sets the flag as
    // well.
    while (i <= text.size()) {
        size_t end = text.find_first_of("&=", i);
        if (end == std::string::npos)
            end = text.size();
        std::string name;
        if (decode(text.data() + i, end - i, name)) {
            lowerCase(name);
            if (name == "apswd")
                m_current->passwordInQuery = true;
        }
        size_t amp = text.find('&', i);
        // Without the special case npos + 1 would wrap to 0 and the scan would start over without
        // end.
        i = amp == std::string::npos ? text.size() + 1 : amp + 1;
    }
    ZQAdminAPI::ParameterMap query;
    splitPairs(text, query);
    // splitPairs has lower-cased the names, so erasing this one key removes every spelling of it.
    query.erase(ZQMBString("apswd"));
    for (auto& p : query)
        m_current->params[p.first] = p.second;
}

// A later piece replaces an earlier one of the same name, and only the first "=" separates name
// from value. "A=1&b&=x&a=2&c=d=e" gives a as "2", b as an empty value and c as "d=e"; "=x" is
// skipped.
void WDXHttpRequestParser::splitPairs(const std::string& text, ZQAdminAPI::ParameterMap& out)
{
    size_t i = 0;
    while (i <= text.size()) {
        size_t amp = text.find('&', i);
        if (amp == std::string::npos)
            amp = text.size();
        if (amp > i) {
            std::string piece = text.substr(i, amp - i);
            size_t eq = piece.find('=');
            std::string rawName = piece.substr(0, eq);
            std::string rawValue = eq == std::string::npos ? std::string() : piece.substr(eq + 1);
            std::string name, value;
            // A piece whose name is empty or does not decode has nothing to
            // be stored under and is skipped, as is one whose value does not
            // decode.
            if (decode(rawName.data(), rawName.size(), name) && !name.empty() &&
                decode(rawValue.data(), rawValue.size(), value)) {
                lowerCase(name);
                out[ZQMBString(name.c_str())] = ZQMBString(value.c_str());
            }
        }
        i = amp + 1;
    }
}

void WDXHttpRequestParser::finishBody()
{
    if (!m_keepBody)
        return;
    // Fills form first and then copies to params with emplace, which leaves a name that is already
    // there alone. A query "id=1" with a form "id=2&x=3" ends as params id=1 and x=3, while form
    // still holds id=2.
    splitPairs(m_body, m_current->form);
    m_body.clear();
    for (const auto& p : m_current->form)
        if (p.first != ZQMBString("auser") && p.first != ZQMBString("apswd"))
            m_current->params.emplace(p.first, p.second);
}

void WDXHttpRequestParser::readRequestLine(const std::string& line)
{
    // The parser is reused for the whole connection, so the body state starts over with each
    // request. A request without Content-Length keeps the 0 and is complete right after its
    // headers.
    m_bodyToSkip = 0;
    m_keepBody = false;
    m_body.clear();
    auto t = tokens(line);
    if (t.empty())
        throw WebAdminReadError();
    // The method is compared with case; "get" or any other method closes the connection without a
    // reply.
    if (t[0].first != "POST" && t[0].first != "GET")
        throw WebAdminReadError();
    m_post = t[0].first == "POST";
    std::string rest = line.substr(t[0].second);
    // Searches the raw text after the method, before decoding and lower-casing, and matches at any
    // position in it.
    if (rest.find("/crossdomain.xml") != std::string::npos)
        m_current->crossDomain = true;
    if (m_trace) {
        std::string shown = rest;
        size_t start = 0;
        while (start < shown.size() && isBlank(shown[start]))
            ++start;
        shown.erase(0, start);
        if (!shown.empty() && shown.back() == '\n')
            shown.pop_back();
        DiagnosticLogger::Instance()->trace(
            InformationMessage(258, 0x40000495, ZQString("HTTP Request: ") + ZQString(maskPassword(shown).c_str())),
            1);
    }
    // Tested only after the trace above, so a line without a resource or a version still shows up
    // there before it is refused.
    if (t.size() < 2)
        throw WebAdminReadError();
    parseResource(t[1].first);
    if (t.size() < 3)
        throw WebAdminReadError();
    // The version sets the default for keepAlive, which a Connection header read later may change;
    // the order matters because readHeader writes the same field. Tokens after the version are
    // ignored.
    if (t[2].first == "HTTP/1.0") {
        m_current->httpVersion = 0;
        m_current->keepAlive = false;
    } else if (t[2].first == "HTTP/1.1") {
        m_current->httpVersion = 1;
        m_current->keepAlive = true;
    } else {
        throw WebAdminReadError();
    }
}

void WDXHttpRequestParser::readHeader(const std::string& line)
{
    // Counts each line before looking at it, so ignored headers use up the allowance too. With the
    // default of 64 the 65th line is refused; the empty end line never gets here.
    if (++m_headerCount > m_limits.maxHeaders)
        throw WebAdminLimitError(400);
    size_t colon = line.find(':');
    // A line without a colon is passed over, unless it consists of just the name of one of these
    // headers.
    if (colon == std::string::npos) {
        static const char* const known[] = {"Content-Length", "Connection", "Expect", "Content-Type", "Host"};
        for (const char* k : known)
            if (equalsNoCase(line, k))
                throw WebAdminReadError();
        return;
    }
    std::string name = line.substr(0, colon);
    size_t v = colon + 1;
    while (v < line.size() && isBlank(line[v]))
        ++v;
    std::string value = line.substr(v);
    while (!value.empty() && isBlank(value.back()))
        value.pop_back();
    if (equalsNoCase(name, "Content-Length")) {
        long long n = std::strtoll(value.c_str(), nullptr, 10);
        if (n < 0)
            throw WebAdminReadError();
        // strtoll returns its largest value on overflow, so an enormous number is caught here as
        // well. The check comes before any of the body is kept: with the default limit 65536
        // passes and 65537 is answered 413.
        if (n > m_limits.maxBodyBytes)
            throw WebAdminLimitError(413);
        m_bodyToSkip = n;
    } else if (equalsNoCase(name, "Connection")) {
        // Any other value leaves the default of the HTTP version in place.
        if (equalsNoCase(value, "Keep-Alive"))
            m_current->keepAlive = true;
        else if (equalsNoCase(value, "Close"))
            m_current->keepAlive = false;
    } else if (equalsNoCase(name, "Expect")) {
        if (!equalsNoCase(value, "100-Continue"))
            throw WebAdminReadError();
        // Atomic because a writing thread reads and clears it while the request is still being
        // read.
        m_current->expectContinue.store(true);
    } else if (equalsNoCase(name, "Content-Type")) {
        m_current->contentType = ZQMBString(value.c_str());
    } else if (equalsNoCase(name, "Host")) {
        m_current->host = ZQString(value.c_str());
    } else if (equalsNoCase(name, "Authorization")) {
        m_current->authorization = value;
    }
}

WDXHttpRequestParser::Event WDXHttpRequestParser::next()
{
    // The age is tested at the start of a call, before parsing. With the default limit a request
    // 60 seconds old goes on and one of 61 seconds throws; a limit of 0 or less switches the test
    // off.
    if (m_current && m_state != DONE && m_limits.requestSeconds > 0 &&
        nowSeconds() - m_current->received > m_limits.requestSeconds)
        throw WebAdminReadError();
    for (;;) {
        switch (m_state) {
        case NEW: {
            // No pair exists until the first byte arrives, so a kept-open connection between
            // requests has no age running.
            if (buffered() == 0)
                return NEED_MORE;
            if (!m_current) {
                m_current = ZQAdminReqRespPtr(new ZQAdminReqResp());
                m_headerCount = 0;
                m_headBytes = 0;
                // Returned before the request line is read, so the transport can publish the pair
                // before any header sets expectContinue. The state stays NEW and the next call
                // reads the line.
                return STARTED;
            }
            std::string line;
            if (!readLine(line))
                return NEED_MORE;
            readRequestLine(line);
            m_state = LINE_READ;
            break;
        }
        case LINE_READ: {
            std::string line;
            if (!readLine(line))
                return NEED_MORE;
            if (line.empty()) {
                m_state = HEADERS_READ;
                break;
            }
            // Comparing before and after reports the event only on the change; a second Expect
            // header in the same request raises no second event.
            bool before = m_current->expectContinue.load();
            readHeader(line);
            if (!before && m_current->expectContinue.load())
                return EXPECT_CONTINUE;
            break;
        }
        case HEADERS_READ: {
            // Only a POST form is kept (bounded by the body limit); any
            // other body is skipped.
            std::string type = m_current->contentType.c_str();
            size_t semi = type.find(';');
            if (semi != std::string::npos)
                type.erase(semi);
            while (!type.empty() && isBlank(type.back()))
                type.pop_back();
            // Parameters have been cut off above, so "application/x-www-form-urlencoded;
            // charset=UTF-8" still counts as a form. m_bodyToSkip holds the full body length at
            // this point.
            m_keepBody = m_post && m_bodyToSkip > 0 && equalsNoCase(type, "application/x-www-form-urlencoded");
            m_state = BODY;
            break;
        }
        case BODY: {
            // Takes no more than the rest of this body, because what follows belongs to the next
            // request. With 10 bytes due and 25 buffered, 10 are taken and 15 stay for the next
            // NEW state.
            size_t take = buffered();
            if (int64_t(take) > m_bodyToSkip)
                take = size_t(m_bodyToSkip);
            if (m_keepBody)
                m_body.append(m_input, m_pos, take);
            m_pos += take;
            m_bodyToSkip -= int64_t(take);
            if (m_bodyToSkip > 0)
                return NEED_MORE;
            finishBody();
            m_state = DONE;
            break;
        }
        default:
            // Ready for the next request, but m_current still holds the finished pair. The caller
            // must call takeCurrent before next(), or the following request line would be read
            // into the same pair.
            m_state = NEW;
            return COMPLETE;
        }
    }
}

WDXHttpAdminTransport::WDXHttpAdminTransport(ZQAsyncIO* owner, IWDXHttpAdminHost* host,
                                             const ZQConfigNodePtr& serverConfig, const WDXHttpAdminLimits& limits)
    : m_owner(owner), m_host(host), m_limits(limits), m_parser(limits)
{
    m_adminServer = ZQConfigNode::SafeFindNode(serverConfig, u"AdminServer");
    ZQConfigNodePtr elem = ZQConfigNode::SafeFindNode(m_adminServer, u"AdminElem");
    m_documentSettings.adminElem = elem && elem->getData().equalsIgnoreCase(ZQString(u"true"));
    int mib = 0;
    ZQConfigNodePtr size = ZQConfigNode::SafeFindNode(m_adminServer, u"MaxResponseSize");
    if (size)
        ZQConfigNode::GetNodeDataNum(size, mib);
    // A missing, zero or negative setting gives 1 MiB.
    m_documentSettings.maxResponseMiB = mib > 0 ? mib : 1;
}

WDXHttpAdminTransport::~WDXHttpAdminTransport() = default;

int32_t WDXHttpAdminTransport::getHandle()
{
    return m_handle.load();
}

bool WDXHttpAdminTransport::close()
{
    // Only asks the owner to close; the handle stays set until onDisconnect clears it. Without a
    // handle or an owner the result is false.
    int32_t h = getHandle();
    return h != 0 && m_owner != nullptr && m_owner->close(h, true);
}

void WDXHttpAdminTransport::onConnect(int32_t id)
{
    m_handle.store(id);
}

bool WDXHttpAdminTransport::disconnect()
{
    return onDisconnect();
}

bool WDXHttpAdminTransport::onDisconnect()
{
    // Cleared first, because the flush loops test the handle before each write and so start no new
    // one from here on.
    m_handle.store(0);
    // The pairs hold the transport: let them go so neither outlives the
    // connection through the other.
    std::deque<ZQAdminReqRespPtr> dropped;
    // Declared outside the locked block, so the pairs, and any transport references they hold, are
    // released only after the mutex is free.
    ZQAdminReqRespPtr current;
    {
        ZQMutexLock lock(m_mutex);
        dropped.swap(m_replies);
        current = m_current;
        m_current = ZQAdminReqRespPtr();
    }
    // The administration connections these requests went to forget their
    // records of this transport, so a late reply finds nothing to write.
    std::vector<WDXHttpAdminConnection*> told;
    // Several pairs may belong to the same administration connection; each connection is told
    // once. Pairs whose session is not such a connection are passed over.
    for (const ZQAdminReqRespPtr& pair : dropped) {
        auto* connection = dynamic_cast<WDXHttpAdminConnection*>(pair->session.Ptr());
        if (connection == nullptr || std::find(told.begin(), told.end(), connection) != told.end())
            continue;
        told.push_back(connection);
        connection->dropTransport(pair->getTransport());
    }
    return true;
}

bool WDXHttpAdminTransport::queueRead()
{
    int32_t h = getHandle();
    return h != 0 && m_owner != nullptr && m_owner->readAsync(h);
}

bool WDXHttpAdminTransport::queueWrite(ZQGatherBuffer&)
{
    // The buffer passed in is not sent; the call only prompts the flush, and what goes out comes
    // from the reply queue.
    scheduleFlush();
    return true;
}

bool WDXHttpAdminTransport::queueWrite(const ZQBuffer&)
{
    scheduleFlush();
    return true;
}

bool WDXHttpAdminTransport::canGC()
{
    ZQMutexLock lock(m_mutex);
    return m_replies.empty() && !m_writePending;
}

size_t WDXHttpAdminTransport::queuedPairs()
{
    ZQMutexLock lock(m_mutex);
    return m_replies.size();
}

void WDXHttpAdminTransport::onReadComplete(const ZQBuffer& buffer, uint32_t bytes)
{
    // Once m_broken is set, later data is dropped unparsed, so nothing after a refused request is
    // acted on.
    if (getHandle() == 0 || m_broken)
        return;
    m_parser.append(buffer.begin(), bytes < buffer.length() ? bytes : buffer.length());
    try {
        for (;;) {
            // One read can hold several requests or just part of one, so the loop runs until the
            // parser asks for more input.
            WDXHttpRequestParser::Event e = m_parser.next();
            if (e == WDXHttpRequestParser::NEED_MORE)
                break;
            if (e == WDXHttpRequestParser::STARTED) {
                // Published under the mutex because writeNext reads m_current on other threads to
                // find out whether an interim reply is due.
                ZQAdminReqRespPtr pair = m_parser.current();
                ZQMutexLock lock(m_mutex);
                m_current = pair;
            } else if (e == WDXHttpRequestParser::EXPECT_CONTINUE) {
                scheduleFlush();
            } else {
                ZQAdminReqRespPtr pair = m_parser.takeCurrent();
                // Set here, not at the start: a request cut off by the end of
                // the connection then holds no reference to the transport.
                pair->transport = ZQObjectPtr(this);
                // With the default limit a request that is complete while 16 pairs are queued is
                // refused. Cross-domain requests are exempt.
                if (!pair->crossDomain && queuedPairs() >= size_t(m_limits.maxPairs))
                    throw WDXHttpRequestParser::WebAdminLimitError(400);
                // Called without the mutex, since queuePair and scheduleFlush, which the handling
                // may reach, lock it themselves.
                if (m_host != nullptr)
                    m_host->handleRequest(*this, pair);
                ZQMutexLock lock(m_mutex);
                m_current = ZQAdminReqRespPtr();
            }
            // The connection may have ended during the handling above; the rest of the input is
            // then left unparsed.
            if (getHandle() == 0)
                break;
        }
    } catch (const WDXHttpRequestParser::WebAdminLimitError& e) {
        failLimit(e.getStatus());
    } catch (const WDXHttpRequestParser::WebAdminReadError&) {
        // Set before close, so writeNext sends none of the replies still queued.
        m_broken = true;
        close();
    } catch (const std::exception& e) {
        m_broken = true;
        DiagnosticLogger::Instance()->log(ErrorMessage(267, int(0xC0000455), ZQString(e.what())));
        close();
    } catch (...) {
        m_broken = true;
        DiagnosticLogger::Instance()->log(
            ErrorMessage(267, int(0xC0000455), ZQString(u"WDXHttpAdminTransport::onReadComplete")));
        close();
    }
}

void WDXHttpAdminTransport::failLimit(int status)
{
    m_broken = true;
    // Declared before the lock and so destroyed after it: the dropped pairs are released once the
    // mutex is free. Replies still owed to earlier requests are given up; only the limit reply
    // goes out.
    std::deque<ZQAdminReqRespPtr> dropped;
    ZQMutexLock lock(m_mutex);
    dropped.swap(m_replies);
    m_current = ZQAdminReqRespPtr();
    m_finalReply = limitText(status);
    // With a write in flight nothing is started here; the final text stays in m_finalReply and is
    // the first thing writeNext picks up afterwards.
    if (!m_writePending && getHandle() != 0)
        writeNext();
}

void WDXHttpAdminTransport::queuePair(const ZQAdminReqRespPtr& pair)
{
    ZQMutexLock lock(m_mutex);
    // Once the connection is to end, the pair is not queued and its reply will not be written.
    if (!m_broken)
        m_replies.push_back(pair);
}

bool WDXHttpAdminTransport::replyStatus(const ZQAdminReqRespPtr& pair, const ZQMBString& level,
                                        const ZQMBString& code, const ZQMBString& description)
{
    if (pair->isCompleted())
        return false;
    pair->fail(level, code, description);
    return true;
}

void WDXHttpAdminTransport::writeCanned(const ZQAdminReqRespPtr& pair, const std::string& text)
{
    // Through the queue, already completed: the canned reply keeps its
    // place behind earlier replies and only one write is in flight.
    pair->canned = text;
    queuePair(pair);
    // The null message is not looked at as long as canned has text, since renderReply then takes
    // canned as the body.
    pair->completeOnce(plq::ZQMessagePtr());
}

void WDXHttpAdminTransport::writeCrossDomain(const ZQAdminReqRespPtr& pair)
{
    std::vector<char> policy;
    ZQTransport::processCrossdomain(m_adminServer, policy);
    // The policy carries a terminating zero, which is no part of the body.
    while (!policy.empty() && policy.back() == '\0')
        policy.pop_back();
    writeCanned(pair, std::string(policy.begin(), policy.end()));
}

// For version 1, keepAlive and a length of 120 the result starts "HTTP/1.1 200 OK", "Connection:
// Keep-Alive", "Content-Length: 120". Without keepAlive there is no Connection line. Any version
// other than 1 uses the 1.0 form.
std::string WDXHttpAdminTransport::header(int httpVersion, bool keepAlive, size_t bodyLength)
{
    char buf[512];
    std::snprintf(buf, sizeof(buf), httpVersion == 1 ? kStatusLine11 : kStatusLine10,
                  keepAlive ? "Connection: Keep-Alive\r\n" : "", int(bodyLength), "Content-Type: ", "application/xml",
                  "\r\n");
    return buf;
}

std::string WDXHttpAdminTransport::renderReply(const ZQAdminReqResp& pair)
{
    std::string body = !pair.canned.empty() ? pair.canned
                                            : WDXHttpResultDocument::render(pair.getReply().Ptr(), m_documentSettings);
    return header(pair.httpVersion, pair.keepAlive, body.size()) + body;
}

void WDXHttpAdminTransport::scheduleFlush()
{
    ZQMutexLock lock(m_mutex);
    scheduleFlushLocked();
}

void WDXHttpAdminTransport::scheduleFlushLocked()
{
    // Nothing to do while a write is in flight or a flush is already due: onWriteComplete or that
    // flush will find the new reply.
    if (getHandle() == 0 || m_writePending || m_flushEvent != -1)
        return;
    m_lastFlushTime = WDXHttpRequestParser::nowSeconds();
    // m_flushEvent is -1 when no flush is due, -2 when one has been handed over without an id, and
    // positive when it has one. A result of -2 leaves the mark as set here.
    m_flushEvent = -2;
    int result = m_host != nullptr ? m_host->queueAPC(&WDXHttpAdminTransport::flushTask, ZQObjectPtr(this), 0, 0) : -1;
    if (result == -1) {
        // No worker pool took the flush: write from here, so no reply is
        // left waiting.
        m_flushEvent = -1;
        // A started write sets m_writePending and so ends the loop; onWriteComplete then carries
        // on with the queue.
        while (getHandle() != 0 && !m_writePending && writeNext()) {
        }
    } else if (result > 0 && m_flushEvent == -2) {
        m_flushEvent = result;
    }
}

void WDXHttpAdminTransport::flushTask(ZQObjectPtr& object, unsigned)
{
    auto* t = dynamic_cast<WDXHttpAdminTransport*>(object.Ptr());
    if (t != nullptr)
        t->flush();
}

void WDXHttpAdminTransport::flush()
{
    ZQMutexLock lock(m_mutex);
    // Reset before writing, so that a completion arriving later can schedule a new flush and
    // onWriteComplete may continue by itself.
    m_flushEvent = -1;
    while (getHandle() != 0 && !m_writePending && writeNext()) {
    }
}

// The order of choice is the final limit reply, then, with an empty queue, the interim reply, then
// the front pair if it is completed.
bool WDXHttpAdminTransport::writeNext()
{
    if (!m_finalReply.empty()) {
        std::string text;
        // The swap empties m_finalReply, so it is sent once; m_closeAfterWrite then makes
        // onWriteComplete close the connection.
        text.swap(m_finalReply);
        m_closeAfterWrite = true;
        return writeBytes(text);
    }
    if (m_broken && !m_closeAfterWrite)
        return false;
    // The interim reply waits until the queue is empty, because a client would otherwise take it
    // as belonging to an earlier request. The exchange lets it go out once at most; for HTTP/1.0
    // the flag is cleared and nothing is sent.
    if (m_replies.empty()) {
        // The flag is set after the request line was read, so the version
        // is safe to read once the flag was seen.
        if (m_current && m_current->expectContinue.exchange(false) && m_current->httpVersion == 1)
            return writeBytes(kContinueReply);
        return false;
    }
    ZQAdminReqRespPtr front = m_replies.front();
    ZQAdminReqResp* pair = front.Ptr();
    if (pair == nullptr) {
        m_replies.pop_front();
        return false;
    }
    // An unfinished front pair holds back everything behind it. If A waits and B is done, nothing
    // is written; when A completes it goes out first, and the end of that write sends B.
    if (!pair->isCompleted())
        return false;
    m_replies.pop_front();
    // The full reply is about to leave, so an interim reply for this request would come too late.
    pair->expectContinue.store(false);
    std::string bytes = renderReply(*pair);
    return writeBytes(bytes);
}

bool WDXHttpAdminTransport::writeBytes(const std::string& bytes)
{
    int32_t h = getHandle();
    if (h == 0 || m_owner == nullptr)
        return false;
    ZQMemoryPtr block(uint32_t(bytes.size() + 512), nullptr);
    ZQBuffer buffer;
    buffer.set(block, 0, 0);
    buffer.write(bytes.data(), uint32_t(bytes.size()));
    // Marks the one write in flight. It is taken back below when the owner refuses the write, as
    // otherwise the flag would block every later one.
    m_writePending = true;
    if (!m_owner->writeAsync(h, buffer)) {
        m_writePending = false;
        // The pair has already left the queue, so its reply cannot be tried again; closing keeps
        // later replies from being matched to the wrong request.
        m_owner->close(h, true);
        return false;
    }
    return true;
}

void WDXHttpAdminTransport::onWriteComplete(uint32_t)
{
    // The decision is made under the mutex and carried out after it is released, so close() runs
    // without the lock.
    bool closeNow = false;
    {
        ZQMutexLock lock(m_mutex);
        m_writePending = false;
        if (getHandle() == 0)
            return;
        if (m_closeAfterWrite) {
            closeNow = true;
        } else if (m_flushEvent == -1) {
            // Continues only when no flush is due; otherwise that flush sends the next reply, now
            // that m_writePending is clear.
            writeNext();
        }
    }
    if (closeNow)
        close();
}
