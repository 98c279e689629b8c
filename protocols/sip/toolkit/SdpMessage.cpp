// SDP parser and encoder of the toolkit layer.
#include "protocols/sip/toolkit/SdpMessage.h"

#include <cctype>
#include <cstdlib>

namespace sdp {

namespace {

std::vector<std::string> splitSpaces(const std::string& text)
{
    std::vector<std::string> out;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i] == ' ')
            ++i;
        size_t start = i;
        while (i < text.size() && text[i] != ' ')
            ++i;
        if (i > start)
            out.push_back(text.substr(start, i - start));
    }
    return out;
}

bool parseNumber(const std::string& text, long long limit, long long& out)
{
    if (!isDecimal(text, 18))
        return false;
    out = std::strtoll(text.c_str(), nullptr, 10);
    return out <= limit;
}

// Printable text without control characters (tab allowed).
bool isCleanText(const std::string& text)
{
    for (unsigned char c : text)
        if ((c < 0x20 && c != '\t') || c == 0x7F)
            return false;
    return true;
}

bool parseConnection(const std::string& value, Connection& out)
{
    std::vector<std::string> parts = splitSpaces(value);
    if (parts.size() != 3)
        return false;
    out.netType = parts[0];
    out.addrType = parts[1];
    out.address = parts[2];
    return true;
}

bool parseBandwidth(const std::string& value, std::vector<Bandwidth>& list)
{
    size_t colon = value.find(':');
    if (colon == std::string::npos || colon == 0)
        return false;
    Bandwidth b;
    b.type = value.substr(0, colon);
    if (!parseNumber(value.substr(colon + 1), 1000000000000LL, b.value))
        return false;
    list.push_back(b);
    return true;
}

ConnectionMode modeOf(const std::string& name)
{
    if (name == "sendrecv")
        return MODE_SENDRECV;
    if (name == "sendonly")
        return MODE_SENDONLY;
    if (name == "recvonly")
        return MODE_RECVONLY;
    if (name == "inactive")
        return MODE_INACTIVE;
    return MODE_NOT_SET;
}

const char* modeName(ConnectionMode mode)
{
    switch (mode) {
    case MODE_SENDONLY:
        return "sendonly";
    case MODE_RECVONLY:
        return "recvonly";
    case MODE_SENDRECV:
        return "sendrecv";
    case MODE_INACTIVE:
        return "inactive";
    default:
        return nullptr;
    }
}

bool parseRtpMap(const std::string& value, RtpMap& out)
{
    size_t space = value.find(' ');
    if (space == std::string::npos)
        return false;
    long long payload = 0;
    if (!parseNumber(value.substr(0, space), 127, payload))
        return false;
    std::string rest = value.substr(space + 1);
    size_t slash = rest.find('/');
    if (slash == std::string::npos || slash == 0)
        return false;
    out.payload = static_cast<int>(payload);
    out.encoding = rest.substr(0, slash);
    std::string rate = rest.substr(slash + 1);
    size_t slash2 = rate.find('/');
    if (slash2 != std::string::npos) {
        out.parameters = rate.substr(slash2 + 1);
        rate = rate.substr(0, slash2);
    }
    long long clock = 0;
    if (!parseNumber(rate, 100000000, clock))
        return false;
    out.clockRate = static_cast<int>(clock);
    return true;
}

// An a= line for the session (media null) or a media line.
bool parseAttribute(const std::string& value, Message& message, Media* media)
{
    size_t colon = value.find(':');
    Attribute attribute;
    attribute.name = colon == std::string::npos ? value : value.substr(0, colon);
    if (attribute.name.empty())
        return false;
    if (colon != std::string::npos) {
        attribute.value = value.substr(colon + 1);
        attribute.hasValue = true;
    }
    ConnectionMode mode = attribute.hasValue ? MODE_NOT_SET : modeOf(attribute.name);
    if (mode != MODE_NOT_SET) {
        (media != nullptr ? media->mode : message.mode) = mode;
        return true;
    }
    if (media != nullptr && attribute.name == "rtpmap") {
        // One that does not parse (no clock rate, say) maps nothing: its
        // format stays unknown and is not used.
        RtpMap map;
        if (parseRtpMap(attribute.value, map))
            media->rtpMaps.push_back(map);
        return true;
    }
    if (media != nullptr && attribute.name == "fmtp") {
        media->fmtps.push_back(attribute.value);
        return true;
    }
    (media != nullptr ? media->attributes : message.attributes).push_back(attribute);
    return true;
}

