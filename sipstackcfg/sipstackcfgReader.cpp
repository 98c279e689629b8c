// The configuration readers: descriptor tables, the file and buffer
// readers, the line splitting and the setters of the stack configuration.
#include "sipstackcfg/sipstackcfg_internal.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sipstackcfg/sipstackcfgKeys_internal.h"
#include "sipstackcfg/sstToolkit_internal.h"

namespace {

// Limits of the input texts; longer texts are refused before any copy.
constexpr size_t kHostMax = 51;
constexpr size_t kPortMax = 7;
// One less than the size of the descriptor's name array, which leaves room for the terminator.
constexpr size_t kNameMax = SIPSTACKCFG_NAME_SIZE - 1;
constexpr size_t kDomainMax = 49;
constexpr int kDomainsMax = 10;
// Holds kDomainMax characters and the terminator; each domain text is allocated at this size.
constexpr size_t kDomainSize = 50;
constexpr size_t kLocalAddressMax = 46;

// Module state: one configuration is read at a time.
SipstackcfgCfgDescriptor g_stackTable[SIPSTACKCFG_STACK_SLOTS];
// These counters carry over from one line to the next, and from one read to the next, until
// SipstackcfgInitResetStaticCount or SipstackcfgFreeStackConfig clears them. Without that, the
// first address of a second configuration would be taken for an extra one.
int g_udpAddressCount = 0;
int g_tcpAddressCount = 0;
int g_dnsServerCount = 0;

const char kDiscarded[] =
    "!!! HandleSingleLineInCfg failed. Following parameter is discarded:\n\tParameter=%s\n"
    "\tValue=%s\n\tnumberOfConfigParams=%d\n";

void handleLine(const char* line, int slots, int dropBlanks, SipstackcfgCfgDescriptor* table)
{
    size_t length = std::strlen(line);
    // Passes over empty lines, a lone line end, section headings in brackets and lines starting
    // with a semicolon.
    if (length < 2 || line[0] == '[' || line[0] == ';')
        return;
    char name[SIPSTACKCFG_LINE_SIZE];
    char value[SIPSTACKCFG_LINE_SIZE];
    // The name and the value are each shorter than the line, so this one test keeps both arrays
    // from overflowing.
    if (length >= SIPSTACKCFG_LINE_SIZE)
        return;
    // A line without '=' is dropped silently; the message below is for a value that was refused.
    if (SipstackcfgProcessValue(line, dropBlanks, name, value) != 0)
        return;
    if (SipstackcfgSetConfigParam(name, value, slots, table) != 0)
        std::printf(kDiscarded, name, value, slots);
}

// A copy of a setter's value in a work area of the reader's line size.
bool copyValue(const char* value, char* work)
{
    // Too long a text is refused, not cut. The setters are exports and can be called directly, so
    // they cannot count on the line limit in handleLine.
    size_t length = std::strlen(value);
    if (length >= SIPSTACKCFG_LINE_SIZE)
        return false;
    std::memcpy(work, value, length + 1);
    return true;
}

void freeTexts(char** texts, int32_t count)
{
    for (int32_t i = 0; texts != nullptr && i < count; ++i)
        sstMemFree(texts[i]);
}

// Releases one address list: its texts (when the reader allocated them),
// the text array and the port array.
void freeAddressList(char*** texts, uint16_t** ports, int32_t* count, bool withTexts = true)
{
    // The texts go before the array, because freeTexts reads their pointers from it.
    if (withTexts)
        freeTexts(*texts, *count);
    sstMemFree(*texts);
    sstMemFree(*ports);
    *texts = nullptr;
    *ports = nullptr;
    *count = 0;
}

// Writes the count only on success, so a caller's variable keeps its value when the text is no
// integer or is negative.
int readCount(const char* value, int32_t* count)
{
    if (!SipstackcfgUtilsIsInteger(value))
        return -1;
    int n = std::atoi(value);
    if (n < 0)
        return -1;
    *count = n;
    return 0;
}

// Makes room for n addresses besides the main one, so a count of 3 allows 4 in total. The count
// line has to come before the extra address lines, since setLocalAddress stores an extra address
// only in arrays that already exist.
int setExtraCount(const char* value, char*** texts, uint16_t** ports, int32_t* count)
{
    int32_t n = 0;
    if (readCount(value, &n) != 0)
        return -1;
    // The old list goes only after the new count has proved valid. A count of 0 therefore just
    // empties the list, and a failed allocation below also leaves it empty.
    freeAddressList(texts, ports, count);
    if (n == 0)
        return 0;
    char** newTexts = static_cast<char**>(sstMemAlloc(sizeof(char*) * size_t(n)));
    uint16_t* newPorts = static_cast<uint16_t*>(sstMemAlloc(sizeof(uint16_t) * size_t(n)));
    if (newTexts == nullptr || newPorts == nullptr) {
        sstMemFree(newTexts);
        sstMemFree(newPorts);
        return -1;
    }
    // Slots that no address line fills stay null, so freeTexts never meets an unset pointer.
    std::memset(newTexts, 0, sizeof(char*) * size_t(n));
    std::memset(newPorts, 0, sizeof(uint16_t) * size_t(n));
    *texts = newTexts;
    *ports = newPorts;
    *count = n;
    return 0;
}

// The first address of a read goes to the main field and the later ones to the extra arrays, as
// told by *counter. An address beyond the announced count is ignored and still returns 0.
int setLocalAddress(const char* value, int* counter, char* localAddress, uint16_t* localPort,
                    int32_t extraCount, char** extraTexts, uint16_t* extraPorts)
{
    char work[SIPSTACKCFG_LINE_SIZE];
    char host[SIPSTACKCFG_LINE_SIZE];
    char port[SIPSTACKCFG_LINE_SIZE];
    if (!copyValue(value, work))
        return -1;
    // The split is at the last colon. "[a:b]:5070" gives host "[a:b]" and port 5070. "[a:b]" alone
    // gives port "b]", and the bracket shows that the colon belonged to the address, so the whole
    // text becomes the host with port 5060. Text without a colon gets 5060 too; the port array is
    // unset then, which is why the bracket test must come second.
    if (SipstackcfgBreakByChar(work, ':', 0, 0, host, port) != 0 || std::strchr(port, ']') != nullptr) {
        std::strcpy(host, work);
        std::strcpy(port, "5060");
    }
    if (std::strlen(host) > kHostMax || std::strlen(port) > kPortMax)
        return -1;
    if (!SipstackcfgUtilsIsInteger(port))
        return -3000;
    uint16_t portNumber = uint16_t(std::atoi(port));
    if (*counter == 0) {
        SipstackcfgUtilStrCpySafe(host, int(kLocalAddressMax), localAddress);
        *localPort = portNumber;
        ++*counter;
    } else if (*counter <= extraCount && extraTexts != nullptr && extraPorts != nullptr) {
        // Counter 1 means that the main address is taken, so the next one goes to slot 0; the last
        // slot is used at counter == extraCount.
        int slot = *counter - 1;
        size_t length = std::strlen(host);
        char* text = static_cast<char*>(sstMemAlloc(length + 1));
        if (text == nullptr)
            return -1;
        std::memcpy(text, host, length + 1);
        // A slot can already hold a text when the counters were reset but the list was kept. It is
        // released only once the new copy exists.
        sstMemFree(extraTexts[slot]);
        extraTexts[slot] = text;
        extraPorts[slot] = portNumber;
        ++*counter;
    }
    return 0;
}

} // namespace

