// The toolkit layer's message records: readers from text and encoders into
// pool pages.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sipstackcfg/sstToolkit_internal.h"

namespace {

const int kNullPtr = -4;
const int kBadParam = -3;
const int kOutOfResources = -2;
const int kInsufficientBuffer = -14;
const int kIllegalSyntax = -3000;

const int kHeaderTo = 15;
const int kHeaderFrom = 16;

// The longest text an encoder writes: a header name, a display name, an
// address and header parameters, with their separators.
const size_t kEncodeBufferSize = 32 + SST_DISPLAY_NAME_SIZE + 2 * SST_URI_PART_SIZE + 2 * SST_PARAMS_SIZE + 32;

char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

bool equalNoCase(const char* a, size_t length, const char* b)
{
    if (std::strlen(b) != length)
        return false;
    for (size_t i = 0; i < length; ++i) {
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

bool isSpace(char c)
{
    return c == ' ' || c == '\t';
}

// A character that may stand in a URI as this layer reads one.
bool isUriChar(char c)
{
    unsigned char u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7f && c != '<' && c != '>' && c != '"';
}

const char* skipSpace(const char* p)
{
    while (isSpace(*p))
        ++p;
    return p;
}

// Copies [begin, end) into a field of size bytes, terminated.
int copyField(const char* begin, const char* end, char* field, size_t size)
{
    size_t length = size_t(end - begin);
    if (length + 1 > size)
        return kInsufficientBuffer;
    std::memcpy(field, begin, length);
    field[length] = '\0';
    return 0;
}

// The header parameters after a value: nothing, or ';' and parameters up
// to the end, trailing blanks dropped. A comma outside quotes would start a
// second value, which these one-value records cannot hold.
int readHeaderParams(const char* p, char* field, size_t size)
{
    p = skipSpace(p);
    if (*p == '\0') {
        field[0] = '\0';
        return 0;
    }
    if (*p != ';')
        return kIllegalSyntax;
    ++p;
    const char* end = p + std::strlen(p);
    while (end > p && isSpace(end[-1]))
        --end;
    bool quoted = false;
    for (const char* q = p; q < end; ++q) {
        unsigned char u = static_cast<unsigned char>(*q);
        if (u < 0x20 && *q != '\t')
            return kIllegalSyntax;
        if (*q == '"')
            quoted = !quoted;
        else if (*q == ',' && !quoted)
            return kIllegalSyntax;
    }
    if (quoted || end == p)
        return kIllegalSyntax;
    return copyField(p, end, field, size);
}

// Reads [begin, end) as an address.
int parseAddress(const char* begin, const char* end, SstAddress* address)
{
    std::memset(address, 0, sizeof *address);
    address->portNum = -1;
    const char* colon = static_cast<const char*>(std::memchr(begin, ':', size_t(end - begin)));
    if (colon == nullptr)
        return kIllegalSyntax;
    const size_t schemeLength = size_t(colon - begin);
    if (equalNoCase(begin, schemeLength, "sip")) {
        address->eAddrType = 1;
    } else if (equalNoCase(begin, schemeLength, "sips")) {
        address->eAddrType = 1;
        address->bIsSecure = 1;
    } else if (equalNoCase(begin, schemeLength, "tel")) {
        address->eAddrType = 2;
    } else if (equalNoCase(begin, schemeLength, "pres")) {
        address->eAddrType = 3;
    } else if (equalNoCase(begin, schemeLength, "im")) {
        address->eAddrType = 4;
    } else {
        return kIllegalSyntax;
    }
    const char* p = colon + 1;
    for (const char* q = p; q < end; ++q) {
        if (!isUriChar(*q))
            return kIllegalSyntax;
    }
    if (p == end)
        return kIllegalSyntax;
    int status = 0;
    if (address->eAddrType == 2) {
        // tel: the number, then its parameters.
        const char* numberEnd = p;
        while (numberEnd < end && *numberEnd != ';' && *numberEnd != '?')
            ++numberEnd;
        if (numberEnd == p)
            return kIllegalSyntax;
        if ((status = copyField(p, numberEnd, address->strUser, sizeof address->strUser)) != 0)
            return status;
        return copyField(numberEnd, end, address->strParams, sizeof address->strParams);
    }
    // The host follows the last '@' before the headers; the user part, which
    // may hold ';' and ':', comes before it.
    const char* headers = static_cast<const char*>(std::memchr(p, '?', size_t(end - p)));
    const char* limit = headers != nullptr ? headers : end;
    const char* at = nullptr;
    for (const char* q = p; q < limit; ++q) {
        if (*q == '@')
            at = q;
    }
    const char* host = p;
    if (at != nullptr) {
        if (at == p)
            return kIllegalSyntax;
        if ((status = copyField(p, at, address->strUser, sizeof address->strUser)) != 0)
            return status;
        host = at + 1;
    }
    const char* hostEnd = host;
    if (hostEnd < end && *hostEnd == '[') {
        while (hostEnd < end && *hostEnd != ']')
            ++hostEnd;
        if (hostEnd == end)
            return kIllegalSyntax;
        ++hostEnd;
    } else {
        while (hostEnd < end && *hostEnd != ':' && *hostEnd != ';' && *hostEnd != '?')
            ++hostEnd;
    }
    if (hostEnd == host)
        return kIllegalSyntax;
    if ((status = copyField(host, hostEnd, address->strHost, sizeof address->strHost)) != 0)
        return status;
    p = hostEnd;
    if (p < end && *p == ':') {
        ++p;
        long port = 0;
        const char* digits = p;
        while (p < end && *p >= '0' && *p <= '9' && p - digits < 6)
            port = port * 10 + (*p++ - '0');
        if (p == digits || port > 65535 || (p < end && *p >= '0' && *p <= '9'))
            return kIllegalSyntax;
        address->portNum = int32_t(port);
    }
    if (p < end && *p != ';' && *p != '?')
        return kIllegalSyntax;
    return copyField(p, end, address->strParams, sizeof address->strParams);
}

// Skips a header name from names (long and compact forms) with its colon;
// found gets the index of the name matched, -1 when the text starts with
// none of them (p is then left at the text's start).
const char* skipHeaderName(const char* text, const char* const* names, size_t count, int* found)
{
    const char* p = skipSpace(text);
    const char* nameEnd = p;
    while ((*nameEnd >= 'A' && *nameEnd <= 'Z') || (*nameEnd >= 'a' && *nameEnd <= 'z') || *nameEnd == '-')
        ++nameEnd;
    const char* colon = skipSpace(nameEnd);
    *found = -1;
    if (*colon != ':')
        return p;
    for (size_t i = 0; i < count; ++i) {
        if (equalNoCase(p, size_t(nameEnd - p), names[i])) {
            *found = int(i);
            return skipSpace(colon + 1);
        }
    }
    return p;
}

// A name-addr ("display" <uri> or token <uri>) or an addr-spec, then the
// header parameters.
int parseNameAddr(const char* p, char* displayName, SstAddress* address, char* params)
{
    displayName[0] = '\0';
    const char* open = nullptr;
    if (*p == '"') {
        const char* q = p + 1;
        while (*q != '\0' && *q != '"') {
            if (*q == '\\' && q[1] != '\0')
                ++q;
            if (static_cast<unsigned char>(*q) < 0x20 && *q != '\t')
                return kIllegalSyntax;
            ++q;
        }
        if (*q != '"')
            return kIllegalSyntax;
        int status = copyField(p + 1, q, displayName, SST_DISPLAY_NAME_SIZE);
        if (status != 0)
            return status;
        open = skipSpace(q + 1);
        if (*open != '<')
            return kIllegalSyntax;
    } else {
        open = std::strchr(p, '<');
        if (open != nullptr) {
            const char* nameEnd = open;
            while (nameEnd > p && isSpace(nameEnd[-1]))
                --nameEnd;
            for (const char* q = p; q < nameEnd; ++q) {
                if (static_cast<unsigned char>(*q) < 0x20 || *q == '"' || *q == ';' || *q == '>' || *q == '\\')
                    return kIllegalSyntax;
            }
            int status = copyField(p, nameEnd, displayName, SST_DISPLAY_NAME_SIZE);
            if (status != 0)
                return status;
        }
    }
    if (open != nullptr) {
        const char* close = std::strchr(open + 1, '>');
        if (close == nullptr)
            return kIllegalSyntax;
        int status = parseAddress(open + 1, close, address);
        if (status != 0)
            return status;
        return readHeaderParams(close + 1, params, SST_PARAMS_SIZE);
    }
    // addr-spec: the URI ends at the first ';' (its parameters would be the
    // header's) or blank.
    const char* end = p;
    while (*end != '\0' && *end != ';' && !isSpace(*end))
        ++end;
    int status = parseAddress(p, end, address);
    if (status != 0)
        return status;
    return readHeaderParams(end, params, SST_PARAMS_SIZE);
}

// Appends to a fixed buffer; false when it would not fit.
struct Writer {
    char text[kEncodeBufferSize];
    size_t length = 0;
    bool ok = true;

    // At most max bytes of s: a record's fields are read within their size.
    void put(const char* s, size_t max = kEncodeBufferSize)
    {
        size_t n = strnlen(s, max);
        if (!ok || length + n >= sizeof text) {
            ok = false;
            return;
        }
        std::memcpy(text + length, s, n);
        length += n;
    }
};

int writeAddress(Writer& w, const SstAddress* address)
{
    static const char* const schemes[] = {nullptr, "sip:", "tel:", "pres:", "im:"};
    if (address->eAddrType < 1 || address->eAddrType > 4)
        return kBadParam;
    w.put(address->eAddrType == 1 && address->bIsSecure ? "sips:" : schemes[address->eAddrType]);
    if (address->eAddrType == 2) {
        if (address->strUser[0] == '\0')
            return kBadParam;
        w.put(address->strUser, sizeof address->strUser);
        w.put(address->strParams, sizeof address->strParams);
        return 0;
    }
    if (address->strHost[0] == '\0')
        return kBadParam;
    if (address->strUser[0] != '\0') {
        w.put(address->strUser, sizeof address->strUser);
        w.put("@");
    }
    w.put(address->strHost, sizeof address->strHost);
    if (address->portNum >= 0) {
        char port[16];
        std::snprintf(port, sizeof port, ":%d", int(address->portNum));
        w.put(port);
    }
    w.put(address->strParams, sizeof address->strParams);
    return 0;
}

void writeNameAddr(Writer& w, const char* displayName, const SstAddress* address, const char* params, int* status)
{
    if (displayName[0] != '\0') {
        w.put("\"");
        w.put(displayName, SST_DISPLAY_NAME_SIZE);
        w.put("\" ");
    }
    w.put("<");
    *status = writeAddress(w, address);
    w.put(">");
    if (params[0] != '\0') {
        w.put(";");
        w.put(params, SST_PARAMS_SIZE);
    }
}

// Puts the text into a page of its own.
int toPage(const Writer& w, SstPool* pool, int32_t* page, uint32_t* length)
{
    if (!w.ok)
        return kOutOfResources;
    int32_t taken = -1;
    if (sstPoolGetPage(pool, &taken) != 0)
        return kOutOfResources;
    void* block = nullptr;
    if (sstPoolAlignAppend(pool, taken, uint32_t(w.length), &block) != 0) {
        sstPoolFreePage(pool, taken);
        return kOutOfResources;
    }
    std::memcpy(block, w.text, w.length);
    *page = taken;
    *length = uint32_t(w.length);
    return 0;
}

struct MethodName {
    const char* text;
    int32_t value;
};

const MethodName kMethods[] = {
    {"INVITE", 0}, {"ACK", 1},    {"BYE", 2},    {"REGISTER", 3}, {"REFER", 4},
    {"NOTIFY", 5}, {"PRACK", 7}, {"CANCEL", 8}, {"SUBSCRIBE", 9},
};
const int32_t kMethodOther = 6;

bool isToken(const char* begin, const char* end)
{
    if (begin == end)
        return false;
    for (const char* p = begin; p < end; ++p) {
        unsigned char u = static_cast<unsigned char>(*p);
        if (u <= 0x20 || u >= 0x7f || std::strchr("()<>@,;:\\\"/[]?={}", *p) != nullptr)
            return false;
    }
    return true;
}

// "step method" of a CSeq header.
int parseCSeq(const char* begin, const char* end, SstCSeqHeader* cseq)
{
    const char* p = begin;
    while (p < end && isSpace(*p))
        ++p;
    const char* digits = p;
    unsigned long long step = 0;
    while (p < end && *p >= '0' && *p <= '9' && p - digits < 11)
        step = step * 10 + unsigned(*p++ - '0');
    if (p == digits || step > 0xFFFFFFFFull || p == end || !isSpace(*p))
        return kIllegalSyntax;
    while (p < end && isSpace(*p))
        ++p;
    const char* methodEnd = end;
    while (methodEnd > p && isSpace(methodEnd[-1]))
        --methodEnd;
    if (!isToken(p, methodEnd))
        return kIllegalSyntax;
    int status = copyField(p, methodEnd, cseq->strMethod, sizeof cseq->strMethod);
    if (status != 0)
        return status;
    cseq->step = uint32_t(step);
    cseq->eMethod = kMethodOther;
    for (const MethodName& m : kMethods) {
        if (std::strcmp(cseq->strMethod, m.text) == 0)
            cseq->eMethod = m.value;
    }
    return 0;
}

// The start line: "METHOD uri SIP/2.0" or "SIP/2.0 code reason".
int parseStartLine(const char* begin, const char* end, SstMessage* message)
{
    static const char kVersion[] = "SIP/2.0";
    const char* firstEnd = begin;
    while (firstEnd < end && *firstEnd != ' ')
        ++firstEnd;
    if (firstEnd == end)
        return kIllegalSyntax;
    if (equalNoCase(begin, size_t(firstEnd - begin), kVersion)) {
        const char* p = firstEnd + 1;
        int code = 0;
        int digits = 0;
        while (p < end && *p >= '0' && *p <= '9' && digits < 3) {
            code = code * 10 + (*p++ - '0');
            ++digits;
        }
        if (digits != 3 || code < 100 || (p < end && *p != ' '))
            return kIllegalSyntax;
        message->bIsRequest = 0;
        message->statusCode = code;
        return 0;
    }
    if (!isToken(begin, firstEnd))
        return kIllegalSyntax;
    const char* uri = firstEnd + 1;
    const char* uriEnd = uri;
    while (uriEnd < end && *uriEnd != ' ')
        ++uriEnd;
    if (uriEnd == uri || uriEnd == end || !equalNoCase(uriEnd + 1, size_t(end - uriEnd - 1), kVersion))
        return kIllegalSyntax;
    message->bIsRequest = 1;
    return copyField(begin, firstEnd, message->strMethod, sizeof message->strMethod);
}

} // namespace

int sstAddrParse(const char* text, SstAddress* address)
{
    if (text == nullptr || address == nullptr)
        return kNullPtr;
    return parseAddress(text, text + std::strlen(text), address);
}

int sstPartyHeaderParse(const char* text, SstPartyHeader* header, int32_t* headerType)
{
    if (text == nullptr || header == nullptr)
        return kNullPtr;
    static const char* const names[] = {"To", "t", "From", "f"};
    int found = -1;
    const char* p = skipHeaderName(text, names, 4, &found);
    std::memset(header, 0, sizeof *header);
    int status = parseNameAddr(p, header->strDisplayName, &header->address, header->strParams);
    if (status == 0 && headerType != nullptr)
        *headerType = found < 0 ? 0 : found < 2 ? kHeaderTo : kHeaderFrom;
    return status;
}

int sstContactHeaderParse(const char* text, SstContactHeader* header)
{
    if (text == nullptr || header == nullptr)
        return kNullPtr;
    static const char* const names[] = {"Contact", "m"};
    int found = -1;
    const char* p = skipHeaderName(text, names, 2, &found);
    std::memset(header, 0, sizeof *header);
    if (*p == '*') {
        const char* rest = skipSpace(p + 1);
        if (*rest != '\0')
            return kIllegalSyntax;
        header->bIsStar = 1;
        header->address.portNum = -1;
        return 0;
    }
    return parseNameAddr(p, header->strDisplayName, &header->address, header->strParams);
}

int sstMsgParse(const char* text, SstMessage* message)
{
    if (text == nullptr || message == nullptr)
        return kNullPtr;
    std::memset(message, 0, sizeof *message);
    const char* p = text;
    bool first = true;
    while (*p != '\0') {
        const char* lineEnd = p;
        while (*lineEnd != '\0' && *lineEnd != '\n')
            ++lineEnd;
        const char* next = *lineEnd == '\n' ? lineEnd + 1 : lineEnd;
        const char* end = lineEnd;
        if (end > p && end[-1] == '\r')
            --end;
        if (end == p) // the empty line before the body
            break;
        int status = 0;
        if (first) {
            status = parseStartLine(p, end, message);
            first = false;
        } else if (!isSpace(*p)) { // a folded line continues another header
            const char* colon = static_cast<const char*>(std::memchr(p, ':', size_t(end - p)));
            if (colon == nullptr)
                return kIllegalSyntax;
            const char* nameEnd = colon;
            while (nameEnd > p && isSpace(nameEnd[-1]))
                --nameEnd;
            if (equalNoCase(p, size_t(nameEnd - p), "CSeq")) {
                if (message->bHasCSeq)
                    return kIllegalSyntax;
                status = parseCSeq(colon + 1, end, &message->cseqHeader);
                message->bHasCSeq = status == 0;
            }
        }
        if (status != 0)
            return status;
        p = next;
    }
    return first ? kIllegalSyntax : 0;
}

int sstContactHeaderEncode(void* header, SstPool* pool, int32_t* page, uint32_t* length)
{
    const SstContactHeader* contact = static_cast<const SstContactHeader*>(header);
    if (contact == nullptr || pool == nullptr || page == nullptr || length == nullptr)
        return kNullPtr;
    Writer w;
    w.put("Contact: ");
    int status = 0;
    if (contact->bIsStar)
        w.put("*");
    else
        writeNameAddr(w, contact->strDisplayName, &contact->address, contact->strParams, &status);
    return status != 0 ? status : toPage(w, pool, page, length);
}

int sstPartyHeaderEncode(void* header, SstPool* pool, int partyType, int32_t* page, uint32_t* length)
{
    const SstPartyHeader* party = static_cast<const SstPartyHeader*>(header);
    if (party == nullptr || pool == nullptr || page == nullptr || length == nullptr)
        return kNullPtr;
    if (partyType != kHeaderTo && partyType != kHeaderFrom)
        return kBadParam;
    Writer w;
    w.put(partyType == kHeaderTo ? "To: " : "From: ");
    int status = 0;
    writeNameAddr(w, party->strDisplayName, &party->address, party->strParams, &status);
    return status != 0 ? status : toPage(w, pool, page, length);
}

int sstAddrEncode(void* address, SstPool* pool, int32_t* page, uint32_t* length)
{
    const SstAddress* a = static_cast<const SstAddress*>(address);
    if (a == nullptr || pool == nullptr || page == nullptr || length == nullptr)
        return kNullPtr;
    Writer w;
    int status = writeAddress(w, a);
    return status != 0 ? status : toPage(w, pool, page, length);
}

void* sstMsgGetCSeqHeader(void* message)
{
    SstMessage* m = static_cast<SstMessage*>(message);
    return m != nullptr && m->bHasCSeq ? &m->cseqHeader : nullptr;
}

int32_t sstCSeqHeaderGetMethodType(void* cseq)
{
    const SstCSeqHeader* c = static_cast<const SstCSeqHeader*>(cseq);
    return c != nullptr ? c->eMethod : -1;
}
