// libFuzzer target: port-range expansion of address lists.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sipstackcfg/sipstackcfg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    char separator = char(data[0]);
    int count = data[1] % 65 + 1;
    std::string list(reinterpret_cast<const char*>(data + 2), size - 2);
    list = list.c_str();
    // Room the header asks for: count elements of twice the list's length plus 7.
    std::vector<char> out(size_t(count) * (2 * list.size() + 8) + 1);
    SipstackcfgUtilParseAddrRange(list.c_str(), separator, out.data(), &count);
    return 0;
}
