/* sipstackcfg: configuration readers, enumeration texts, resource watchdog,
 * AKA vectors, MD5, address utilities and a regular-expression manager for a
 * SIP application. Plain C; functions return 0 or a negative status of the
 * toolkit's numbering (-1 unknown, -2 out of resources, -3 bad parameter,
 * -7 not supported, -14 insufficient buffer, -3000 illegal syntax).
 *
 * Threads: the text tables, MD5 and address functions may be called from any
 * thread. The configuration readers (module-wide descriptor table and address
 * counters) and the AKA functions (module-wide OP) are single-threaded: call
 * them from one thread at a time. A watchdog record or a regular-expression
 * manager belongs to one thread at a time.
 *
 * Memory: texts and arrays the readers allocate into a configuration record
 * are released by SipstackcfgFreeStackConfig. */
#ifndef SIPSTACKCFG_SIPSTACKCFG_H
#define SIPSTACKCFG_SIPSTACKCFG_H

#include <stdint.h>

#include "sipstackcfg/sstToolkit.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Enumeration texts ---------------------------------------------- */

/* One table entry; a table ends with an entry whose text is null and whose
 * value is returned for an unknown text. */
typedef struct SipstackcfgStrEnum {
    const char* strEnum;
    int32_t nEnum;
} SipstackcfgStrEnum;

/* Text of the first entry holding the value, "-?-" when none does. */
const char* SipstackcfgEnum2String(int32_t value, const SipstackcfgStrEnum* table);
/* Value of the first entry whose text equals the text (ASCII case ignored),
 * the table's end value when none does. */
int32_t SipstackcfgString2Enum(const char* text, const SipstackcfgStrEnum* table);

/* Longer text compares greater; equal lengths compare letter case ignored. */
int SipstackcfgStricmp(const char* a, const char* b);
/* strncmp of the upper-cased texts over at most n (taken as 16 bits) characters. */
int SipstackcfgStrnicmp(const char* a, const char* b, unsigned int n);
/* 0 for "0", "", "false", "rvfalse" and "no" (case counts), else 1. */
int SipstackcfgString2Bool(const char* text);
/* OR of the log filter names (DEBUG INFO WARNING ERROR EXCEPTION LOCKDBG ENTER
 * LEAVE, any case) separated by blanks or commas; unknown words add 0. */
int32_t SipstackcfgLogFiltersStringToInt(const char* text);
const char* SipstackcfgEnum2StringLogFilter(int32_t value);
/* Builds "[I nnn ][T id ]MM/DD/YY HH:MM:SS text\n" in buffer. *length holds
 * the buffer's capacity on entry and the line's length (line feed included,
 * terminator excluded) on return. The text is cut so that the line feed and
 * a terminator always fit; a buffer too small for the prefix gets an empty
 * text and *length 0. */
void SipstackcfgLogBuildMessage(const char* text, int32_t index, int threadFlag,
                                int16_t* length, char* buffer);
/* Names of the offer-answer modification bits of mask; buffer needs 76 bytes. */
char* ConvertBitmask2StrModifications(int32_t mask, char* buffer);

