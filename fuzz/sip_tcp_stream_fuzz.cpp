// libFuzzer target: the TCP intake's cutting of a received stream into
// messages and their preparation (unfolding, the RFC 2543 branch). The input
// arrives in pieces whose sizes its first byte chooses; whatever comes out
// is whole messages, never more than the stack takes at once.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "protocols/sip/toolkit/SipToolkit.h"
#include "protocols/sip/toolkit/TcpIntake.h"
#include "protocols/sip/toolkit/UdpIntake.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    size_t piece = 1 + data[0] % 64;
    std::string pending;
    for (size_t at = 1; at < size; at += piece) {
        pending.append(reinterpret_cast<const char*>(data + at), at + piece < size ? piece : size - at);
        std::string out;
        std::vector<std::string> answers;
        if (!siptk::takeMessages(pending, out, answers))
            break;
        if (out.size() > siptk::kMaxMessageSize + 4)
            __builtin_trap();
    }
    std::string text(reinterpret_cast<const char*>(data), size);
    (void)siptk::prepareRequest(text);
    return 0;
}