bool parseMediaLine(const std::string& value, Media& out)
{
    std::vector<std::string> parts = splitSpaces(value);
    if (parts.size() < 3)
        return false;
    out.type = parts[0];
    std::string port = parts[1];
    size_t slash = port.find('/');
    long long number = 0;
    if (slash != std::string::npos) {
        if (!parseNumber(port.substr(slash + 1), 65535, number))
            return false;
        out.portCount = static_cast<int>(number);
        port = port.substr(0, slash);
    }
    if (!parseNumber(port, 65535, number))
        return false;
    out.port = static_cast<int>(number);
    out.protocol = parts[2];
    if (parts.size() - 3 > kMaxFormats)
        return false;
    out.formats.assign(parts.begin() + 3, parts.end());
    return true;
}

void appendBandwidths(std::string& out, const std::vector<Bandwidth>& list)
{
    for (const Bandwidth& b : list)
        out += "b=" + b.type + ":" + std::to_string(b.value) + "\r\n";
}

void appendAttributes(std::string& out, const std::vector<Attribute>& list)
{
    for (const Attribute& a : list)
        out += "a=" + a.name + (a.hasValue ? ":" + a.value : std::string()) + "\r\n";
}

void setBandwidthIn(std::vector<Bandwidth>& list, const std::string& type, long long value)
{
    for (Bandwidth& b : list) {
        if (b.type == type) {
            b.value = value;
            return;
        }
    }
    list.push_back(Bandwidth{type, value});
}

} // namespace

bool isDecimal(const std::string& text, size_t maxDigits)
{
    if (text.empty() || text.size() > maxDigits)
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

bool equalsNoCase(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

int leadingNumber(const std::string& text)
{
    long long value = 0;
    size_t i = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && value < 100000000) {
        value = value * 10 + (text[i] - '0');
        ++i;
    }
    return static_cast<int>(value);
}

const RtpMap* Media::findRtpMap(int payload) const
{
    for (const RtpMap& map : rtpMaps)
        if (map.payload == payload)
            return &map;
    return nullptr;
}

RtpMap* Media::findRtpMap(int payload)
{
    for (RtpMap& map : rtpMaps)
        if (map.payload == payload)
            return &map;
    return nullptr;
}

std::string Media::codecNameByPayload(int payload) const
{
    if (const RtpMap* map = findRtpMap(payload))
        return map->encoding;
    if (payload == 0)
        return "PCMU";
    if (payload == 8)
        return "PCMA";
    return std::string();
}

void Media::setBandwidth(const std::string& type, long long value)
{
    setBandwidthIn(bandwidths, type, value);
}

ConnectionMode Media::effectiveMode(ConnectionMode sessionMode) const
{
    if (mode != MODE_NOT_SET)
        return mode;
    return sessionMode != MODE_NOT_SET ? sessionMode : MODE_SENDRECV;
}

void Message::setBandwidth(const std::string& type, long long value)
{
    setBandwidthIn(bandwidths, type, value);
}

int Message::parse(const std::string& text, Message& out)
{
    out = Message();
    if (text.size() > kMaxSdpLength)
        return SDP_TOO_LARGE;
    Message message;
    message.version = -1;
    bool haveOrigin = false;
    Media* media = nullptr;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            continue;
        if (line.size() < 2 || line[1] != '=' || !isCleanText(line))
            return SDP_BAD_LINE;
        char type = line[0];
        std::string value = line.substr(2);
        if (message.version < 0 && type != 'v')
            return SDP_BAD_LINE;
        bool ok = true;
        switch (type) {
        case 'v':
            if (message.version >= 0 || value != "0")
                return SDP_BAD_LINE;
            message.version = 0;
            break;
        case 'o': {
            std::vector<std::string> parts = splitSpaces(value);
            if (haveOrigin || media != nullptr || parts.size() != 6)
                return SDP_BAD_LINE;
            message.origin = Origin{parts[0], parts[1], parts[2], parts[3], parts[4], parts[5]};
            haveOrigin = true;
            break;
        }
        case 's':
            if (media == nullptr)
                message.sessionName = value;
            break;
        case 'c':
            ok = parseConnection(value, media != nullptr ? media->connection : message.connection);
            break;
        case 'b':
            ok = parseBandwidth(value, media != nullptr ? media->bandwidths : message.bandwidths);
            break;
        case 't':
            if (media != nullptr)
                return SDP_BAD_LINE;
            message.times.push_back(value);
            break;
        case 'm':
            if (message.media.size() >= kMaxMediaLines)
                return SDP_TOO_LARGE;
            message.media.emplace_back();
            media = &message.media.back();
            ok = parseMediaLine(value, *media);
            break;
        case 'a':
            ok = parseAttribute(value, message, media);
            break;
        default:
            // i, u, e, p, r, z, k lines: not used by the gateway.
            if (!std::isalpha(static_cast<unsigned char>(type)))
                return SDP_BAD_LINE;
            break;
        }
        if (!ok)
            return SDP_BAD_LINE;
    }
    if (message.version < 0 || !haveOrigin)
        return SDP_BAD_LINE;
    out = std::move(message);
    return SDP_OK;
}