// Fills one table slot. The target is untyped, so the caller must pair it with a setter that
// writes the type found there.
void sipstackcfgSetDescriptor(SipstackcfgCfgDescriptor& descriptor, const char* name, void* target, int32_t param,
                              SipstackcfgSetter setter)
{
    SipstackcfgUtilStrCpySafe(name, int(kNameMax), descriptor.name);
    descriptor.target = target;
    descriptor.param = param;
    descriptor.setter = setter;
}

// ---- Splitting ----------------------------------------------------------

SIPSTACKCFG_API int SipstackcfgBreakByChar(const char* text, char separator, int which, int dropBlanks,
                                           char* head, char* tail)
{
    if (text == nullptr)
        return -1;
    // 1 splits at the first separator, any other value at the last one.
    const char* at = which == 1 ? std::strchr(text, separator) : std::strrchr(text, separator);
    // strchr and strrchr find the terminator when asked for '\0', and the copy of the tail would
    // then start beyond the text.
    if (at == nullptr || separator == '\0')
        return -1;
    // head and tail are written without a size, so each must have room for the whole text and its
    // terminator.
    char* h = head;
    for (const char* p = text; p < at; ++p) {
        if (!(dropBlanks && sipstackcfgIsBlank(*p)))
            *h++ = *p;
    }
    *h = '\0';
    char* t = tail;
    const char* p = at + 1;
    // The tail ends at the first line end, so "maxCallLegs=10\r\n" from a file gives the value
    // "10".
    while (*p != '\0' && *p != '\r' && *p != '\n') {
        // With dropBlanks set, "a b" c becomes "a b"c: the blank inside the quotes stays and the
        // one after them goes.
        if (dropBlanks && *p == '"') {
            // A quoted run is kept whole, blanks and quotes included.
            *t++ = *p++;
            while (*p != '\0' && *p != '"' && *p != '\r' && *p != '\n')
                *t++ = *p++;
            if (*p == '\0')
                break;
            // An unclosed quote ends with the line, and that one line-end character is kept in the
            // tail.
            if (*p == '\r' || *p == '\n') {
                *t++ = *p;
                break;
            }
            *t++ = *p++;
            continue;
        }
        if (!(dropBlanks && sipstackcfgIsBlank(*p)))
            *t++ = *p;
        ++p;
    }
    *t = '\0';
    return 0;
}

