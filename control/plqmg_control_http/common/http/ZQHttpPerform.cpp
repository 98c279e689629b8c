// One HTTP transfer on a connector pool thread.
#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "PLQMGUtils/ZQAssert.h"
#include "PLQMGUtils/ZQBase64.h"
#include "PLQMGUtils/ZQMBString.h"
#include "PLQMGUtils/ZQString.h"
#include "control/plqmg_control_http/common/http/ZQHttpCurlConnector.h"
#include "core/KVRLogger.h"

namespace {

// Narrows the range from both ends and copies what is left; text made only of blanks gives an
// empty string. The input needs no terminating zero.
std::string trimmed(const char* data, size_t length)
{
    size_t b = 0, e = length;
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (b < e && space(data[b]))
        ++b;
    while (e > b && space(data[e - 1]))
        --e;
    return std::string(data + b, e - b);
}

bool isWord(const std::string& value, const char* word)
{
    return strcasecmp(value.c_str(), word) == 0;
}

// Settings of one transfer. The initial values apply as they stand when the request has no
// configuration node.
struct Options {
    bool http10 = false;
    long timeout = 60;
    bool reuse = true;
    bool follow = true;
    long maxRedirects = 10;
    std::string interface;
    std::string proxyHost;
    std::string proxyPort = "1080";
    bool socks5 = false;
    bool tunnel = false;
    std::string proxyUser;
    std::string proxyPassword;
};

// Logged once per process: credentials never follow a redirect to another
// host, whatever the setting says.
void warnUnrestrictedAuthIgnored()
{
    static std::atomic<bool> warned{false};
    // exchange returns the former value, so of several threads arriving together just one sees
    // false and logs.
    if (!warned.exchange(true))
        KVRLogger::getInstance()->log(CONTROL, WARNING,
                                      "HTTP client: Redirect/UnrestrictedAuth is ignored; credentials are "
                                      "never sent to another host after a redirect");
}

// Overlays the configuration on the defaults in o. A switch changes only when its text is exactly
// the expected word in any case: "no" for Connections/Reuse leaves reuse on, since only "false"
// turns it off.
void readOptions(ZQHttpRequest& request, const ZQConfigNodePtr& node, Options& o)
{
    if (isWord(httpConfigText(node, u"HTTP_1_0"), "true"))
        o.http10 = true;
    if (isWord(httpConfigText(node, u"Verbose"), "true"))
        request.setVerbose(true);
    if (ZQConfigNodePtr n = httpConfigNode(node, u"Connections/MaxTimeout")) {
        // Zero or a negative number becomes 60, so the configuration cannot ask libcurl for a
        // transfer without a time limit.
        int v = 0;
        ZQConfigNode::GetNodeDataNum(n, v);
        o.timeout = v <= 0 ? 60 : v;
    }
    if (isWord(httpConfigText(node, u"Connections/Reuse"), "false"))
        o.reuse = false;
    o.interface = httpConfigText(node, u"Connections/Interface");
    o.proxyHost = httpConfigText(node, u"Proxy/Host");
    std::string port = httpConfigText(node, u"Proxy/Port");
    o.proxyPort = port.empty() ? "1080" : port;
    o.socks5 = isWord(httpConfigText(node, u"Proxy/Type"), "SOCKS5");
    o.tunnel = isWord(httpConfigText(node, u"Proxy/Tunnel"), "true");
    o.proxyUser = httpConfigText(node, u"Proxy/Username");
    // The node itself is needed here, not just its text, because the encoding is marked by an
    // attribute.
    ZQConfigNodePtr pw = httpConfigNode(node, u"Proxy/Password");
    if (pw) {
        o.proxyPassword = httpConfigText(node, u"Proxy/Password");
        // The "encrypt" form is only Base64: it hides nothing.
        if (isWord(std::string(pw->getAttribute(ZQString(u"encrypt")).toMultiByte().c_str()), "true"))
            o.proxyPassword = Base64(true).decode(ZQMBString(o.proxyPassword.c_str())).c_str();
    }
    if (isWord(httpConfigText(node, u"Redirect/Allow"), "false"))
        o.follow = false;
    std::string max = httpConfigText(node, u"Redirect/Max");
    if (!max.empty()) {
        // atol gives 0 for text that is not a number, so "abc" and "0" both mean 10. Redirects are
        // turned off with Redirect/Allow instead.
        long v = std::atol(max.c_str());
        o.maxRedirects = v <= 0 ? 10 : v;
    }
    // The presence of the node is enough for the warning; its value is not read.
    if (httpConfigNode(node, u"Redirect/UnrestrictedAuth"))
        warnUnrestrictedAuthIgnored();
}

size_t writeCallback(char* data, size_t size, size_t count, void* user)
{
    auto* request = static_cast<ZQHttpRequest*>(user);
    // Holds a reference to the request while onData runs.
    request->_use();
    size_t n = size * count;
    // A body past the request's limit ends the transfer.
    bool kept = request->onData(data, n);
    request->_release();
    // Returning a count other than n makes libcurl end the transfer with a write error;
    // performRequest then recognises the cause through bodyOverflowed.
    return kept ? n : 0;
}

size_t headerCallback(char* data, size_t size, size_t count, void* user)
{
    handleResponseHeader(*static_cast<ZQHttpRequest*>(user), data, size * count);
    // The full size is returned even for ignored lines, since a smaller count would end the
    // transfer.
    return size * count;
}

// The body of a PUT together with how much of it libcurl has already read.
struct BodyView {
    std::string data;
    size_t position = 0;
};

// Copies the next piece of the body and advances the position; 0 tells libcurl that the data has
// ended. A body of 40000 bytes read through a 16384-byte buffer goes out as 16384, 16384 and 7232.
size_t readCallback(char* target, size_t size, size_t count, void* user)
{
    auto* body = static_cast<BodyView*>(user);
    if (body->position >= body->data.size())
        return 0;
    size_t n = std::min(size * count, body->data.size() - body->position);
    memcpy(target, body->data.data() + body->position, n);
    body->position += n;
    return n;
}

// Verbose output goes to the log with every secret masked.
int debugCallback(CURL*, curl_infotype type, char* data, size_t size, void*)
{
    // Body data and raw TLS data are left out of the log; only notes and headers pass.
    if (type != CURLINFO_TEXT && type != CURLINFO_HEADER_IN && type != CURLINFO_HEADER_OUT)
        return 0;
    std::string text = maskSecrets(std::string(data, size));
    KVRLogger::getInstance()->log(CONTROL, DEBUG, "curl: %s", text.c_str());
    return 0;
}

}  // namespace