const char* SipstackcfgEnum2StringProduct(int32_t value);
int32_t SipstackcfgString2EnumProduct(const char* text);
const char* SipstackcfgStatus2String(int32_t value);
int32_t SipstackcfgString2Status(const char* text);
const char* SipstackcfgOaEnum2StringSessionState(int32_t value);
const char* SipstackcfgOaEnum2StringStreamState(int32_t value);
const char* SipstackcfgOaEnum2StringMediaType(int32_t value);
int32_t SipstackcfgOaString2EnumMediaType(const char* text);
const char* SipstackcfgOaEnum2StringMediaProtocol(int32_t value);
int32_t SipstackcfgOaString2EnumProtocol(const char* text);
const char* SipstackcfgOaEnum2StringNetworkType(int32_t value);
int32_t SipstackcfgOaString2EnumNetworkType(const char* text);
const char* SipstackcfgOaEnum2StringSdpAddressType(int32_t value);
int32_t SipstackcfgOaString2EnumAddressType(const char* text);
const char* SipstackcfgOaEnum2StringConnectionMode(int32_t value);
int32_t SipstackcfgOaString2EnumConnectionMode(const char* text);
const char* SipstackcfgOaEnum2StringCodec(int32_t value);
int32_t SipstackcfgOaString2EnumCodec(const char* text);
const char* SipstackcfgSipStackModule2String(int32_t value);
int32_t SipstackcfgString2SipStackModule(const char* text);
const char* SipstackcfgStackCallState2String(int32_t value);
int32_t SipstackcfgString2CallState(const char* text);
const char* SipstackcfgStackCallReason2String(int32_t value);
const char* SipstackcfgStackRegClientState2String(int32_t value);
int32_t SipstackcfgStackRegClientString2State(const char* text);
const char* SipstackcfgStackPubClientState2String(int32_t value);
int32_t SipstackcfgStackPubClientString2State(const char* text);
const char* SipstackcfgStackTransactionState2String(int32_t value);
int32_t SipstackcfgStackTransactionString2State(const char* text);
const char* SipstackcfgStackTrxState2String(int32_t value);
int32_t SipstackcfgStackTrxString2State(const char* text);
const char* SipstackcfgStackConnState2String(int32_t value);
int32_t SipstackcfgStackConnString2State(const char* text);
const char* SipstackcfgStackConnStateReason2String(int32_t value);
const char* SipstackcfgStackConnTlsState2String(int32_t value);
int32_t SipstackcfgStackConnString2TlsState(const char* text);
const char* SipstackcfgStackConnStatus2String(int32_t value);
int32_t SipstackcfgStackConnString2Status(const char* text);
const char* SipstackcfgStackConnType2String(int32_t value);
const char* SipstackcfgBadSynAction2String(int32_t value);
int32_t SipstackcfgBadSynString2Action(const char* text);
const char* SipstackcfgMediaType2String(int32_t value);
int32_t SipstackcfgString2MediaType(const char* text);
const char* SipstackcfgMediaSubType2String(int32_t value);
int32_t SipstackcfgString2MediaSubType(const char* text);
const char* SipstackcfgSdpNetType2String(int32_t value);
int32_t SipstackcfgString2SdpNetType(const char* text);
const char* SipstackcfgSdpAddrType2String(int32_t value);
int32_t SipstackcfgString2SdpAddrType(const char* text);
const char* SipstackcfgSdpEncrMethod2String(int32_t value);
const char* SipstackcfgSdpTimeUnit2String(int32_t value);
const char* SipstackcfgSdpConnectionMode2String(int32_t value);
int32_t SipstackcfgString2SdpConnectionMode(const char* text);
const char* SipstackcfgSdpMediaType2String(int32_t value);
int32_t SipstackcfgString2SdpMediaType(const char* text);
const char* SipstackcfgSdpProtocol2String(int32_t value);
int32_t SipstackcfgString2SdpProtocol(const char* text);
const char* SipstackcfgModifyState2String(int32_t value);
int32_t SipstackcfgString2ModifyState(const char* text);
const char* SipstackcfgPrackState2String(int32_t value);
int32_t SipstackcfgString2PrackState(const char* text);
const char* SipstackcfgByeState2String(int32_t value);
const char* SipstackcfgReferState2String(int32_t value);
int32_t SipstackcfgString2ReferState(const char* text);
const char* SipstackcfgReferNotifyEvents2String(int32_t value);
int32_t SipstackcfgString2NotifyEvent(const char* text);
const char* SipstackcfgCallLegTranscState2String(int32_t value);
int32_t SipstackcfgString2CallLegTranscState(const char* text);
const char* SipstackcfgTransportAddressType2String(int32_t value);
int32_t SipstackcfgString2TransportAddressType(const char* text);
const char* SipstackcfgTransportType2String(int32_t value);
int32_t SipstackcfgString2TransportType(const char* text);
const char* SipstackcfgTransportPersistencyLevel2String(int32_t value);
int32_t SipstackcfgString2TransportPersistencyLevel(const char* text);
const char* SipstackcfgSessionTimerRefresherPreference2String(int32_t value);
int32_t SipstackcfgString2CallLegSessionTimerRefresher(const char* text);
const char* SipstackcfgSessionTimerNotificationReason2String(int32_t value);
const char* SipstackcfgSessionTimerNegotiationReasonString(int32_t value);
const char* SipstackcfgMethodType2String(int32_t value);
const char* SipstackcfgStackSubsState2String(int32_t value);
int32_t SipstackcfgString2SubsState(const char* text);
const char* SipstackcfgStackSubsNotifyStatus2String(int32_t value);
int32_t SipstackcfgString2NotifyStatus(const char* text);
const char* SipstackcfgSubscriptionSubstate2String(int32_t value);
int32_t SipstackcfgString2SubscriptionSubstate(const char* text);
const char* SipstackcfgHeaderType2String(int32_t value);
int32_t SipstackcfgString2HeaderType(const char* text);
int32_t SipstackcfgString2TlsHandshakeSide(const char* text);
int32_t SipstackcfgString2TlsMethod(const char* text);
const char* SipstackcfgCompressionType2String(int32_t value);
int32_t SipstackcfgString2CompressionType(const char* text);
const char* SipstackcfgCommonStackObjectType2String(int32_t value);
int32_t SipstackcfgCommonString2StackObjectType(const char* text);
const char* SipstackcfgAuthQoP2String(int32_t value);
int32_t SipstackcfgString2AuthQoP(const char* text);
const char* SipstackcfgAuthAction2String(int32_t value);
int32_t SipstackcfgString2AuthAction(const char* text);
const char* SipstackcfgResolverMode2String(int32_t value);
int32_t SipstackcfgString2ResolverMode(const char* text);
int32_t SipstackcfgString2ResolverScheme(const char* text);

