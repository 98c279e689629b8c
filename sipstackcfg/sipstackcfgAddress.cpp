// Address texts and records, port ranges, local address checks, number
// checks and the system wrappers.
#include "sipstackcfg/sipstackcfg_internal.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/zqClock.h"
#include "platform/zqPthread.h"
#include "platform/zqSleep.h"
#include "sipstackcfg/sstToolkit_internal.h"

SIPSTACKCFG_API int SipstackcfgIsIpV4(const char* text)
{
    int part[4];
    if (text == nullptr || std::sscanf(text, "%d.%d.%d.%d", &part[0], &part[1], &part[2], &part[3]) != 4)
        return 0;
    for (int value : part) {
        if (value < 0 || value > 255)
            return 0;
    }
    return 1;
}

SIPSTACKCFG_API int SipstackcfgIsIpV6(const char* text)
{
    return text != nullptr && std::strchr(text, ':') != nullptr ? 1 : 0;
}

static bool startsWithNoCase(const char* text, const char* prefix)
{
    for (; *prefix != '\0'; ++prefix, ++text) {
        if (std::tolower(static_cast<unsigned char>(*text)) != *prefix)
            return false;
    }
    return true;
}

SIPSTACKCFG_API int SipstackcfgCheckAddressType(const char* text)
{
    if (text == nullptr)
        return 0;
    size_t length = std::strlen(text);
    if (length > 2 && startsWithNoCase(text, "im:"))
        return 4;
    if (length > 4) {
        if (startsWithNoCase(text, "pres:"))
            return 3;
        if (startsWithNoCase(text, "sip:"))
            return 1;
        if (startsWithNoCase(text, "tel:"))
            return 2;
    }
    if (length > 5 && startsWithNoCase(text, "sips:"))
        return 1;
    return 0;
}

SIPSTACKCFG_API int SipstackcfgSplitAddrStr(char* text, char* host, uint16_t* port)
{
    if (text == nullptr || text[0] == '\0')
        return -1;
    size_t length = std::strlen(text);
    char* colon = text[length - 1] == ']' ? nullptr : std::strrchr(text, ':');
    if (colon == nullptr) {
        *port = 0;
        std::strcpy(host, text);
        return 0;
    }
    if (!SipstackcfgUtilsIsInteger(colon + 1))
        return -1;
    *colon = '\0';
    *port = uint16_t(std::atoi(colon + 1));
    std::strcpy(host, text);
    return 0;
}

SIPSTACKCFG_API void SipstackcfgConvertIp2String(const uint8_t* address, int addressType, char* text)
{
    text[0] = '\0';
    if (addressType == 0) {
        std::sprintf(text, "%u.%u.%u.%u", address[0], address[1], address[2], address[3]);
        return;
    }
    if (addressType != 1)
        return;
    unsigned groups[8];
    for (int i = 0; i < 8; ++i)
        groups[i] = unsigned(address[2 * i]) << 8 | address[2 * i + 1];
    // Longest run of two or more zero groups, the first one on a tie.
    int bestStart = -1, bestLength = 0;
    for (int i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int start = i;
        while (i < 8 && groups[i] == 0)
            ++i;
        if (i - start > bestLength && i - start >= 2) {
            bestStart = start;
            bestLength = i - start;
        }
    }
    // IPv4-compatible (::a.b.c.d) and IPv4-mapped (::ffff:a.b.c.d) forms; the
    // loopback ::1 and :: keep the hexadecimal form.
    bool dotted = bestStart == 0 && (bestLength == 6 || (bestLength == 5 && groups[5] == 0xffff));
    char* out = text;
    for (int i = 0; i < 8; ++i) {
        if (i == bestStart) {
            out += std::sprintf(out, "::");
            i += bestLength - 1;
            continue;
        }
        if (dotted && i == 6) {
            if (out[-1] != ':')
                *out++ = ':';
            std::sprintf(out, "%u.%u.%u.%u", address[12], address[13], address[14], address[15]);
            return;
        }
        if (i > 0 && out[-1] != ':')
            *out++ = ':';
        out += std::sprintf(out, "%x", groups[i]);
    }
    *out = '\0';
}

SIPSTACKCFG_API void SipstackcfgUtilInitStructTransportAddr(int32_t transportType, int32_t addressType,
                                                            const char* address, uint16_t port,
                                                            SstTransportAddr* record)
{
    std::memset(record, 0, sizeof *record);
    record->eTransportType = transportType;
    if (addressType == -1)
        addressType = address != nullptr && std::strchr(address, ':') != nullptr ? 1 : 0;
    record->eAddrType = addressType;
    record->port = port;
    if (address != nullptr)
        SipstackcfgUtilStrCpySafe(address, SST_ADDRESS_TEXT_SIZE - 1, record->strIP);
}

