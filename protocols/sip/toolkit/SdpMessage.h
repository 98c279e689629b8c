// The SDP message model of the toolkit layer (RFC 4566): a session
// description taken apart into the lines the plug-in reads and writes,
// its parser and its encoder. Library-neutral and stateless; any thread.
//
// Bounds: a description longer than kMaxSdpLength bytes, with more than
// kMaxMediaLines media lines or more than kMaxFormats formats on one line
// is refused by the parser (and the encoder refuses to write one that
// grows past kMaxSdpLength).
#ifndef KVR_PROTOCOLS_SIP_TOOLKIT_SDPMESSAGE_H
#define KVR_PROTOCOLS_SIP_TOOLKIT_SDPMESSAGE_H

#include <string>
#include <vector>

namespace sdp {

const size_t kMaxSdpLength = 4095;
const size_t kMaxMediaLines = 16;
const size_t kMaxFormats = 32;

// Connection modes, numbered as the plug-in compares them.
enum ConnectionMode { MODE_NOT_SET = 0, MODE_SENDONLY = 1, MODE_RECVONLY = 2, MODE_SENDRECV = 3, MODE_INACTIVE = 4 };

enum Result { SDP_OK = 0, SDP_ERROR = -1, SDP_TOO_LARGE = -2, SDP_BAD_LINE = -3 };

struct RtpMap {
    int payload = -1;
    std::string encoding;
    int clockRate = 0;
    std::string parameters; // the text after a second '/', if any
};

struct Bandwidth {
    std::string type; // AS, CT, TIAS...
    long long value = 0;
};

struct Attribute {
    std::string name;
    std::string value; // empty for a property attribute
    bool hasValue = false;
};

struct Connection {
    std::string netType = "IN";
    std::string addrType = "IP4";
    std::string address; // empty: no c= line
};

struct Origin {
    std::string user = "-";
    std::string sessionId = "0";
    std::string version = "0";
    std::string netType = "IN";
    std::string addrType = "IP4";
    std::string address;
};

struct Media {
    std::string type; // audio, video, ...
    int port = 0;
    int portCount = 0; // 0: none written
    std::string protocol = "RTP/AVP";
    std::vector<std::string> formats;
    std::vector<RtpMap> rtpMaps;
    std::vector<std::string> fmtps; // the values of a=fmtp lines ("101 0-16")
    std::vector<Bandwidth> bandwidths;
    Connection connection;
    ConnectionMode mode = MODE_NOT_SET;
    std::vector<Attribute> attributes; // any other a= line, kept in order
    // Written as the format of a line without formats (a refused stream:
    // port 0 and the first offered format); "0" when empty.
    std::string placeholderFormat;

    // The rtpmap for a payload number; null without one.
    const RtpMap* findRtpMap(int payload) const;
    RtpMap* findRtpMap(int payload);
    // The encoding name of a payload: its rtpmap's, else the static name of
    // payloads 0 and 8; empty otherwise.
    std::string codecNameByPayload(int payload) const;
    void setBandwidth(const std::string& type, long long value);
    // The mode in force: the line's own, else the given session mode, else
    // sendrecv.
    ConnectionMode effectiveMode(ConnectionMode sessionMode) const;
};

struct Message {
    int version = 0;
    Origin origin;
    std::string sessionName = "-";
    Connection connection;
    std::vector<Bandwidth> bandwidths;
    std::vector<std::string> times; // "start stop"; encoded as "0 0" when empty
    ConnectionMode mode = MODE_NOT_SET;
    std::vector<Attribute> attributes;
    std::vector<Media> media;

    // Parses a whole description. On failure the message is left empty.
    static int parse(const std::string& text, Message& out);
    // Writes the description with CRLF line ends. SDP_TOO_LARGE when it
    // would exceed kMaxSdpLength.
    int encode(std::string& out) const;
    void setBandwidth(const std::string& type, long long value);
};

// A text of 1 to maxDigits decimal digits.
bool isDecimal(const std::string& text, size_t maxDigits);
// Case-insensitive comparison of ASCII texts.
bool equalsNoCase(const std::string& a, const std::string& b);
// The leading decimal number of a text (as atoi: 0 when none).
int leadingNumber(const std::string& text);

} // namespace sdp

#endif
