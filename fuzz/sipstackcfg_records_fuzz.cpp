// libFuzzer target: the toolkit layer's readers of address, party, contact
// and message texts, and the encoders over what they read. A text the
// encoder wrote reads back into a record that encodes to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sipstackcfg/sipstackcfg.h"
#include "sipstackcfg/sstToolkit_internal.h"

namespace {

// One pool, made at the first call, serves the encoders for all inputs of the process.
SstPool* pool()
{
    static SstPool* p = sstPoolConstruct(4096, 2, nullptr, 1, "Fuzz");
    return p;
}

// A non-zero status means the encoder wrote no text to check. Otherwise the text must parse,
// encode and compare equal; a refusal counts as a failure just like a difference, and abort()
// makes libFuzzer keep the input.
void sameAgain(int status, const char* text, int (*again)(const char*, char*, int))
{
    if (status != 0)
        return;
    char second[4096];
    if (again(text, second, sizeof second) != 0 || std::strcmp(text, second) != 0)
        std::abort();
}

// Hands a parse failure back as its own status, so that sameAgain also catches encoder output the
// parser refuses.
int addressAgain(const char* text, char* out, int capacity)
{
    SstAddress a;
    int status = sstAddrParse(text, &a);
    return status != 0 ? status : SipstackcfgAddress2String(&a, pool(), out, capacity);
}

// Encodes with the type the parser reports for the written text, with no replacement for 0.
int partyAgain(const char* text, char* out, int capacity)
{
    SstPartyHeader h;
    int32_t type = 0;
    int status = sstPartyHeaderParse(text, &h, &type);
    return status != 0 ? status : SipstackcfgParty2String(&h, pool(), type, out, capacity);
}

int contactAgain(const char* text, char* out, int capacity)
{
    SstContactHeader h;
    int status = sstContactHeaderParse(text, &h);
    return status != 0 ? status : SipstackcfgContact2String(&h, pool(), out, capacity);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const char* t = text.c_str();
    char out[4096];

    // The readers are tried independently: a text one of them refuses still reaches the others.
    SstAddress address;
    if (sstAddrParse(t, &address) == 0)
        sameAgain(SipstackcfgAddress2String(&address, pool(), out, sizeof out), out, addressAgain);

    SstPartyHeader party;
    int32_t type = 0;
    // The encoder call is an argument, so out is filled before sameAgain reads it. A type of 0 is
    // encoded as 15 here.
    if (sstPartyHeaderParse(t, &party, &type) == 0)
        sameAgain(SipstackcfgParty2String(&party, pool(), type == 0 ? 15 : type, out, sizeof out), out, partyAgain);

    SstContactHeader contact;
    if (sstContactHeaderParse(t, &contact) == 0)
        sameAgain(SipstackcfgContact2String(&contact, pool(), out, sizeof out), out, contactAgain);

    SstMessage message;
    if (sstMsgParse(t, &message) == 0) {
        volatile int32_t method = SipstackcfgUtilsGetCSeqMethod(&message);
        (void)method;
    }
    return 0;
}
