// libFuzzer target: the stack configuration buffer reader with every key's
// setter, then the release of what it allocated.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "sipstackcfg/sipstackcfg.h"

namespace {

// An address or DNS server count of ten million or more only measures the
// allocator (and the release walks every slot), so such inputs are skipped.
bool hasHugeNumber(const std::string& text)
{
    size_t run = 0;
    for (char c : text) {
        run = (c >= '0' && c <= '9') ? run + 1 : 0;
        if (run >= 7)
            return true;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The reader prints every discarded line.
    if (std::freopen("/dev/null", "w", stdout) == nullptr)
        return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.c_str();
    if (hasHugeNumber(text))
        return 0;
    SstStackCfg cfg;
    std::memset(&cfg, 0, sizeof cfg);
    SipstackcfgInitStackConfigFromFile(&cfg, nullptr, text.c_str());
    volatile int specific = SipstackcfgUtilIsSpecificIPInConfig(&cfg);
    (void)specific;
    SipstackcfgFreeStackConfig(&cfg);

    // The same text split as one line, both ways.
    std::string head(text.size() + 1, '\0'), tail(text.size() + 1, '\0');
    SipstackcfgBreakByChar(text.c_str(), ':', 0, 1, head.data(), tail.data());
    SipstackcfgProcessValue(text.c_str(), 1, head.data(), tail.data());
    return 0;
}