SIPSTACKCFG_API int SipstackcfgProcessValue(const char* line, int dropBlanks, char* name, char* value)
{
    // Splits at the first '=', so a value may contain more of them: "a=b=c" gives name "a" and
    // value "b=c".
    return SipstackcfgBreakByChar(line, '=', 1, dropBlanks, name, value);
}

// ---- Readers --------------------------------------------------------------

SIPSTACKCFG_API int SipstackcfgSetConfigParam(const char* name, const char* value, int slots,
                                              SipstackcfgCfgDescriptor* table)
{
    if (name == nullptr || value == nullptr || table == nullptr)
        return -1;
    if (std::strlen(name) > kNameMax)
        return -1;
    // The first slot with a matching name wins. Slots without a setter or a name are passed over,
    // so a table may have unused, zeroed entries. A name found nowhere returns 0, so unknown keys
    // are ignored without a message, while a name over kNameMax counts as a failure.
    for (int i = 0; i < slots; ++i) {
        SipstackcfgCfgDescriptor& d = table[i];
        if (d.setter != nullptr && d.name[0] != '\0' && SipstackcfgStricmp(d.name, name) == 0)
            return d.setter(value, d.param, d.target);
    }
    return 0;
}

SIPSTACKCFG_API int SipstackcfgInitInitCfgFromFile(const char* fileName, int slots, int dropBlanks,
                                                   SipstackcfgCfgDescriptor* table)
{
    std::FILE* file = fileName != nullptr ? std::fopen(fileName, "r") : nullptr;
    // A file that cannot be opened is not an error to the caller: the record keeps the values it
    // had, and the result is 0.
    if (file == nullptr) {
        std::printf("opening config file (%s) failure - ignoring\n", fileName != nullptr ? fileName : "");
        return 0;
    }
    char piece[SIPSTACKCFG_LINE_SIZE];
    while (std::fgets(piece, sizeof piece, file) != nullptr) {
        size_t length = std::strlen(piece);
        // A full array means that the line may go on. A line that exactly fills it, newline
        // included, is refused as well; the skipping loop then stops at once, because the newline
        // has already been read.
        if (length == SIPSTACKCFG_LINE_SIZE - 1) {
            std::printf("config file (%s) - line is too long - ignoring\n", fileName);
            // The rest of the over-long line belongs to it and is skipped too.
            while ((length == 0 || piece[length - 1] != '\n') && std::fgets(piece, sizeof piece, file) != nullptr)
                length = std::strlen(piece);
            continue;
        }
        handleLine(piece, slots, dropBlanks, table);
    }
    std::fclose(file);
    return 0;
}

