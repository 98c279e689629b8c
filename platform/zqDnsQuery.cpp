/*
 * Sends one A query through a resolver state private to the call, parses the reply from a stack
 * buffer and appends each usable address to the caller's vector as text.
 */
#include "platform/zqDnsQuery.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>

int zqDnsQueryA(const char* name, std::vector<std::string>& out)
{
    if (name == nullptr || *name == '\0')
        return -1;
    // A state of our own: res_query's global one is not thread-safe.
    struct __res_state state {};
    if (res_ninit(&state) != 0)
        return -1;
    unsigned char answer[NS_PACKETSZ * 4];
    int length = res_nquery(&state, name, ns_c_in, ns_t_a, answer, sizeof answer);
    int found = 0;
    ns_msg msg;
    if (length > 0 && ns_initparse(answer, length, &msg) == 0) {
        int count = ns_msg_count(msg, ns_s_an);
        for (int i = 0; i < count; ++i) {
            ns_rr rr;
            // An answer may also carry other types, such as the CNAME records leading to the
            // address; an IPv4 address is exactly 4 bytes.
            if (ns_parserr(&msg, ns_s_an, i, &rr) != 0 || ns_rr_type(rr) != ns_t_a || ns_rr_rdlen(rr) != 4)
                continue;
            char text[INET_ADDRSTRLEN];
            if (::inet_ntop(AF_INET, ns_rr_rdata(rr), text, sizeof text) != nullptr) {
                out.emplace_back(text);
                ++found;
            }
        }
    }
    res_nclose(&state);
    // Entries that were in the vector before the call do not count.
    return found > 0 ? 0 : -1;
}
