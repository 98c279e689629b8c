// Response header lines of the HTTP client: any bytes, split at line ends
// as libcurl hands them over, fed into one request.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "control/plqmg_control_http/common/http/ZQHttpCurlConnector.h"
#include "control/plqmg_control_http/common/http/ZQHttpRequest.h"

namespace {
class FuzzRequest : public ZQHttpRequest {
public:
    FuzzRequest() : ZQHttpRequest("http://fuzz/", ZQConfigNodePtr(), ZQObjectPtr()) {}
    bool onComplete(bool ok, const char*) override { return ok; }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ZQHttpRequestPtr request(new FuzzRequest());
    const char* p = reinterpret_cast<const char*>(data);
    size_t start = 0;
    for (size_t i = 0; i <= size; ++i) {
        if (i == size || p[i] == '\n') {
            size_t end = i < size ? i + 1 : i;
            if (end > start)
                handleResponseHeader(*request.Ptr(), p + start, end - start);
            start = end;
        }
    }
    // The masking of verbose output reads the same outside bytes.
    maskSecrets(std::string(p, size));
    return 0;
}
