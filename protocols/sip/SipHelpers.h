// Message and address helpers of the SIP plug-in: readers of received
// messages, the text of From, To and Contact headers, host names and
// addresses, the local interface toward a peer and the stack's listening
// addresses. Stateless; any thread, except where a function says that it
// may wait for a name lookup (never on the stack thread).
#ifndef KVR_PROTOCOLS_SIP_SIPHELPERS_H
#define KVR_PROTOCOLS_SIP_SIPHELPERS_H

#include <string>
#include <vector>

#include "PLQMGUtils/ZQString.h"
#include "protocols/sip/toolkit/SipToolkit.h"

// Kinds of buildPartyHeader.
enum SipPartyKind { SIP_PARTY_FROM = 0, SIP_PARTY_TO = 1, SIP_PARTY_CONTACT = 2 };
// Parts of getPartyAddress / getAddressPart.
enum SipAddressPart { SIP_PART_USER = 0, SIP_PART_HOST = 1, SIP_PART_DISPLAY_NAME = 2 };

// UTF-8 copies between the plug-in's wide strings and the layer's bytes.
std::string toBytes(const ZQString& text);
ZQString fromBytes(const std::string& text);

// Readers. Null messages give empty results.
bool getHeader(const siptk::Message* message, siptk::HeaderType type, ZQString* value = nullptr);
bool getContactAddress(const siptk::Message* message, siptk::Party& out);
bool isContactStar(const siptk::Message* message);
bool getExpires(const siptk::Message* message, int& seconds);
bool hasSdpBody(const siptk::Message* message);
ZQString getViaAddress(const siptk::Message* message);
ZQString getAddressPart(const siptk::Party& party, int part);
ZQString getPartyAddress(const siptk::Message* message, siptk::HeaderType header, int part);
ZQString getParameter(const ZQString& text, const ZQString& name);

namespace sdp {
struct Message;
}
// At debug level, some fields of an SDP message (an offer or an answer):
// version, session name, origin, connection, session times and media
// lines. The enumerations are numbered by sdpEnumOf.
void dumpSdp(const sdp::Message& message, bool offer);
// Numbers of the SDP texts in dumpSdp: net type IN 0, other 1; address type
// IP4 0, IP6 1, other 2; media audio 0, video 1, application 2, data 3,
// control 4, other 5; protocol RTP/AVP 0, RTP/SAVP 1, udp 2, other 3.
enum SdpEnumKind { SDP_ENUM_NET_TYPE, SDP_ENUM_ADDR_TYPE, SDP_ENUM_MEDIA, SDP_ENUM_PROTOCOL };
int sdpEnumOf(SdpEnumKind kind, const std::string& text);

// Header text. Display names and users are written so that no text can add a
// header or end the URI: CR, LF and NUL are dropped, '"' and '\' in the
// display name escaped, user characters outside RFC 3261's set
// percent-encoded.
ZQString buildPartyHeader(int kind, const ZQString& displayName, const ZQString& user, const ZQString& host,
                          const ZQString& port);

// Addresses and names.
bool isHostName(const ZQString& text);
// Waits for the lookup (at most 2 s): not on the stack thread.
ZQString resolveAddress(const ZQString& text);
void resolveAddresses(const ZQString& text, std::vector<ZQString>& out);
ZQString dnsResolve(const ZQString& text);
ZQString getHostAddress(const ZQString& hostName);
// The last result of resolveAddress for the text, refreshed in the
// background; for the stack thread. Empty when none is known yet.
ZQString resolveAddressCached(const ZQString& text);
bool isSameAddress(const ZQString& a, const ZQString& b);
// out receives at most 31 characters.
bool getLocalInterface(const ZQString& destination, char out[32]);
// Appends the stack's listening addresses to list (at most 10 in all).
void getLocalAddresses(std::vector<std::string>& list, unsigned& count);

#endif