// Unlike the file reader, this one stops at an over-long line with -2. The lines before it have
// already been applied.
SIPSTACKCFG_API int SipstackcfgInitInitCfgFromBuffer(const char* buffer, int slots, int dropBlanks,
                                                     SipstackcfgCfgDescriptor* table)
{
    if (buffer == nullptr)
        return 0;
    const char* line = buffer;
    while (*line != '\0') {
        const char* end = std::strchr(line, '\n');
        size_t length = end != nullptr ? size_t(end - line) : std::strlen(line);
        if (length >= SIPSTACKCFG_LINE_SIZE)
            return -2;
        // Each line is copied so that it can be terminated without changing the caller's buffer.
        char work[SIPSTACKCFG_LINE_SIZE];
        std::memcpy(work, line, length);
        work[length] = '\0';
        handleLine(work, slots, dropBlanks, table);
        // The last line needs no newline at its end.
        if (end == nullptr)
            break;
        line = end + 1;
    }
    return 0;
}

SIPSTACKCFG_API int SipstackcfgInitResetStaticCount(void)
{
    g_udpAddressCount = 0;
    g_tcpAddressCount = 0;
    g_dnsServerCount = 0;
    return 0;
}

// Builds the table that ties each key to its field in cfg, then runs the text through it. The
// buffer is used when it is given, and fileName only when it is null. The address counters are not
// cleared here, so a repeated read needs SipstackcfgInitResetStaticCount or
// SipstackcfgFreeStackConfig first.
SIPSTACKCFG_API int SipstackcfgInitStackConfigFromFile(SstStackCfg* cfg, const char* fileName, const char* buffer)
{
    if (cfg == nullptr)
        return -4;
    SipstackcfgCfgDescriptor* table = g_stackTable;
    std::memset(g_stackTable, 0, sizeof g_stackTable);
    // Must come before any line is read, so that values from the text are written over what this
    // call sets.
    sstStackInitCfg(sizeof(SstStackCfg), cfg);
    int slot = 0;
// The key serves as text and as member: maxCallLegs registers the name "maxCallLegs" with
// &cfg->maxCallLegs. slot++ gives each key its own entry, so the table needs at least as many
// slots as there are keys.
#define SST_KEY(key, setter, param) sipstackcfgSetDescriptor(table[slot++], #key, &cfg->key, param, setter);
#define SST_INT32(key) SST_KEY(key, SipstackcfgUtilsSscanfInteger32, 0)
#define SST_INT16(key) SST_KEY(key, SipstackcfgUtilsSscanfInteger16, 0)
#define SST_BOOL(key) SST_KEY(key, SipstackcfgUtilsSscanBool, 0)
#define SST_FILTER(key) SST_KEY(key, SipstackcfgUtilsSscanfLogFilter, 0)
#define SST_TEXT(key) SST_KEY(key, SipstackcfgUtilsStringAllocAndCopy, 0)
    SIPSTACKCFG_INT32_KEYS(SST_INT32)
    SIPSTACKCFG_INT16_KEYS(SST_INT16)
    SIPSTACKCFG_BOOL_KEYS(SST_BOOL)
    SIPSTACKCFG_LOGFILTER_KEYS(SST_FILTER)
    SIPSTACKCFG_TEXT_KEYS(SST_TEXT)
    SST_KEY(outboundProxyIpAddress, SipstackcfgUtilsStringCopy, int32_t(sizeof cfg->outboundProxyIpAddress))
    SST_KEY(ePersistencyLevel, SipstackcfgInitSetPersistencyLevelValueToParam, 0)
    SST_KEY(eOutboundProxyTransport, SipstackcfgInitSetTransportValueToParam, 0)
    SST_KEY(eOutboundProxyCompression, SipstackcfgInitSetCompressionValueToParam, 0)
#undef SST_KEY
#define SST_RECORD(key, setter) sipstackcfgSetDescriptor(table[slot++], #key, cfg, 0, setter);
    SST_RECORD(numOfExtraUdpAddresses, SipstackcfgInitSetUdpNumOfAddressesValueToParam)
    SST_RECORD(numOfExtraTcpAddresses, SipstackcfgInitSetTcpNumOfAddressesValueToParam)
    SST_RECORD(localUdpAddress, SipstackcfgInitSetLocalUdpAddressValueToParam)
    SST_RECORD(localTcpAddress, SipstackcfgInitSetLocalTcpAddressValueToParam)
    SST_RECORD(numOfDnsServers, SipstackcfgInitSetNumOfDnsServersValueToParam)
    SST_RECORD(dnsServer, SipstackcfgInitSetDnsServerValueToParam)
    SST_RECORD(dnsDomains, SipstackcfgInitSetDnsDomainsValueToParam)
    SST_RECORD(localTlsAddress, SipstackcfgInitSetLocalTlsAddressValueToParam)
    SST_RECORD(localSctpAddress, SipstackcfgInitSetLocalSctpAddressValueToParam)
#undef SST_RECORD
#undef SST_INT32
#undef SST_INT16
#undef SST_BOOL
#undef SST_FILTER
#undef SST_TEXT
    if (buffer != nullptr)
        return SipstackcfgInitInitCfgFromBuffer(buffer, SIPSTACKCFG_STACK_SLOTS, 1, table);
    // Both readers run with dropBlanks set to 1, so blanks outside quotes vanish from names and
    // values.
    return SipstackcfgInitInitCfgFromFile(fileName, SIPSTACKCFG_STACK_SLOTS, 1, table);
}