/* ---- Configuration readers ------------------------------------------ */

/* A setter stores value into target; param is the capacity of a fixed text
 * field, else 0. 0 on success. */
typedef int (*SipstackcfgSetter)(const char* value, int32_t param, void* target);

#define SIPSTACKCFG_NAME_SIZE 64
#define SIPSTACKCFG_STACK_SLOTS 157
#define SIPSTACKCFG_LINE_SIZE 1024

/* Maps one setting name (at most 63 characters) to its setter and target. A
 * slot without a setter is empty and matches no name. */
typedef struct SipstackcfgCfgDescriptor {
    char name[SIPSTACKCFG_NAME_SIZE];
    void* target;
    int32_t param;
    SipstackcfgSetter setter;
} SipstackcfgCfgDescriptor;

/* Fills cfg with the toolkit's defaults, then reads buffer (when not null) or
 * the file. Returns the reader's result (0, or -2 from the buffer reader). */
int SipstackcfgInitStackConfigFromFile(SstStackCfg* cfg, const char* fileName, const char* buffer);
/* Applies every "name=value" line of the file; problems are printed to
 * standard output and reading goes on. A missing file gives 0. */
int SipstackcfgInitInitCfgFromFile(const char* fileName, int slots, int dropBlanks,
                                   SipstackcfgCfgDescriptor* table);
/* Applies every line of the text; -2 (lines before it applied) at a line of
 * 1024 characters or more, else 0. */
int SipstackcfgInitInitCfgFromBuffer(const char* buffer, int slots, int dropBlanks,
                                     SipstackcfgCfgDescriptor* table);
/* Calls the setter of the first descriptor named name (case ignored); its
 * status, 0 when none matches, -1 for a name over 63 characters. */
int SipstackcfgSetConfigParam(const char* name, const char* value, int slots,
                              SipstackcfgCfgDescriptor* table);
/* Splits a line at its first "="; name and value need strlen(line)+1 bytes. */
int SipstackcfgProcessValue(const char* line, int dropBlanks, char* name, char* value);
/* Splits text at the first (which 1) or last separator into head and tail
 * (each needing strlen(text)+1 bytes); -1 and outputs untouched when the
 * separator is absent. */
int SipstackcfgBreakByChar(const char* text, char separator, int which, int dropBlanks,
                           char* head, char* tail);
int SipstackcfgInitResetStaticCount(void);
/* Releases what the readers allocated into cfg and resets the counters. */
void SipstackcfgFreeStackConfig(SstStackCfg* cfg);

