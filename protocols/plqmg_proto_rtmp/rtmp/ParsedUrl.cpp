// URL splitting.
#include "protocols/plqmg_proto_rtmp/rtmp/ParsedUrl.h"

#include <cstring>

namespace {

// Splits a URL by matching its scheme and passing the rest to the authority or file path parser;
// text without a known scheme becomes the path as a whole. The parsers fill the host, path and
// port that set() has just reset. Only then is the path checked for a network host, and last for
// the ".mfp" ending, as each check relies on the kind and path left by the one before.
bool startsWithNoCase(const char* text, const char* prefix)
{
    for (; *prefix != '\0'; ++text, ++prefix) {
        char a = *text;
        char b = *prefix;
        // Only the text is folded to lower case, so the prefix must be given in lower case.
        if (a >= 'A' && a <= 'Z')
            a = char(a - 'A' + 'a');
        // A text shorter than the prefix stops here, as its NUL differs from the prefix character.
        if (a != b)
            return false;
    }
    return true;
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool isSlash(char c)
{
    return c == '/' || c == '\\';
}

// Optional "-" and decimal digits up to the first other character,
// saturating at the 32-bit range.
int32_t readPort(const char* p, const char* end)
{
    bool negative = p < end && *p == '-';
    if (negative)
        ++p;
    int64_t value = 0;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        // Clamping after every digit keeps the 64-bit product from overflowing however many digits
        // follow. No digits at all give 0.
        if (value > 2147483647)
            value = 2147483647;
    }
    return int32_t(negative ? -value : value);
}

// Four decimal numbers of at most 255 in a private IPv4 range.
bool isPrivateIPv4(const std::string& host)
{
    int parts[4];
    size_t pos = 0;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (pos >= host.size() || host[pos] != '.')
                return false;
            ++pos;
        }
        size_t start = pos;
        int value = 0;
        // Takes at most three digits per part, so in "1234.1.1.1" the "4" stands where a dot is
        // expected and the host is rejected.
        while (pos < host.size() && host[pos] >= '0' && host[pos] <= '9' && pos - start < 3)
            value = value * 10 + (host[pos++] - '0');
        if (pos == start || value > 255)
            return false;
        parts[i] = value;
    }
    if (pos != host.size())
        return false;
    return parts[0] == 10 || (parts[0] == 172 && parts[1] >= 16 && parts[1] <= 31) ||
           (parts[0] == 192 && parts[1] == 168);
}

} // namespace

void ParsedUrl::set(const char* url)
{
    m_text = url != nullptr ? url : "";
    m_host.clear();
    m_path.clear();
    m_port = 80;
    m_kind = KIND_FILE;

    // Points into m_text, which must stay unchanged until parsing is done.
    const char* s = m_text.c_str();
    if (startsWithNoCase(s, "file://")) {
        parseFilePath(s + 7);
    } else if (startsWithNoCase(s, "http://") || startsWithNoCase(s, "https://")) {
        m_kind = KIND_HTTP;
        parseAuthority(strstr(s, "://") + 3);
    } else if (startsWithNoCase(s, "rtmp://") || startsWithNoCase(s, "rtmpt://") ||
               startsWithNoCase(s, "rtmps://")) {
        m_kind = KIND_RTMP;
        // Replaces the default 80, so that -1 remains when parseAuthority finds no port.
        m_port = -1;
        parseAuthority(strstr(s, "://") + 3);
    } else if (startsWithNoCase(s, "ftp://")) {
        m_kind = KIND_FTP;
        parseAuthority(s + 6);
    } else {
        m_path = m_text;
    }
    detectNetworkPath();
    if (m_kind == KIND_FILE && m_path.size() >= 4 && m_path.compare(m_path.size() - 4, 4, ".mfp") == 0)
        m_kind = KIND_MFP;
}

void ParsedUrl::parseAuthority(const char* start)
{
    // The path keeps its leading slash, and stays empty when the URL has none.
    const char* slash = strchr(start, '/');
    const char* end = slash != nullptr ? slash : start + strlen(start);
    if (slash != nullptr)
        m_path = slash;

    // A bracketed IPv6 literal keeps its colons; the port follows "]:".
    if (*start == '[') {
        // The search ends at the first slash, so a bracket in the path is not taken for the
        // closing one. "[::1]:1935/app" gives host "::1", port 1935 and path "/app"; without a
        // closing bracket the colon search below applies.
        const char* close = static_cast<const char*>(memchr(start, ']', size_t(end - start)));
        if (close != nullptr) {
            m_host.assign(start + 1, close);
            if (close + 1 < end && close[1] == ':')
                m_port = readPort(close + 2, end);
            return;
        }
    }
    const char* colon = nullptr;
    // Keeps the last colon, so everything before it belongs to the host.
    for (const char* p = start; p < end; ++p)
        if (*p == ':')
            colon = p;
    if (colon != nullptr) {
        m_host.assign(start, colon);
        m_port = readPort(colon + 1, end);
    } else {
        m_host.assign(start, end);
    }
}

// The rest of a file URL as a POSIX path: "%" and two hexadecimal digits
// become their byte; a "%" without them, or one that would give a NUL,
// ends the path.
void ParsedUrl::parseFilePath(const char* rest)
{
    m_kind = KIND_FILE;
    for (const char* p = rest; *p != '\0'; ++p) {
        if (*p != '%') {
            m_path += *p;
            continue;
        }
        int high = hexDigit(p[1]);
        // The second digit is read only when the first is valid, which keeps the read from going
        // past the terminating NUL.
        int low = high >= 0 ? hexDigit(p[2]) : -1;
        if (low < 0 || (high == 0 && low == 0))
            break;
        // "%41" gives 4 * 16 + 1 = 65, the letter "A". The loop's own step passes the third
        // character.
        m_path += char(high * 16 + low);
        p += 2;
    }
}

void ParsedUrl::detectNetworkPath()
{
    if (m_path.size() < 3 || !isSlash(m_path[0]) || !isSlash(m_path[1]))
        return;
    size_t start = 2;
    while (start < m_path.size() && isSlash(m_path[start]))
        ++start;
    if (start >= m_path.size())
        return;
    size_t end = start;
    while (end < m_path.size() && !isSlash(m_path[end]))
        ++end;
    std::string host = m_path.substr(start, end - start);
    if (host.find('.') == std::string::npos || isPrivateIPv4(host))
        return;
    m_kind = KIND_NETWORK;
    m_host = host;
    m_path = m_path.substr(end);
}