SIPSTACKCFG_API void SipstackcfgFreeStackConfig(SstStackCfg* cfg)
{
    // Done even for a null cfg, so the next read starts with the main address again.
    SipstackcfgInitResetStaticCount();
    if (cfg == nullptr)
        return;
    sstMemFree(cfg->supportedExtensionList);
    cfg->supportedExtensionList = nullptr;
    sstMemFree(cfg->outboundProxyHostName);
    cfg->outboundProxyHostName = nullptr;
    sstMemFree(cfg->dialPlanSuffix);
    cfg->dialPlanSuffix = nullptr;
    freeAddressList(&cfg->localUdpAddresses, &cfg->localUdpPorts, &cfg->numOfExtraUdpAddresses);
    freeAddressList(&cfg->localTcpAddresses, &cfg->localTcpPorts, &cfg->numOfExtraTcpAddresses);
    // The TLS and SCTP lists are the record's own arrays; no setter fills their texts.
    freeAddressList(&cfg->localTlsAddresses, &cfg->localTlsPorts, &cfg->numOfTlsAddresses, false);
    freeAddressList(&cfg->localSctpAddresses, &cfg->localSctpPorts, &cfg->numOfSctpAddresses, false);
    // The servers are stored by value in one block, so a single release is enough, whereas each
    // domain has its own text.
    sstMemFree(cfg->pDnsServers);
    cfg->pDnsServers = nullptr;
    cfg->numOfDnsServers = 0;
    freeTexts(cfg->pDnsDomains, cfg->numOfDnsDomains);
    sstMemFree(cfg->pDnsDomains);
    cfg->pDnsDomains = nullptr;
    cfg->numOfDnsDomains = 0;
}

// ---- Setters --------------------------------------------------------------