int SipstackcfgUtilsSscanfInteger32(const char* value, int32_t param, void* target);
int SipstackcfgUtilsSscanfUnsignedInteger32(const char* value, int32_t param, void* target);
int SipstackcfgUtilsSscanfInteger16(const char* value, int32_t param, void* target);
int SipstackcfgUtilsSscanfInteger64(const char* value, int32_t param, void* target);
int SipstackcfgUtilsSscanBool(const char* value, int32_t param, void* target);
int SipstackcfgUtilsSscanfLogFilter(const char* value, int32_t param, void* target);
int SipstackcfgUtilsStringAllocAndCopy(const char* value, int32_t param, void* target);
int SipstackcfgUtilsStringCopy(const char* value, int32_t param, void* target);
int SipstackcfgInitSetTransportValueToParam(const char* value, int32_t param, void* target);
int SipstackcfgInitSetPersistencyLevelValueToParam(const char* value, int32_t param, void* target);
int SipstackcfgInitSetCompressionValueToParam(const char* value, int32_t param, void* target);
int SipstackcfgInitSetQopValueToParam(const char* value, int32_t param, void* target);
/* Whole-record setters: target is the SstStackCfg. */
int SipstackcfgInitSetUdpNumOfAddressesValueToParam(const char* value, int32_t param, void* target);
int SipstackcfgInitSetTcpNumOfAddressesValueToParam(const char* value, int32_t param, void* target);
int SipstackcfgInitSetLocalUdpAddressValueToParam(const char* value, int32_t param, void* target);
int SipstackcfgInitSetLocalTcpAddressValueToParam(const char* value, int32_t param, void* target);
int SipstackcfgInitSetNumOfDnsServersValueToParam(const char* value, int32_t param, void* target);
int SipstackcfgInitSetDnsServerValueToParam(const char* value, int32_t param, void* target);
int SipstackcfgInitSetDnsDomainsValueToParam(const char* value, int32_t param, void* target);
/* Accepted without effect. */
int SipstackcfgInitSetLocalTlsAddressValueToParam(const char* value, int32_t param, void* target);
int SipstackcfgInitSetLocalSctpAddressValueToParam(const char* value, int32_t param, void* target);
int SipstackcfgInitSetTlsNumOfAddressesValueToParam(const char* value, int32_t param, void* target);
int SipstackcfgInitSetSctpNumOfAddressesValueToParam(const char* value, int32_t param, void* target);
int SipstackcfgInitSetSpiRangeToParam(const char* value, int32_t param, void* target);

/* ---- Offer-answer configuration, managers, watchdogs ----------------- */

int SipstackcfgOfferAnswerInitCfgFromFile(const char* fileName, SstOaCfg* cfg);

typedef struct SipstackcfgManagers {
    SstStack* hStack; /* set by the caller */
    void* hRegClientMgr;
    void* hPubClientMgr;
    void* hCallLegMgr;
    void* hSubsMgr;
    void* hTransactionMgr;
    void* hResolverMgr;
    void* hTransportMgr;
    void* hMsgMgr;
    void* hTransmitterMgr;
    void* hAuthenticator;
    void* hLog;
} SipstackcfgManagers;

int SipstackcfgInitStackGetManagers(SstStack* stack, SipstackcfgManagers* managers);

#define SIPSTACKCFG_WATCH_LABEL_SIZE 24
#define SIPSTACKCFG_STACK_WATCH_ENTRIES 28
#define SIPSTACKCFG_OA_WATCH_ENTRIES 4

/* One watched counter: its value in the initial, watch-point and current
 * snapshot of the record that holds the entry. */
typedef struct SipstackcfgWatchEntry {
    char module[SIPSTACKCFG_WATCH_LABEL_SIZE];
    char resource[SIPSTACKCFG_WATCH_LABEL_SIZE];
    const SstResource* initial;
    const SstResource* watchPoint;
    const SstResource* current;
} SipstackcfgWatchEntry;

/* The entries point into the record: do not move or copy it after Init. */
typedef struct SipstackcfgStackWatchDog {
    SstStackResources initial;
    SstStackResources current;
    SstStackResources watchPoint;
    SipstackcfgWatchEntry entries[SIPSTACKCFG_STACK_WATCH_ENTRIES];
    SstStack* hStack;
} SipstackcfgStackWatchDog;