ZQConfigNodePtr httpConfigNode(const ZQConfigNodePtr& node, const char16_t* path)
{
    ZQConfigNodePtr cur = node;
    std::u16string p(path);
    size_t start = 0;
    // Takes one name per round. For "Proxy/Host" the slash is at 5, so the first round finds
    // "Proxy" and sets start to 6; the second finds "Host", sees no further slash and stops. A
    // missing step makes cur null and ends the loop early.
    while (cur) {
        size_t slash = p.find(u'/', start);
        std::u16string name = p.substr(start, slash == std::u16string::npos ? std::u16string::npos : slash - start);
        cur = ZQConfigNode::SafeFindNode(cur, ZQString(name.c_str()));
        if (slash == std::u16string::npos)
            break;
        start = slash + 1;
    }
    return cur;
}

std::string httpConfigText(const ZQConfigNodePtr& node, const char16_t* path)
{
    ZQConfigNodePtr n = httpConfigNode(node, path);
    // A missing node and an empty one look alike to the caller; code that must tell them apart
    // uses httpConfigNode.
    if (!n)
        return std::string();
    ZQString out;
    ZQConfigNode::GetNodeDataStr(n, out);
    return std::string(out.toMultiByte().c_str());
}

void handleResponseHeader(ZQHttpRequest& request, const char* data, size_t length)
{
    // libcurl passes a length and no terminating zero, so only length-bound functions touch data.
    // When redirects are followed, each response brings its own status line through here.
    if (length >= 5 && strncasecmp(data, "HTTP/", 5) == 0) {
        request.setStatusLine(std::string(data, length));
        return;
    }
    // The first colon separates name and value, so a value such as a URL keeps its own colons. The
    // blank line that ends the headers has none and is ignored.
    const char* colon = static_cast<const char*>(memchr(data, ':', length));
    if (colon == nullptr)
        return;
    std::string name = trimmed(data, static_cast<size_t>(colon - data));
    // For "Content-Length: 12" with its line end, the length is 20 and the colon is at 14, which
    // leaves 5 characters that are trimmed to "12".
    std::string value = trimmed(colon + 1, length - static_cast<size_t>(colon - data) - 1);
    request.onHeader(name, value);
    if (isWord(name, "Content-Length"))
        request.setContentLength(std::atoi(value.c_str()));
}