SIPSTACKCFG_API int SipstackcfgUtilsSscanfInteger32(const char* value, int32_t, void* target)
{
    if (!SipstackcfgUtilsIsInteger(value))
        return -1;
    *static_cast<int32_t*>(target) = int32_t(std::atoi(value));
    return 0;
}

SIPSTACKCFG_API int SipstackcfgUtilsSscanfUnsignedInteger32(const char* value, int32_t, void* target)
{
    // An unsigned conversion, because values above 2147483647 do not fit the result of atoi. If
    // the text passes the check but sscanf finds no number, 0 is stored and the call succeeds.
    if (!SipstackcfgUtilsIsInteger(value))
        return -1;
    unsigned int number = 0;
    if (std::sscanf(value, "%u", &number) != 1)
        number = 0;
    *static_cast<uint32_t*>(target) = number;
    return 0;
}

// Keeps the low 16 bits: port 40000 is stored as -25536, which is the same bit pattern.
SIPSTACKCFG_API int SipstackcfgUtilsSscanfInteger16(const char* value, int32_t, void* target)
{
    if (!SipstackcfgUtilsIsInteger(value))
        return -1;
    *static_cast<int16_t*>(target) = int16_t(std::atoi(value));
    return 0;
}

SIPSTACKCFG_API int SipstackcfgUtilsSscanfInteger64(const char* value, int32_t, void* target)
{
    if (!SipstackcfgUtilsIsInteger(value))
        return -1;
    // The number is read as 32 bits and sign-extended.
    *static_cast<int64_t*>(target) = int64_t(int32_t(std::atol(value)));
    return 0;
}

// Writes four bytes, so the target must be an int32_t. It never fails, so a text that is no
// boolean is not reported as discarded.
SIPSTACKCFG_API int SipstackcfgUtilsSscanBool(const char* value, int32_t, void* target)
{
    *static_cast<int32_t*>(target) = SipstackcfgString2Bool(value);
    return 0;
}

SIPSTACKCFG_API int SipstackcfgUtilsSscanfLogFilter(const char* value, int32_t, void* target)
{
    *static_cast<int32_t*>(target) = SipstackcfgLogFiltersStringToInt(value);
    return 0;
}

SIPSTACKCFG_API int SipstackcfgUtilsStringAllocAndCopy(const char* value, int32_t, void* target)
{
    char** text = static_cast<char**>(target);
    // The field must already hold null or a text from sstMemAlloc, because the old value is
    // released here. value must not point into that old text. If the allocation fails, the field
    // stays null.
    sstMemFree(*text);
    *text = nullptr;
    size_t length = std::strlen(value);
    char* copy = static_cast<char*>(sstMemAlloc(length + 1));
    if (copy == nullptr)
        return -1;
    std::memcpy(copy, value, length + 1);
    *text = copy;
    return 0;
}

SIPSTACKCFG_API int SipstackcfgUtilsStringCopy(const char* value, int32_t param, void* target)
{
    size_t length = std::strlen(value);
    // param is the size of the target array, terminator included: an array of 48 takes at most 47
    // characters. Longer text is refused and the target keeps its content.
    if (param <= 0 || length >= size_t(param))
        return -1;
    std::memcpy(target, value, length + 1);
    return 0;
}

// This and the other table lookups below store whatever SipstackcfgString2Enum returns and report
// success, so an unknown word does not lead to the discard message.
SIPSTACKCFG_API int SipstackcfgInitSetTransportValueToParam(const char* value, int32_t, void* target)
{
    *static_cast<int32_t*>(target) = SipstackcfgString2Enum(value, kSipstackcfgTransportTypeTable);
    return 0;
}

SIPSTACKCFG_API int SipstackcfgInitSetPersistencyLevelValueToParam(const char* value, int32_t, void* target)
{
    *static_cast<int32_t*>(target) = SipstackcfgString2Enum(value, kSipstackcfgPersistencyTable);
    return 0;
}