typedef struct SipstackcfgOaWatchDog {
    SstOaResources initial;
    SstOaResources current;
    SstOaResources watchPoint;
    SipstackcfgWatchEntry entries[SIPSTACKCFG_OA_WATCH_ENTRIES];
    SstOaMgr* hOaMgr;
} SipstackcfgOaWatchDog;

int SipstackcfgWatchDogInit(SstStack* stack, SipstackcfgStackWatchDog* watchDog);
int SipstackcfgWatchDogGetStackResources(SstStack* stack, SstStackResources* snapshot);
int SipstackcfgWatchDogSetWatchPoint(SipstackcfgStackWatchDog* watchDog);
/* mode 0: against Init, 1: against the watch point, else -3. Appends a line
 * per grown counter to text (room for 28 lines of 63 characters). */
int SipstackcfgWatchDogCheck(SipstackcfgStackWatchDog* watchDog, int mode, int* grown, char* text);
int SipstackcfgOfferAnswerWatchDogInit(SstOaMgr* oaMgr, SipstackcfgOaWatchDog* watchDog);
int SipstackcfgWatchDogGetOfferAnswerResources(SstOaMgr* oaMgr, SstOaResources* snapshot);
int SipstackcfgOfferAnswerWatchDogSetWatchPoint(SipstackcfgOaWatchDog* watchDog);
int SipstackcfgOfferAnswerWatchDogCheck(SipstackcfgOaWatchDog* watchDog, int mode, int* grown, char* text);

/* ---- AKA (Milenage) --------------------------------------------------- */

/* Authentication vector record (80 bytes): IK 0-15, CK 16-31, AUTN 32-47,
 * RAND 48-63, RES/XRES 64-71, 72-79 zero. The OP starts as the 32 hex digits
 * of the environment variable SIPSTACKCFG_AKA_OP, read once; without it and
 * before AkaUseConfiguredOP the functions below clear their outputs. */
#define SIPSTACKCFG_AKA_AV_SIZE 80

void AkaUseConfiguredOP(const uint8_t op[16]);
void AkaCreateAV(const uint8_t k[16], const uint8_t sqn[6], const uint8_t amf[2], uint8_t* av);
void AkaCreateAVAndRand(const uint8_t k[16], const uint8_t sqn[6], const uint8_t amf[2], uint8_t* av);
/* 1 (and *macMatches 1) when the AUTN's MAC-A is right, else 0. */
int AkaCreateClientRES(const uint8_t rand[16], const uint8_t k[16], const uint8_t autn[16],
                       uint8_t* av, int* macMatches);
void AkaCreateAutsParameter(const uint8_t rand[16], const uint8_t k[16], const uint8_t autn[16],
                            const uint8_t sqnMs[6], uint8_t auts[14]);
/* 1 and the client's SQN when the AUTS's MAC-S is right, else 0 and an
 * all-zero SQN. */
int AkaGetNewSqnFromAutsParameter(const uint8_t rand[16], const uint8_t k[16], const uint8_t auts[14],
                                  uint8_t sqn[6]);
void SipstackcfgAuthGenerateSQNValue(uint8_t sqn[6]);

/* ---- MD5 and address utilities --------------------------------------- */

typedef struct SipstackcfgMD5Ctx {
    uint32_t state[4];
    uint32_t count[2]; /* bits, low word first */
    uint8_t buffer[64];
} SipstackcfgMD5Ctx;

void SipstackcfgMD5Init(SipstackcfgMD5Ctx* ctx);
void SipstackcfgMD5Update(SipstackcfgMD5Ctx* ctx, const uint8_t* input, uint32_t length);
void SipstackcfgMD5Final(uint8_t digest[16], SipstackcfgMD5Ctx* ctx);
/* 32 lower-case hex digits and a terminator (33 bytes). */
void SipstackcfgMD5toString(const uint8_t digest[16], char* text);

