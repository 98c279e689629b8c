// libFuzzer target: the TCP intake's cutting of a received stream into
// messages and their preparation (unfolding, the RFC 2543 branch). The input
// arrives in pieces whose sizes its first byte chooses; each piece is taken
// in batches until no whole message is left; whatever comes out is whole
// messages, never more than the stack takes at once.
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
    // With the first byte's top bit set the stream starts with a message
    // near the largest size, so that what follows it is cut into batches.
    if ((data[0] & 0x80) != 0)
        pending = "OPTIONS sip:f SIP/2.0\r\nX: " + std::string(65000, 'f') + "\r\nContent-Length: 0\r\n\r\n";
    for (size_t at = 1; at < size; at += piece) {
        pending.append(reinterpret_cast<const char*>(data + at), at + piece < size ? piece : size - at);
        bool fits = true;
        bool more = false;
        do {
            std::string out;
            std::vector<std::string> answers;
            size_t before = pending.size();
            fits = siptk::takeMessages(pending, out, answers, &more);
            if (out.size() > siptk::kMaxMessageSize + 4)
                __builtin_trap();
            // A batch that leaves more behind has taken something.
            if (fits && more && pending.size() >= before)
                __builtin_trap();
        } while (fits && more);
        if (!fits)
            break;
    }
    std::string text(reinterpret_cast<const char*>(data), size);
    (void)siptk::prepareRequest(text);
    return 0;
}