SIPSTACKCFG_API int SipstackcfgInitSetCompressionValueToParam(const char* value, int32_t, void* target)
{
    *static_cast<int32_t*>(target) = SipstackcfgString2Enum(value, kSipstackcfgCompressionTable);
    return 0;
}

SIPSTACKCFG_API int SipstackcfgInitSetQopValueToParam(const char* value, int32_t, void* target)
{
    *static_cast<int32_t*>(target) = SipstackcfgString2Enum(value, kSipstackcfgAuthQopTable);
    return 0;
}

// The target here is the whole record, not one field, because the count, the texts and the ports
// must change together.
SIPSTACKCFG_API int SipstackcfgInitSetUdpNumOfAddressesValueToParam(const char* value, int32_t, void* target)
{
    SstStackCfg* cfg = static_cast<SstStackCfg*>(target);
    return setExtraCount(value, &cfg->localUdpAddresses, &cfg->localUdpPorts, &cfg->numOfExtraUdpAddresses);
}

SIPSTACKCFG_API int SipstackcfgInitSetTcpNumOfAddressesValueToParam(const char* value, int32_t, void* target)
{
    SstStackCfg* cfg = static_cast<SstStackCfg*>(target);
    return setExtraCount(value, &cfg->localTcpAddresses, &cfg->localTcpPorts, &cfg->numOfExtraTcpAddresses);
}

SIPSTACKCFG_API int SipstackcfgInitSetLocalUdpAddressValueToParam(const char* value, int32_t, void* target)
{
    SstStackCfg* cfg = static_cast<SstStackCfg*>(target);
    return setLocalAddress(value, &g_udpAddressCount, cfg->localUdpAddress, &cfg->localUdpPort,
                           cfg->numOfExtraUdpAddresses, cfg->localUdpAddresses, cfg->localUdpPorts);
}

SIPSTACKCFG_API int SipstackcfgInitSetLocalTcpAddressValueToParam(const char* value, int32_t, void* target)
{
    SstStackCfg* cfg = static_cast<SstStackCfg*>(target);
    return setLocalAddress(value, &g_tcpAddressCount, cfg->localTcpAddress, &cfg->localTcpPort,
                           cfg->numOfExtraTcpAddresses, cfg->localTcpAddresses, cfg->localTcpPorts);
}

// Must come before the dnsServer lines, which store only into the array made here. A new count
// throws away the servers already stored.
SIPSTACKCFG_API int SipstackcfgInitSetNumOfDnsServersValueToParam(const char* value, int32_t, void* target)
{
    SstStackCfg* cfg = static_cast<SstStackCfg*>(target);
    int32_t n = 0;
    if (readCount(value, &n) != 0)
        return -1;
    sstMemFree(cfg->pDnsServers);
    cfg->pDnsServers = nullptr;
    cfg->numOfDnsServers = 0;
    if (n == 0)
        return 0;
    SstTransportAddr* servers = static_cast<SstTransportAddr*>(sstMemAlloc(sizeof(SstTransportAddr) * size_t(n)));
    if (servers == nullptr)
        return -1;
    std::memset(servers, 0, sizeof(SstTransportAddr) * size_t(n));
    cfg->pDnsServers = servers;
    cfg->numOfDnsServers = n;
    return 0;
}