/* 1 when text begins with four dot-separated numbers of 0 to 255. */
int SipstackcfgIsIpV4(const char* text);
int SipstackcfgIsIpV6(const char* text);
/* 1 sip/sips, 2 tel, 3 pres, 4 im, 0 other (by the scheme prefix). */
int SipstackcfgCheckAddressType(const char* text);
/* Cuts text at its last colon (in place) into host and port; -1 for an empty
 * text or a port that is not a number. host needs strlen(text)+1 bytes. */
int SipstackcfgSplitAddrStr(char* text, char* host, uint16_t* port);
/* Address bytes of type 0 (IPv4) or 1 (IPv6) as text; text needs 46 bytes. */
void SipstackcfgConvertIp2String(const uint8_t* address, int addressType, char* text);
/* "host[:port][,host...][;transport=x]" into at most *count records; -3 for a
 * null count or an IPv6 element. text is cut in place. */
int SipstackcfgConvertStrIpsToTransportAddresses(char* text, int* count, SstTransportAddr* records);
void SipstackcfgUtilInitStructTransportAddr(int32_t transportType, int32_t addressType,
                                            const char* address, uint16_t port, SstTransportAddr* record);
/* Expands "...:low-high" port ranges of the list into at most *count
 * elements joined by separator; out needs room for *count elements of twice
 * the longest element's length plus 7, and a terminator. *count becomes
 * the number written. */
void SipstackcfgUtilParseAddrRange(const char* list, char separator, char* out, int* count);
int SipstackcfgUtilStrCpySafe(const char* source, int n, char* destination);
/* The text of an SstContactHeader ("Contact: ..."), an SstPartyHeader (arg
 * 15 writes it as "To: ...", 16 as "From: ...") or an SstAddress (the URI),
 * encoded in a page of the toolkit pool and copied into text: 0, -14 when
 * the text and its terminator do not fit capacity, or the encoder's status
 * (-4 null record or pool, -3 a record it cannot write, -2 no page). */
int SipstackcfgContact2String(void* contactHeader, void* pool, char* text, int capacity);
int SipstackcfgParty2String(void* partyHeader, void* pool, int arg, char* text, int capacity);
int SipstackcfgAddress2String(void* address, void* pool, char* text, int capacity);
int SipstackcfgUtilIsSpecificIPInConfig(const SstStackCfg* cfg);
/* The method type of an SstMessage's CSeq header; -1 when it has none. */
int32_t SipstackcfgUtilsGetCSeqMethod(void* message);
int SipstackcfgUtilsIsInteger(const char* text);
/* 1 when the number does not fit a signed 32-bit integer. */
int SipstackcfgUtilsIsOverFlowed(const char* text);
/* One line of standard input without its line end; empty at the end of input. */
char* SipstackcfgOSGets(char* buffer, int size);
unsigned long SipstackcfgThreadCurrentId(void);
void SipstackcfgSleep(int32_t milliseconds);
uint32_t SipstackcfgGetTickCount(void);

/* ---- Regular-expression manager -------------------------------------- */

typedef struct RegExpMgr RegExpMgr;

typedef struct RegExpMatch {
    int32_t start; /* -1 for a group that did not take part */
    int32_t end;
} RegExpMatch;

int RegExpMgrConstruct(void* logHandle, RegExpMgr** manager);
void RegExpMgrDestruct(RegExpMgr* manager);
/* A whole 200-byte or 1024-byte pool block; null above 1024 or when empty. */
void* RegExpMgrMalloc(RegExpMgr* manager, uint32_t size);
void* RegExpMgrRealloc(RegExpMgr* manager, void* block, uint32_t size);
void RegExpMgrFree(RegExpMgr* manager, void* block);
/* Returns every block at once; blocks handed out before become invalid. */
void RegExpMgrReset(RegExpMgr* manager);
/* Matches an extended POSIX pattern (bit 0 of flags: letter case ignored);
 * 0 and count entries in matches, or -1 (no match, bad pattern, count
 * outside 0 to 128). The pools are returned on every path. */
int RegExpMgrRegExecResult(RegExpMgr* manager, const char* pattern, const char* text,
                           int count, int flags, RegExpMatch* matches);

#ifdef __cplusplus
}
#endif

#endif