std::string maskSecrets(const std::string& text)
{
    std::string out = text;
    // kvr-password=<value> up to the next '&', blank or line end.
    static const char key[] = "kvr-password=";
    for (size_t at = out.find(key); at != std::string::npos; at = out.find(key, at)) {
        // sizeof counts the terminating zero, hence the minus one. In "kvr-password=abc&x=1" the
        // value runs from 13 to 16 and becomes four asterisks; an empty value gets them too.
        size_t start = at + sizeof(key) - 1;
        size_t end = out.find_first_of("& \r\n", start);
        if (end == std::string::npos)
            end = out.size();
        out.replace(start, end - start, "****");
        // Continues after the mask, so the same key is not found again.
        at = start + 4;
    }
    // Header lines whose value is a credential.
    static const char* const headers[] = {"authorization:", "proxy-authorization:", "cookie:", "set-cookie:"};
    size_t lineStart = 0;
    while (lineStart < out.size()) {
        size_t lineEnd = out.find('\n', lineStart);
        if (lineEnd == std::string::npos)
            lineEnd = out.size();
        // libcurl's own cookie notes ("Added cookie name=\"value\" ...").
        std::string line = out.substr(lineStart, lineEnd - lineStart);
        // Only this copy is lowered for the search; replacements go into out, which keeps its
        // case. The cast is needed because tolower is undefined for negative char values.
        for (char& ch : line)
            ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
        // The trailing blank tells libcurl's notes from "Cookie:" header lines, which the loop
        // below handles.
        if (line.find("cookie ") != std::string::npos) {
            for (size_t q = out.find("=\"", lineStart); q != std::string::npos && q < lineEnd;
                 q = out.find("=\"", q + 1)) {
                // q + 2 is the first character of the value, after the equals sign and the opening
                // quote. A quote that does not close on this line ends the search.
                size_t close = out.find('"', q + 2);
                if (close == std::string::npos || close > lineEnd)
                    break;
                out.replace(q + 2, close - q - 2, "****");
                // The mask may differ in length from the value, so the end of the line is looked
                // up again: masking "abc" moves it by one.
                lineEnd = out.find('\n', lineStart);
                if (lineEnd == std::string::npos)
                    lineEnd = out.size();
            }
        }
        for (const char* h : headers) {
            size_t len = strlen(h);
            // The name must stand at the start of the line, which is why "proxy-authorization:"
            // needs its own entry beside "authorization:".
            if (lineEnd - lineStart >= len && strncasecmp(out.c_str() + lineStart, h, len) == 0) {
                size_t valueEnd = lineEnd;
                // The carriage return stays outside the replaced range, so the line keeps its
                // ending.
                if (valueEnd > lineStart && out[valueEnd - 1] == '\r')
                    --valueEnd;
                size_t valueStart = lineStart + len;
                out.replace(valueStart, valueEnd - valueStart, " ****");
                lineEnd = out.find('\n', lineStart);
                if (lineEnd == std::string::npos)
                    lineEnd = out.size();
                break;
            }
        }
        // Without a final newline lineEnd equals the size, and the next start lies beyond it and
        // ends the loop.
        lineStart = lineEnd + 1;
    }
    return out;
}