SIPSTACKCFG_API int SipstackcfgConvertStrIpsToTransportAddresses(char* text, int* count,
                                                                 SstTransportAddr* records)
{
    if (count == nullptr)
        return -3;
    if (text == nullptr) {
        *count = 0;
        return 0;
    }
    // Port: after the last colon of the part before the first ";".
    uint16_t port = 0;
    const char* semicolon = std::strchr(text, ';');
    size_t head = semicolon != nullptr ? size_t(semicolon - text) : std::strlen(text);
    const char* lastColon = nullptr;
    for (size_t i = 0; i < head; ++i) {
        if (text[i] == ':')
            lastColon = text + i;
    }
    if (lastColon != nullptr) {
        const char* portText = lastColon + 1;
        size_t portLength = size_t(text + head - portText);
        if (std::memchr(portText, ']', portLength) == nullptr)
            port = uint16_t(std::atoi(portText));
    }
    // Transport: the value of ";transport=".
    int32_t transport = 0;
    if (const char* parameter = std::strstr(text, ";transport")) {
        if (const char* equals = std::strchr(parameter, '=')) {
            char value[64];
            const char* end = std::strchr(equals + 1, ';');
            size_t length = end != nullptr ? size_t(end - equals - 1) : std::strlen(equals + 1);
            if (length >= sizeof value)
                length = sizeof value - 1;
            std::memcpy(value, equals + 1, length);
            value[length] = '\0';
            transport = SipstackcfgString2Enum(value, kSipstackcfgTransportTypeTable);
        }
    }
    int converted = 0;
    char* element = text;
    while (converted < *count && element != nullptr) {
        char* next = std::strchr(element, ',');
        if (next != nullptr)
            *next++ = '\0';
        if (char* cut = std::strchr(element, ';'))
            *cut = '\0';
        char* bracket = std::strchr(element, ']');
        if (char* colon = std::strchr(bracket != nullptr ? bracket : element, ':'))
            *colon = '\0';
        if (std::strchr(element, ':') != nullptr)
            return -3;
        SipstackcfgUtilInitStructTransportAddr(transport, 0, element, port, &records[converted]);
        ++converted;
        element = next;
    }
    *count = converted;
    return 0;
}

// Appends one element to out, joined by separator.
static char* appendElement(char* out, bool first, char separator, const char* element, size_t length)
{
    if (!first)
        *out++ = separator;
    std::memcpy(out, element, length);
    return out + length;
}

SIPSTACKCFG_API void SipstackcfgUtilParseAddrRange(const char* list, char separator, char* out, int* count)
{
    int limit = *count;
    int written = 0;
    char* o = out;
    const char* element = list;
    while (element != nullptr && written < limit) {
        const char* end = std::strchr(element, separator);
        if (separator == '\0' || end == nullptr)
            end = element + std::strlen(element);
        size_t length = size_t(end - element);

        // Where the address part starts: after the last "sip:", or at the
        // last "@" when that comes later.
        const char* start = nullptr;
        const char* lastColon = nullptr;
        const char* firstSemicolon = nullptr;
        for (const char* p = element; p < end; ++p) {
            if (size_t(end - p) >= 4 && std::memcmp(p, "sip:", 4) == 0)
                start = p + 4;
            else if (*p == '@')
                start = p;
            if (*p == ':')
                lastColon = p;
            if (*p == ';' && firstSemicolon == nullptr)
                firstSemicolon = p;
        }
        unsigned short low = 0, high = 0;
        bool range = false;
        if (start != nullptr && lastColon != nullptr && lastColon >= start) {
            char portText[32];
            size_t portLength = size_t(end - lastColon);
            if (portLength >= sizeof portText)
                portLength = sizeof portText - 1;
            std::memcpy(portText, lastColon, portLength);
            portText[portLength] = '\0';
            range = std::sscanf(portText, ":%hu-%hu", &low, &high) == 2 && high != 0 && high >= low;
        }
        if (range) {
            for (unsigned port = low; port <= high && written < limit; ++port) {
                char portNumber[8];
                int digits = std::snprintf(portNumber, sizeof portNumber, "%u", port);
                o = appendElement(o, written == 0, separator, element, size_t(lastColon - element) + 1);
                std::memcpy(o, portNumber, size_t(digits));
                o += digits;
                if (firstSemicolon != nullptr) {
                    std::memcpy(o, firstSemicolon, size_t(end - firstSemicolon));
                    o += end - firstSemicolon;
                }
                ++written;
            }
        } else {
            o = appendElement(o, written == 0, separator, element, length);
            ++written;
        }
        element = *end != '\0' ? end + 1 : nullptr;
    }
    *o = '\0';
    *count = written;
}

SIPSTACKCFG_API int SipstackcfgUtilStrCpySafe(const char* source, int n, char* destination)
{
    size_t length = std::strlen(source);
    if (n < 0)
        n = 0;
    if (length < size_t(n)) {
        std::memcpy(destination, source, length + 1);
        return 0;
    }
    std::memcpy(destination, source, size_t(n));
    destination[n] = '\0';
    return int(length - size_t(n)) + 1;
}

