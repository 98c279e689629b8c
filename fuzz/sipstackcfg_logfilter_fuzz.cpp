// libFuzzer target: log filter words, booleans and text-table lookups.
#include <cstddef>
#include <cstdint>
#include <string>

#include "sipstackcfg/sipstackcfg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    // Drops what follows the first NUL, so the string holds just what its c_str() shows.
    text = text.c_str();
    // The volatile sum keeps the results in use. The last call's limit is the size before the cut,
    // so it can exceed the text's length.
    volatile int32_t result = SipstackcfgLogFiltersStringToInt(text.c_str()) + SipstackcfgString2Bool(text.c_str())
                            + SipstackcfgString2HeaderType(text.c_str()) + SipstackcfgString2AuthQoP(text.c_str())
                            + SipstackcfgStricmp(text.c_str(), "Transport-By-NAPTR")
                            + SipstackcfgStrnicmp(text.c_str(), "sendrecv", unsigned(size));
    (void)result;
    return 0;
}