// Takes a handle for the host, sets it up from the request and its configuration, runs the
// transfer, and reports the outcome before the handle and the slot are given back. The header list
// belongs to the caller, who frees it after the return.
void performRequest(ZQHttpRequestHandler* handler, void** headerList)
{
    // This copy keeps the request alive to the end, even when its session drops it on completion.
    ZQHttpRequestPtr requestPtr = handler->request();
    ZQHttpRequest& request = *requestPtr.Ptr();
    ZQHttpCurlConnector* connector = handler->connector();
    // The same text serves as cache key for get and put, so the handle returns to the pool it
    // belongs to.
    const std::string host = request.host();

    CURL* curl = static_cast<CURL*>(connector->handleCache().get(host));
    if (curl == nullptr) {
        DumpAssertMessage(__FILE__, __LINE__);
        request.onComplete(false, "Failed to get CURL handle");
        // The slot was counted in submit, so it must be freed on this early exit too.
        connector->onRequestDone();
        return;
    }

    bool completed = false;
    // The first outcome wins. The flag is set before the call, so an exception thrown by
    // onComplete itself does not lead to a second completion from the handlers below.
    auto complete = [&](bool ok, const char* text) {
        if (completed)
            return;
        completed = true;
        request.onComplete(ok, text);
    };
    // The buffer and the body live outside the try block because libcurl keeps plain pointers to
    // them during the transfer.
    char errorBuffer[CURL_ERROR_SIZE] = {0};
    BodyView body;
    try {
        // Nothing of the handle's previous request stays in force; its
        // connections and TLS sessions do.
        curl_easy_reset(curl);
        ZQObjectPtr user = request.userObject();
        // A missing user object or one of another type gives null, and the request then runs
        // without cookie sharing.
        auto* cookies = dynamic_cast<ZQHttpCookieCtx*>(user.Ptr());
        Options o;
        ZQConfigNodePtr node = request.configNode();
        if (node)
            readOptions(request, node, o);

        const bool https = strncasecmp(request.url().c_str(), "https://", 8) == 0;
        // libcurl copies string options, so temporaries will do here; the POST body further down
        // is the exception.
        curl_easy_setopt(curl, CURLOPT_URL, request.url().c_str());
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        // Redirects stay on http and https and never leave TLS.
        curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
        curl_easy_setopt(curl, CURLOPT_SHARE, cookies != nullptr ? cookies->share() : nullptr);
        curl_easy_setopt(curl, CURLOPT_VERBOSE, request.verbose() ? 1L : 0L);
        curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, debugCallback);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeCallback);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &request);
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, headerCallback);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &request);
        // Keeps libcurl from using signals for its timeouts, which would not work with several
        // threads.
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, o.http10 ? CURL_HTTP_VERSION_1_0 : CURL_HTTP_VERSION_NONE);
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, o.follow ? 1L : 0L);
        curl_easy_setopt(curl, CURLOPT_MAXREDIRS, o.maxRedirects);
        curl_easy_setopt(curl, CURLOPT_UNRESTRICTED_AUTH, 0L);
        // In seconds, and for the whole transfer including any redirects it follows.
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, o.timeout);
        curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, o.reuse ? 0L : 1L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
        // The value 2 makes libcurl require that the certificate names the host.
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
        std::string caFile = connector->caFile();
        if (!caFile.empty())
            curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
        if (cookies != nullptr && !cookies->fileName().empty()) {
            // COOKIEFILE loads the stored cookies and turns on cookie handling; COOKIEJAR names
            // the file they are written back to.
            curl_easy_setopt(curl, CURLOPT_COOKIEFILE, cookies->fileName().c_str());
            curl_easy_setopt(curl, CURLOPT_COOKIEJAR, cookies->fileName().c_str());
        }
        if (!o.interface.empty())
            curl_easy_setopt(curl, CURLOPT_INTERFACE, o.interface.c_str());
        if (!o.proxyHost.empty()) {
            curl_easy_setopt(curl, CURLOPT_PROXY, o.proxyHost.c_str());
            curl_easy_setopt(curl, CURLOPT_PROXYPORT, std::atol(o.proxyPort.c_str()));
            curl_easy_setopt(curl, CURLOPT_PROXYTYPE, o.socks5 ? CURLPROXY_SOCKS5 : CURLPROXY_HTTP);
            curl_easy_setopt(curl, CURLOPT_HTTPPROXYTUNNEL, o.tunnel ? 1L : 0L);
            // A configured password without a user name is not used.
            if (!o.proxyUser.empty()) {
                curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, o.proxyUser.c_str());
                curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, o.proxyPassword.c_str());
            }
        } else {
            // No proxy from the environment either: the request goes direct.
            curl_easy_setopt(curl, CURLOPT_PROXY, "");
        }
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);

        struct curl_slist* list = static_cast<struct curl_slist*>(*headerList);
        for (const auto& [name, value] : request.requestHeaders()) {
            std::string line = name + ": " + value;
            // A failed append returns null and leaves the old list intact, so list is replaced
            // only on success and the caller can still free the earlier headers.
            struct curl_slist* grown = curl_slist_append(list, line.c_str());
            if (grown == nullptr) {
                char message[256];
                snprintf(message, sizeof message, "Failed to append header : %s", maskSecrets(line).c_str());
                complete(false, message);
                // The failure has already been reported, and the completed flag now skips the
                // transfer.
                break;
            }
            list = grown;
            *headerList = list;
        }
        if (!completed) {
            curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
            if (request.method == 0)
                DumpAssertMessage(__FILE__, __LINE__);
            if (request.method == ZQHttpRequest::GET) {
                curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
            } else {
                // Asked for as late as possible: for a batched request this call also folds in
                // what its session has queued up to now.
                body.data = request.getBody();
                if (request.method == ZQHttpRequest::PUT) {
                    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
                    curl_easy_setopt(curl, CURLOPT_READFUNCTION, readCallback);
                    curl_easy_setopt(curl, CURLOPT_READDATA, &body);
                    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body.data.size()));
                } else {
                    curl_easy_setopt(curl, CURLOPT_POST, 1L);
                    // libcurl does not copy this data, so body must stay unchanged until the
                    // transfer ends. The explicit size lets it contain zero bytes.
                    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data.data());
                    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                                     static_cast<curl_off_t>(body.data.size()));
                }
            }
            CURLcode rc = curl_easy_perform(curl);
            if (cookies != nullptr && !cookies->fileName().empty()) {
                // Writes the cookies to the file now. libcurl would otherwise do so when the
                // handle is closed, and a cached handle may stay open for long.
                curl_easy_setopt(curl, CURLOPT_COOKIELIST, "FLUSH");
                // Drops the handle's list of cookie files while the share still
                // holds the cookies (a reset alone leaves the list behind).
                curl_easy_setopt(curl, CURLOPT_COOKIEFILE, nullptr);
            }
            // Success means that the transfer finished, whatever the HTTP status: a 404 response
            // arrives here as true too.
            if (rc == CURLE_OK) {
                complete(true, nullptr);
            } else if (request.bodyOverflowed()) {
                std::string text = "Response body larger than " + std::to_string(request.bodyLimit()) + " bytes";
                complete(false, text.c_str());
            } else {
                // The error buffer has the more detailed text but can be empty, so the general
                // text for the code stands in. Either may quote parts of the request, hence the
                // masking.
                std::string text = maskSecrets(errorBuffer[0] != 0 ? errorBuffer : curl_easy_strerror(rc));
                complete(false, text.c_str());
            }
        }
    } catch (const std::exception& e) {
        complete(false, e.what());
    } catch (...) {
        complete(false, "HTTP request failed");
    }
    // A cached handle never refers to a cookie context or to this call's
    // buffers.
    curl_easy_setopt(curl, CURLOPT_SHARE, nullptr);
    // The buffer is on this call's stack and ends with it, while the handle lives on in the cache.
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    // From here on the handle may belong to another thread and must not be used again. Returning
    // it before the slot is freed lets the next request for this host find it with its open
    // connection.
    connector->handleCache().put(curl, host);
    // Comes after the completion: with a limit of 1, a request that the completion submits still
    // finds the slot taken and waits in the connector's queue, and this call then starts the
    // oldest one there.
    connector->onRequestDone();
}