// Copies an encoded page out of the pool into text, terminated.
static int copyEncoded(int status, SstPool* pool, int32_t page, uint32_t length, char* text, int capacity)
{
    if (status != 0)
        return status;
    if (capacity < 0 || length + 1 > uint32_t(capacity)) {
        sstPoolFreePage(pool, page);
        return -14;
    }
    status = sstPoolCopyToExternal(pool, page, 0, text, length);
    sstPoolFreePage(pool, page);
    text[length] = '\0';
    return status;
}

SIPSTACKCFG_API int SipstackcfgContact2String(void* contactHeader, void* pool, char* text, int capacity)
{
    int32_t page = -1;
    uint32_t length = 0;
    SstPool* p = static_cast<SstPool*>(pool);
    int status = sstContactHeaderEncode(contactHeader, p, &page, &length);
    return copyEncoded(status, p, page, length, text, capacity);
}

SIPSTACKCFG_API int SipstackcfgParty2String(void* partyHeader, void* pool, int arg, char* text, int capacity)
{
    int32_t page = -1;
    uint32_t length = 0;
    SstPool* p = static_cast<SstPool*>(pool);
    int status = sstPartyHeaderEncode(partyHeader, p, arg, &page, &length);
    return copyEncoded(status, p, page, length, text, capacity);
}

SIPSTACKCFG_API int SipstackcfgAddress2String(void* address, void* pool, char* text, int capacity)
{
    int32_t page = -1;
    uint32_t length = 0;
    SstPool* p = static_cast<SstPool*>(pool);
    int status = sstAddrEncode(address, p, &page, &length);
    return copyEncoded(status, p, page, length, text, capacity);
}

static bool anySpecific(const char* local, char* const* extra, int32_t count)
{
    if (std::strcmp(local, "0.0.0.0") != 0)
        return true;
    for (int32_t i = 0; extra != nullptr && i < count; ++i) {
        if (extra[i] != nullptr && std::strcmp(extra[i], "0.0.0.0") != 0)
            return true;
    }
    return false;
}

SIPSTACKCFG_API int SipstackcfgUtilIsSpecificIPInConfig(const SstStackCfg* cfg)
{
    if (anySpecific(cfg->localUdpAddress, cfg->localUdpAddresses, cfg->numOfExtraUdpAddresses))
        return 1;
    if (cfg->tcpEnabled == 1
        && anySpecific(cfg->localTcpAddress, cfg->localTcpAddresses, cfg->numOfExtraTcpAddresses))
        return 1;
    return 0;
}

SIPSTACKCFG_API int32_t SipstackcfgUtilsGetCSeqMethod(void* message)
{
    void* cseq = sstMsgGetCSeqHeader(message);
    if (cseq == nullptr)
        return -1;
    return sstCSeqHeaderGetMethodType(cseq);
}

SIPSTACKCFG_API int SipstackcfgUtilsIsInteger(const char* text)
{
    if (text == nullptr || text[0] == '\0')
        return 0;
    if (!std::isdigit(static_cast<unsigned char>(text[0])) && text[0] != '-')
        return 0;
    for (const char* p = text + 1; *p != '\0'; ++p) {
        if (!std::isdigit(static_cast<unsigned char>(*p)))
            return 0;
    }
    return 1;
}

SIPSTACKCFG_API int SipstackcfgUtilsIsOverFlowed(const char* text)
{
    if (text == nullptr)
        return 0;
    // strtoll saturates far outside the 32-bit range, so no error flag is needed.
    long long value = std::strtoll(text, nullptr, 10);
    return value > 2147483647LL || value < -2147483648LL ? 1 : 0;
}

SIPSTACKCFG_API char* SipstackcfgOSGets(char* buffer, int size)
{
    if (buffer == nullptr || size <= 0)
        return buffer;
    if (std::fgets(buffer, size, stdin) == nullptr) {
        buffer[0] = '\0';
        return buffer;
    }
    size_t length = std::strlen(buffer);
    if (length > 0 && buffer[length - 1] == '\n')
        buffer[--length] = '\0';
    if (length > 0 && buffer[length - 1] == '\r')
        buffer[--length] = '\0';
    return buffer;
}

SIPSTACKCFG_API unsigned long SipstackcfgThreadCurrentId(void)
{
    return zqPlatformThreadId();
}

SIPSTACKCFG_API void SipstackcfgSleep(int32_t milliseconds)
{
    if (milliseconds > 0)
        zqSleepMilliseconds(uint32_t(milliseconds));
}

SIPSTACKCFG_API uint32_t SipstackcfgGetTickCount(void)
{
    return uint32_t(zqClockMonotonicMillis());
}
