// libFuzzer target: the administration request check on peer query text.
// The input is "method?key=value&key=value..." with %XY escapes, cut the way
// the HTTP transport hands the parameters over; the check then validates
// the keys and parses and binds the values.
#include <cstddef>
#include <cstdint>
#include <string>

#include "control/plqmg_control_http/admin/amf/ZQCommand.h"
#include "control/plqmg_control_http/admin/api/ZQAdminAPI.h"

namespace {

ZQMBString unescaped(const std::string& s)
{
    ZQMBString m(s.c_str(), static_cast<int>(s.size()));
    m.unescape();
    return m;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 65536)
        return 0;
    std::string text(reinterpret_cast<const char*>(data), size);
    size_t q = text.find('?');
    std::string method = text.substr(0, q);
    ZQAdminAPI::ParameterMap params;
    if (q != std::string::npos) {
        size_t start = q + 1;
        while (start <= text.size()) {
            size_t amp = text.find('&', start);
            std::string pair = text.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
            size_t eq = pair.find('=');
            params.emplace(unescaped(pair.substr(0, eq)),
                           unescaped(eq == std::string::npos ? std::string() : pair.substr(eq + 1)));
            if (amp == std::string::npos)
                break;
            start = amp + 1;
        }
    }
    ZQCommand command;
    ZQAdminAPI::check(unescaped(method), command, params);
    plq::ZQMessagePtr reply = command.toMessage();
    return 0;
}
