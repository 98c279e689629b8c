// libFuzzer target: the stream URL utilities on outside text (a URL as a
// peer or a configuration gives it): the URL and proxy-chain parsers, the
// number widening, the debug request query and the string hash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "PLQMGUtils/SockAddrStore.h"
#include "control/plqmg_control_http/util/ZQStreamUrl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = [] {
        SockAddrStore::Init(false);
        return true;
    }();
    (void)ready;
    std::string bytes(reinterpret_cast<const char*>(data), size);
    ZQString url(bytes.c_str(), int(bytes.size()));
    ZQString protocol, host, app, instance;
    parseUrl(url, &protocol, &host, &app, &instance);
    try {
        ZQString proxy, target;
        parseProxyUrl(url, &proxy, &target);
    } catch (const InvalidProxyUri&) {
    }
    padNumbers(url);
    debugRequestId(url);
    isRtmpScheme(protocol);
    hashString(bytes.c_str());
    return 0;
}
