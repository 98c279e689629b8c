// libFuzzer target: address lists into transport address records, the host
// and port split and the address checks.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sipstackcfg/sipstackcfg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    // The first byte sets the capacity, 0 to 16: a byte of 20 gives 3.
    int count = data[0] % 17;
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    // Cuts the text at its first NUL, so sizes taken from it agree with what C string readers see.
    text = text.c_str();

    // One record beyond count, so that a count of 0 still gives a pointer to a real element.
    std::vector<SstTransportAddr> records(size_t(count) + 1);
    std::string list = text;
    SipstackcfgConvertStrIpsToTransportAddresses(list.data(), &count, records.data());

    std::string address = text;
    // Sized for a host as long as the whole text, plus its NUL.
    std::string host(address.size() + 1, '\0');
    uint16_t port = 0;
    SipstackcfgSplitAddrStr(address.data(), host.data(), &port);

    volatile int checks = SipstackcfgIsIpV4(text.c_str()) + SipstackcfgIsIpV6(text.c_str())
                        + SipstackcfgCheckAddressType(text.c_str()) + SipstackcfgUtilsIsOverFlowed(text.c_str());
    (void)checks;
    return 0;
}