SIPSTACKCFG_API int SipstackcfgInitSetDnsServerValueToParam(const char* value, int32_t, void* target)
{
    SstStackCfg* cfg = static_cast<SstStackCfg*>(target);
    // Without an announced count there is nowhere to store a server, so the value is ignored
    // without an error.
    if (cfg->numOfDnsServers <= 0 || cfg->pDnsServers == nullptr)
        return 0;
    char work[SIPSTACKCFG_LINE_SIZE];
    if (!copyValue(value, work))
        return -1;
    char* element = work;
    // Servers are appended across lines through g_dnsServerCount. With a count of 2,
    // "a:53,b:53,c:53" stores the first two and ignores the third.
    while (element != nullptr && g_dnsServerCount < cfg->numOfDnsServers) {
        char* next = std::strchr(element, ',');
        if (next != nullptr)
            *next++ = '\0';
        char host[SIPSTACKCFG_LINE_SIZE];
        char port[SIPSTACKCFG_LINE_SIZE];
        // Unlike a local address, a server needs an explicit port. Elements stored before a
        // refused one stay in place.
        if (SipstackcfgBreakByChar(element, ':', 0, 0, host, port) != 0)
            return -3000;
        size_t hostLength = std::strlen(host);
        if (hostLength > kHostMax || std::strlen(port) > kPortMax)
            return -1;
        if (!SipstackcfgUtilsIsInteger(port))
            return -3000;
        const char* address = host;
        int32_t type = 0;
        // For "[a:b]:53" the host is "[a:b]"; its closing bracket is cut off and the address
        // starts after the opening one, giving "a:b" with type 1.
        if (host[0] == '[') {
            // The address inside the brackets: without the first and last character.
            host[hostLength > 1 ? hostLength - 1 : 1] = '\0';
            address = host + 1;
            type = 1;
        }
        SipstackcfgUtilInitStructTransportAddr(-1, type, address, uint16_t(std::atoi(port)),
                                               &cfg->pDnsServers[g_dnsServerCount]);
        ++g_dnsServerCount;
        element = next;
    }
    return 0;
}

// Replaces the whole list with the items between semicolons. Empty items count, so "a;;b" gives
// three domains and an empty value gives one.
SIPSTACKCFG_API int SipstackcfgInitSetDnsDomainsValueToParam(const char* value, int32_t, void* target)
{
    SstStackCfg* cfg = static_cast<SstStackCfg*>(target);
    // Check every item first: a refused value changes nothing.
    int items = 1;
    size_t itemLength = 0;
    for (const char* p = value; *p != '\0'; ++p) {
        if (*p == ';') {
            ++items;
            itemLength = 0;
        } else if (++itemLength > kDomainMax) {
            return -1;
        }
        if (items > kDomainsMax)
            return -1;
    }
    char** domains = static_cast<char**>(sstMemAlloc(sizeof(char*) * size_t(items)));
    if (domains == nullptr)
        return -1;
    const char* item = value;
    for (int i = 0; i < items; ++i) {
        const char* end = std::strchr(item, ';');
        size_t length = end != nullptr ? size_t(end - item) : std::strlen(item);
        domains[i] = static_cast<char*>(sstMemAlloc(kDomainSize));
        if (domains[i] == nullptr) {
            // Only the i texts allocated so far exist; the later entries of the array are still
            // unset.
            freeTexts(domains, i);
            sstMemFree(domains);
            return -1;
        }
        std::memcpy(domains[i], item, length);
        domains[i][length] = '\0';
        item = end != nullptr ? end + 1 : item + length;
    }
    // The old list is released only after the new one is complete, so a failed allocation leaves
    // the record as it was.
    freeTexts(cfg->pDnsDomains, cfg->numOfDnsDomains);
    sstMemFree(cfg->pDnsDomains);
    cfg->pDnsDomains = domains;
    cfg->numOfDnsDomains = items;
    return 0;
}

// Has the common setter signature so that it can stand in the table; it stores nothing, and the 0
// keeps handleLine from reporting the line.
SIPSTACKCFG_API int SipstackcfgInitSetLocalTlsAddressValueToParam(const char*, int32_t, void*)
{
    return 0;
}

SIPSTACKCFG_API int SipstackcfgInitSetLocalSctpAddressValueToParam(const char*, int32_t, void*)
{
    return 0;
}

SIPSTACKCFG_API int SipstackcfgInitSetTlsNumOfAddressesValueToParam(const char*, int32_t, void*)
{
    return 0;
}

SIPSTACKCFG_API int SipstackcfgInitSetSctpNumOfAddressesValueToParam(const char*, int32_t, void*)
{
    return 0;
}

SIPSTACKCFG_API int SipstackcfgInitSetSpiRangeToParam(const char*, int32_t, void*)
{
    return 0;
}
