// libFuzzer target: the HTTP administration request parser on peer bytes.
// The first input byte picks how the rest is cut into reads, so requests
// split at every point are parsed; each complete request's fields are
// read (a kept POST form and the login taken from the Authorization
// header or the form included), and malformed or oversized input must end
// in the parser's own exceptions.
#include <cstddef>
#include <cstdint>
#include <string>

#include "control/plqmg_control_http/admin/http/WDXHttpAdminRequestHandler.h"
#include "control/plqmg_control_http/admin/http/WDXHttpAdminTransport.h"

namespace {
volatile size_t g_sink;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 200000)
        return 0;
    size_t step = size_t(data[0]) + 1;
    WDXHttpRequestParser parser;
    parser.setTrace(false);
    size_t sum = 0;
    try {
        for (size_t pos = 1; pos < size; pos += step) {
            size_t n = size - pos < step ? size - pos : step;
            parser.append(data + pos, n);
            for (;;) {
                WDXHttpRequestParser::Event e = parser.next();
                if (e == WDXHttpRequestParser::NEED_MORE)
                    break;
                if (e == WDXHttpRequestParser::COMPLETE) {
                    ZQAdminReqRespPtr pair = parser.takeCurrent();
                    sum += size_t(pair->path.size()) + size_t(pair->contentType.size()) + pair->host.length();
                    for (const auto& p : pair->params)
                        sum += size_t(p.first.size()) + size_t(p.second.size());
                    for (const auto& p : pair->form)
                        sum += size_t(p.first.size()) + size_t(p.second.size());
                    WDXHttpLogin login = WDXHttpAdminRequestHandler::loginOf(*pair.Ptr());
                    sum += login.user.length() + login.password.length() + login.host.length() +
                           size_t(login.passwordInQuery);
                }
            }
        }
    } catch (const WDXHttpRequestParser::WebAdminReadError&) {
    } catch (const WDXHttpRequestParser::WebAdminLimitError&) {
    }
    std::string masked = WDXHttpRequestParser::maskPassword(std::string(reinterpret_cast<const char*>(data), size));
    g_sink = sum + masked.size();
    return 0;
}