int Message::encode(std::string& out) const
{
    std::string text = "v=0\r\n";
    text += "o=" + origin.user + " " + origin.sessionId + " " + origin.version + " " + origin.netType + " " +
            origin.addrType + " " + origin.address + "\r\n";
    text += "s=" + (sessionName.empty() ? std::string("-") : sessionName) + "\r\n";
    if (!connection.address.empty())
        text += "c=" + connection.netType + " " + connection.addrType + " " + connection.address + "\r\n";
    appendBandwidths(text, bandwidths);
    if (times.empty())
        text += "t=0 0\r\n";
    for (const std::string& t : times)
        text += "t=" + t + "\r\n";
    appendAttributes(text, attributes);
    if (const char* name = modeName(mode))
        text += std::string("a=") + name + "\r\n";
    for (const Media& m : media) {
        text += "m=" + m.type + " " + std::to_string(m.port);
        if (m.portCount > 0)
            text += "/" + std::to_string(m.portCount);
        text += " " + m.protocol;
        for (const std::string& f : m.formats)
            text += " " + f;
        if (m.formats.empty())
            text += " " + (m.placeholderFormat.empty() ? std::string("0") : m.placeholderFormat);
        text += "\r\n";
        if (!m.connection.address.empty())
            text += "c=" + m.connection.netType + " " + m.connection.addrType + " " + m.connection.address + "\r\n";
        appendBandwidths(text, m.bandwidths);
        for (const RtpMap& map : m.rtpMaps) {
            text += "a=rtpmap:" + std::to_string(map.payload) + " " + map.encoding + "/" + std::to_string(map.clockRate);
            if (!map.parameters.empty())
                text += "/" + map.parameters;
            text += "\r\n";
        }
        for (const std::string& f : m.fmtps)
            text += "a=fmtp:" + f + "\r\n";
        appendAttributes(text, m.attributes);
        if (const char* name = modeName(m.mode))
            text += std::string("a=") + name + "\r\n";
        if (text.size() > kMaxSdpLength)
            return SDP_TOO_LARGE;
    }
    if (text.size() > kMaxSdpLength)
        return SDP_TOO_LARGE;
    out = std::move(text);
    return SDP_OK;
}

} // namespace sdp
