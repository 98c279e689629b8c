// Checks of a received request before any transaction or call starts: the
// answer a request gets when it is not a well-formed SIP request the gateway
// can serve (RFC 3261 8.2 and 16.3). Internal to the toolkit layer.
#ifndef KVR_PROTOCOLS_SIP_TOOLKIT_MESSAGECHECK_H
#define KVR_PROTOCOLS_SIP_TOOLKIT_MESSAGECHECK_H

#include <string>

struct sip_msg;

namespace siptk {

struct RequestCheck {
    int code = 0;       // 0: the request may go on
    std::string header; // one extra header line of the answer (no CRLF), or empty
};

// 400 for a request without Via, Call-ID, CSeq, From or To, with more than
// one Call-ID, CSeq, From or To, a CSeq number above 2^31 - 1 or of another
// method, Content-Length headers that differ or one that is no number, a
// quoted string left open in From, To or Contact, or an empty parameter or
// value in Via or Contact (RFC 4475 3.1.2.1, 3.1.2.3, 3.1.2.6, 3.3.1); 416 for a Request-URI that is neither sip nor sips; 420 with
// Unsupported for a Require naming an option (the gateway supports none).
RequestCheck checkRequest(const sip_msg* msg);

} // namespace siptk

#endif
