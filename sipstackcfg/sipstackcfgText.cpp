// Enumeration text tables, case-insensitive comparison, boolean and log
// filter conversions, the log-line builder and the modification list.
#include "sipstackcfg/sipstackcfg_internal.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/zqClock.h"
#include "platform/zqPthread.h"

SIPSTACKCFG_API const char* SipstackcfgEnum2String(int32_t value, const SipstackcfgStrEnum* table)
{
    for (; table->strEnum != nullptr; ++table) {
        if (table->nEnum == value)
            return table->strEnum;
    }
    return "-?-";
}

SIPSTACKCFG_API int32_t SipstackcfgString2Enum(const char* text, const SipstackcfgStrEnum* table)
{
    for (; table->strEnum != nullptr; ++table) {
        if (text != nullptr && SipstackcfgStricmp(table->strEnum, text) == 0)
            return table->nEnum;
    }
    return table->nEnum;
}

// Upper-cased strncmp over at most n characters, compared in place.
static int compareUpper(const char* a, const char* b, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        int ca = std::toupper(static_cast<unsigned char>(a[i]));
        int cb = std::toupper(static_cast<unsigned char>(b[i]));
        if (ca != cb)
            return (ca & 0xff) - (cb & 0xff);
        if (ca == 0)
            return 0;
    }
    return 0;
}

SIPSTACKCFG_API int SipstackcfgStricmp(const char* a, const char* b)
{
    size_t la = std::strlen(a);
    size_t lb = std::strlen(b);
    if (la != lb)
        return la > lb ? 1 : -1;
    return compareUpper(a, b, la);
}

SIPSTACKCFG_API int SipstackcfgStrnicmp(const char* a, const char* b, unsigned int n)
{
    return compareUpper(a, b, static_cast<uint16_t>(n));
}

SIPSTACKCFG_API int SipstackcfgString2Bool(const char* text)
{
    static const char* const falseWords[] = {"0", "", "false", "rvfalse", "no"};
    for (const char* word : falseWords) {
        if (std::strcmp(text, word) == 0)
            return 0;
    }
    return 1;
}

static const SipstackcfgStrEnum kLogFilterTable[] = {
    {"DEBUG", 1}, {"INFO", 2}, {"WARNING", 4}, {"ERROR", 8}, {"EXCEPTION", 16},
    {"LOCKDBG", 32}, {"ENTER", 64}, {"LEAVE", 128}, {nullptr, 0}};

SIPSTACKCFG_API int32_t SipstackcfgLogFiltersStringToInt(const char* text)
{
    // A filter word holds at most 79 characters; a longer one names no filter.
    enum { kWordMax = 79 };
    int32_t mask = 0;
    const char* p = text != nullptr ? text : "";
    while (*p != '\0') {
        while (sipstackcfgIsBlank(*p) || *p == ',')
            ++p;
        if (*p == '\0')
            break;
        const char* start = p;
        while (*p != '\0' && !sipstackcfgIsBlank(*p) && *p != ',')
            ++p;
        size_t length = size_t(p - start);
        if (length > kWordMax)
            continue;
        char word[kWordMax + 1];
        for (size_t i = 0; i < length; ++i)
            word[i] = char(std::tolower(static_cast<unsigned char>(start[i])));
        word[length] = '\0';
        mask |= SipstackcfgString2Enum(word, kLogFilterTable);
    }
    return mask;
}

SIPSTACKCFG_API const char* SipstackcfgEnum2StringLogFilter(int32_t value)
{
    return SipstackcfgEnum2String(value, kLogFilterTable);
}

SIPSTACKCFG_API void SipstackcfgLogBuildMessage(const char* text, int32_t index, int threadFlag,
                                                int16_t* length, char* buffer)
{
    int capacity = *length;
    char prefix[96];
    int used = 0;
    if (index != -1)
        used += std::snprintf(prefix + used, sizeof prefix - used, "I %03d ", index);
    if (threadFlag == 1)
        used += std::snprintf(prefix + used, sizeof prefix - used, "T %p ",
                              reinterpret_cast<void*>(zqPlatformThreadId()));
    std::tm now {};
    if (!zqClockToLocal(std::time(nullptr), &now))
        std::memset(&now, 0, sizeof now);
    used += int(std::strftime(prefix + used, sizeof prefix - used, "%m/%d/%y %H:%M:%S ", &now));

    // The line feed and a terminating byte always fit after the kept text.
    if (buffer == nullptr || capacity < used + 2) {
        if (buffer != nullptr && capacity > 0)
            buffer[0] = '\0';
        *length = 0;
        return;
    }
    size_t room = size_t(capacity - used - 2);
    size_t textLength = text == nullptr ? 0 : std::strlen(text);
    if (textLength > room)
        textLength = room;
    std::memcpy(buffer, prefix, size_t(used));
    if (textLength > 0)
        std::memcpy(buffer + used, text, textLength);
    buffer[used + textLength] = '\n';
    buffer[used + textLength + 1] = '\0';
    *length = int16_t(used + textLength + 1);
}

SIPSTACKCFG_API char* ConvertBitmask2StrModifications(int32_t mask, char* buffer)
{
    static const char* const words[] = {"address ", "port ", "transport ", "preferred_format ",
                                        "set_of_formats ", "media_type ", "direction"};
    buffer[0] = '\0';
    for (int bit = 0; bit < 7; ++bit) {
        if (mask & (1 << bit))
            std::strcat(buffer, words[bit]);
    }
    return buffer;
}

// ---- The tables -------------------------------------------------------

#define SST_TABLE(name, end, ...) \
    static const SipstackcfgStrEnum name[] = {__VA_ARGS__, {nullptr, end}};
#define SST_E2S(function, table) \
    SIPSTACKCFG_API const char* function(int32_t value) { return SipstackcfgEnum2String(value, table); }
#define SST_S2E(function, table) \
    SIPSTACKCFG_API int32_t function(const char* text) { return SipstackcfgString2Enum(text, table); }

SST_TABLE(kProduct, -1, {"Stack", 0}, {"Simple", 1})
SST_E2S(SipstackcfgEnum2StringProduct, kProduct)
SST_S2E(SipstackcfgString2EnumProduct, kProduct)

// The status texts keep their own numbers, which differ from the values
// from -10 on; callers compare the texts as they are.
SST_TABLE(kStatus, -1, {"0 OK", 0}, {"-1_Unknown", -1}, {"-2_OutOfResources", -2},
          {"-3_BadParam", -3}, {"-4_NullPtr", -4}, {"-5_OutOfRange", -5}, {"-6_Destructed", -6},
          {"-7_NotSupported", -7}, {"-8_UNINITIALIZED", -8}, {"-9_TryAgain", -9},
          {"-3000_IllegalAction", -10}, {"-3001_NetworkProblem", -11},
          {"-3002_InvalidHandle", -12}, {"-3003_NotFound", -13},
          {"-3004_InsufficientBuffer", -14}, {"-3005_IllegalSyntax", -3000},
          {"-3006_ObjectAlreadyExists", -3001}, {"-3007_CompressionFailure", -3002},
          {"-3004_NumOfThreadsDecreased", -3003})
SST_E2S(SipstackcfgStatus2String, kStatus)
SST_S2E(SipstackcfgString2Status, kStatus)

SST_TABLE(kOaSessionState, -1, {"IDLE", 0}, {"OFFER_READY", 1}, {"ANSWER_RCVD", 2},
          {"ANSWER_READY", 3})
SST_E2S(SipstackcfgOaEnum2StringSessionState, kOaSessionState)

SST_TABLE(kOaStreamState, -1, {"IDLE", 0}, {"ACTIVE", 1}, {"HELD", 2}, {"RESUMED", 3},
          {"REMOVED", 4})
SST_E2S(SipstackcfgOaEnum2StringStreamState, kOaStreamState)

SST_TABLE(kOaMediaType, 8, {"audio", 1}, {"NAS", 2}, {"video", 3}, {"app", 4}, {"data", 5},
          {"image", 6}, {"control", 7}, {"", 0})
SST_E2S(SipstackcfgOaEnum2StringMediaType, kOaMediaType)
SST_S2E(SipstackcfgOaString2EnumMediaType, kOaMediaType)

SST_TABLE(kOaProtocol, 18, {"RTP/AVP", 1}, {"RTP/SAVP", 2}, {"LOCAL", 3}, {"ATM", 4},
          {"UDP", 5}, {"UDP_T38", 6}, {"TCP", 7}, {"AAL1_ATMF", 8}, {"AAL1_ITU", 9},
          {"AAL1_CUSTOM", 10}, {"AAL2_ATMF", 11}, {"AAL2_ITU", 12}, {"AAL2_CUSTOM", 13},
          {"AAL5_ATMF", 14}, {"AAL5_ITU", 15}, {"AAL5_CUSTOM", 16}, {"H323C", 17}, {"", 0})
SST_E2S(SipstackcfgOaEnum2StringMediaProtocol, kOaProtocol)
SST_S2E(SipstackcfgOaString2EnumProtocol, kOaProtocol)

SST_TABLE(kOaNetworkType, 8, {"IN", 1}, {"ATM", 2}, {"LOCAL", 3}, {"TN", 5}, {"ANY", 6},
          {"", 0})
SST_E2S(SipstackcfgOaEnum2StringNetworkType, kOaNetworkType)
SST_S2E(SipstackcfgOaString2EnumNetworkType, kOaNetworkType)

SST_TABLE(kOaAddressType, 11, {"IP4", 1}, {"IP6", 2}, {"ENDPOINT", 3}, {"NSAP", 4},
          {"E164", 5}, {"GWID", 6}, {"ALIAS", 7}, {"RFC2543", 8}, {"ANY", 9}, {"", 0})
SST_E2S(SipstackcfgOaEnum2StringSdpAddressType, kOaAddressType)
SST_S2E(SipstackcfgOaString2EnumAddressType, kOaAddressType)

SST_TABLE(kOaConnectionMode, -1, {"SENDONLY", 1}, {"RECVONLY", 2}, {"SENDRECV", 3},
          {"INACTIVE", 4}, {"", 0})
SST_E2S(SipstackcfgOaEnum2StringConnectionMode, kOaConnectionMode)
SST_S2E(SipstackcfgOaString2EnumConnectionMode, kOaConnectionMode)

SST_TABLE(kOaCodec, -1, {"G711", 0}, {"G722", 1}, {"G729", 2}, {"G7231", 3}, {"H261", 4},
          {"H263", 5})
SST_E2S(SipstackcfgOaEnum2StringCodec, kOaCodec)
SST_S2E(SipstackcfgOaString2EnumCodec, kOaCodec)

SST_TABLE(kSipStackModule, -1, {"Core", 100}, {"Ads", 101}, {"Call", 0}, {"Transaction", 1},
          {"Message", 2}, {"Transport", 3}, {"TransportTimer", 4}, {"Parser", 5},
          {"Stack", 6}, {"MsgBuilder", 7}, {"Authenticator", 8}, {"RegClient", 10},
          {"PubClient", 11}, {"TranscClient", 9}, {"Subscription", 12},
          {"Compartment", 13}, {"Transmitter", 15}, {"Resolver", 14}, {"Security", 16},
          {"SecAgree", 17})
SST_E2S(SipstackcfgSipStackModule2String, kSipStackModule)
SST_S2E(SipstackcfgString2SipStackModule, kSipStackModule)

SST_TABLE(kCallState, -1, {"Idle", 0}, {"Offering", 4}, {"Accepted", 5}, {"Canceled", 11},
          {"Inviting", 1}, {"Proceeding", 13}, {"ProceedingTimedOut", 14},
          {"Redirected", 2}, {"Unauthenticated", 3}, {"RemoteAccepted", 10},
          {"Disconnecting", 8}, {"Connected", 6}, {"Cancelling", 12},
          {"MessageSendFailure", 15}, {"Disconnected", 7}, {"Terminate", 9})
SST_E2S(SipstackcfgStackCallState2String, kCallState)
SST_S2E(SipstackcfgString2CallState, kCallState)

SST_TABLE(kCallReason, -1, {"LocalInviting", 0}, {"RemoteInviteing", 1}, {"LocalRefer", 2},
          {"RemoteRefer", 3}, {"LocalRefer", 2}, {"LocalReferNotify", 4},
          {"RemoteReferNotify", 5}, {"LocalAccepted", 6}, {"RemoteAccepted", 7},
          {"RemoteAcked", 8}, {"Redirected", 9}, {"LocalReject", 10},
          {"RequestFailure", 11}, {"ServerFailure", 12}, {"GlobalFailure", 13},
          {"LocalDisconnecting", 14}, {"Disconnected", 15}, {"RemoteDisconnected", 16},
          {"LocalFailure", 17}, {"LocalTimeOut", 18}, {"CallTerminated", 19},
          {"AuthenticationNeeded", 20}, {"UnsupportedAuthentication Param", 21},
          {"LocalCancelling", 22}, {"RemoteCancelling", 23}, {"AckSent", 24},
          {"CallConnected", 25}, {"RemoteProvisionalResponse", 26},
          {"RemoteReferReplaces", 27}, {"RemoteInvitingReplaces", 28},
          {"RemoteDisconnectRequest", 29}, {"DisconnectedLocalReject", 30},
          {"DisconnectedRemoteReject", 31}, {"DisconnectedLocalAccept", 32},
          {"NetworkError", 33}, {"503Received", 34}, {"GiveUpDNS", 35}, {"DNSContinue", 36})
SST_E2S(SipstackcfgStackCallReason2String, kCallReason)

SST_TABLE(kRegClientState, -1, {"Idle", 0}, {"Terminated", 1}, {"Registering", 2},
          {"Redirected", 3}, {"Unauthenticated", 4}, {"Registered", 5}, {"Failed", 6},
          {"MsgSendFailure", 7})
SST_E2S(SipstackcfgStackRegClientState2String, kRegClientState)
SST_S2E(SipstackcfgStackRegClientString2State, kRegClientState)

SST_TABLE(kPubClientState, -1, {"Idle", 0}, {"Terminated", 1}, {"Publishing", 2},
          {"Redirected", 3}, {"Unauthenticated", 4}, {"Published", 5}, {"Removing", 6},
          {"Removed", 7}, {"Failed", 8}, {"MsgSendFailure", 9})
SST_E2S(SipstackcfgStackPubClientState2String, kPubClientState)
SST_S2E(SipstackcfgStackPubClientString2State, kPubClientState)

SST_TABLE(kTransactionState, -1, {"Idle", 0}, {"ServerGenReqRcvd", 1},
          {"ServerGenFinalRespSent", 2}, {"ClientGenReqSent", 3}, {"ClientGenProc", 4},
          {"ClientINVCalling", 5}, {"ClientINVProc", 6}, {"ClientINVFinalRespRecv", 7},
          {"ClientINVAckSent", 8}, {"ServerINVReqRecv", 9}, {"ServerINVFinalRespSent", 10},
          {"Terminated", 11}, {"ServerPrackFinalRespSent", 2},
          {"ServerINVRelProvRespSent", 14}, {"ServerINVPrackCompl", 13},
          {"ClientINVPxy2xxrespRecv", 15}, {"ServerINVPxy2xxRespSent", 16},
          {"ServerCancelReqRecv", 17}, {"ClientINVCancelling", 18},
          {"ClientGenCancelling", 19}, {"ClientCancelSent", 20}, {"ClientCancelProc", 21},
          {"ServerCancelFinalRespSent", 22}, {"ClientGenFinalRespRecv", 23},
          {"ClientProcTimeout", 24}, {"ServerINVAckRecv", 25},
          {"ClientCancelFinalRespRecv.", 26}, {"ClientMsgSendFailure", 27})
SST_E2S(SipstackcfgStackTransactionState2String, kTransactionState)
SST_S2E(SipstackcfgStackTransactionString2State, kTransactionState)

SST_TABLE(kTrxState, -1, {"Idle", 0}, {"Resolving", 1}, {"DestResolved", 2}, {"OnHold", 3},
          {"NewConnInUse", 4}, {"ReadyForSending", 5}, {"MsgSendFailure", 6},
          {"MsgSent", 7}, {"Terminated", 8})
SST_E2S(SipstackcfgStackTrxState2String, kTrxState)
SST_S2E(SipstackcfgStackTrxString2State, kTrxState)

SST_TABLE(kConnState, -1, {"Idle", 0}, {"Ready", 1}, {"Connecting", 2}, {"TcpConnected", 3},
          {"Closing", 4}, {"Closed", 5}, {"Terminated", 6}, {"SctpConnected", 7})
SST_E2S(SipstackcfgStackConnState2String, kConnState)
SST_S2E(SipstackcfgStackConnString2State, kConnState)

SST_TABLE(kConnStateReason, -1, {"Error", 0}, {"ClientConnected", 1}, {"ServerConnected", 2},
          {"TlsPostConnectionAssertionFailed", 3}, {"Disconnected", 4}, {"Undefined", -1})
SST_E2S(SipstackcfgStackConnStateReason2String, kConnStateReason)

SST_TABLE(kConnTlsState, -1, {"TlsConnected", 5}, {"HandshakeCompleted", 0},
          {"HandshakeReady", 1}, {"HandshakeFailed", 3}, {"Terminated", 6},
          {"HandshakeStarted", 2}, {"CloseSeqStarted", 4})
SST_E2S(SipstackcfgStackConnTlsState2String, kConnTlsState)
SST_S2E(SipstackcfgStackConnString2TlsState, kConnTlsState)

SST_TABLE(kConnStatus, 1, {"Error", 2}, {"MsgSent", 3}, {"MsgNotSent", 4},
          {"SCTP_PeerAddrChanged", 5}, {"SCTP_RemoteError", 6})
SST_E2S(SipstackcfgStackConnStatus2String, kConnStatus)
SST_S2E(SipstackcfgStackConnString2Status, kConnStatus)

SST_TABLE(kConnType, -1, {"Client", 1}, {"Server", 2}, {"Multi-Server", 3})
SST_E2S(SipstackcfgStackConnType2String, kConnType)

SST_TABLE(kBadSynAction, -1, {"Discard", 0}, {"Reject", 1}, {"Continue", 2})
SST_E2S(SipstackcfgBadSynAction2String, kBadSynAction)
SST_S2E(SipstackcfgBadSynString2Action, kBadSynAction)

SST_TABLE(kMediaType, 7, {"Text", 0}, {"Image", 1}, {"Audio", 2}, {"Video", 3},
          {"Application", 4}, {"Multipart", 5}, {"Message", 6})
SST_E2S(SipstackcfgMediaType2String, kMediaType)
SST_S2E(SipstackcfgString2MediaType, kMediaType)

SST_TABLE(kMediaSubType, 14, {"Plain", 0}, {"SDP", 1}, {"ISUP", 2}, {"Osig", 3}, {"Mixed", 4},
          {"Alternative", 5}, {"Digest", 6}, {"RFC822", 7}, {"3GPP-IMS+XML", 8},
          {"PIDF+XML", 9}, {"PIDF-DIFF+XML", 10}, {"WATCHERINFO+XML", 11}, {"RELATED", 12},
          {"CSTA+XML", 13})
SST_E2S(SipstackcfgMediaSubType2String, kMediaSubType)
SST_S2E(SipstackcfgString2MediaSubType, kMediaSubType)

SST_TABLE(kSdpNetType, 8, {"not set", 0}, {"IN", 1}, {"ATM", 2}, {"LOCAL", 3}, {"OTHER", 4},
          {"TN", 5}, {"ANY", 6}, {"IGNORE", 7})
SST_E2S(SipstackcfgSdpNetType2String, kSdpNetType)
SST_S2E(SipstackcfgString2SdpNetType, kSdpNetType)

SST_TABLE(kSdpAddrType, 11, {"not set", 0}, {"IP4", 1}, {"IP6", 2}, {"epn", 3}, {"nsap", 4},
          {"E164", 5}, {"GWID", 6}, {"ALIAS", 7}, {"RFC2543", 8}, {"ANY", 9}, {"IGNORE", 10})
SST_E2S(SipstackcfgSdpAddrType2String, kSdpAddrType)
SST_S2E(SipstackcfgString2SdpAddrType, kSdpAddrType)

SST_TABLE(kSdpEncrMethod, -1, {"not_set", 0}, {"clear", 1}, {"base64", 2}, {"URI", 3},
          {"prompt", 4}, {"unknown", 6})
SST_E2S(SipstackcfgSdpEncrMethod2String, kSdpEncrMethod)

SST_TABLE(kSdpTimeUnit, -1, {"d", 0}, {"h", 1}, {"m", 2}, {"s", 3})
SST_E2S(SipstackcfgSdpTimeUnit2String, kSdpTimeUnit)

SST_TABLE(kSdpConnectionMode, -1, {"notset", 0}, {"sendonly", 1}, {"recvonly", 2},
          {"sendrecv", 3})
SST_E2S(SipstackcfgSdpConnectionMode2String, kSdpConnectionMode)
SST_S2E(SipstackcfgString2SdpConnectionMode, kSdpConnectionMode)

SST_TABLE(kSdpMediaType, 8, {"not_set", 0}, {"audio", 1}, {"nas/radius", 2}, {"video", 3},
          {"application", 4}, {"data", 5}, {"image", 6}, {"control", 7})
SST_E2S(SipstackcfgSdpMediaType2String, kSdpMediaType)
SST_S2E(SipstackcfgString2SdpMediaType, kSdpMediaType)

SST_TABLE(kSdpProtocol, -1, {"not_set", 0}, {"RTP/AVP", 1}, {"LOCAL", 3}, {"atm/avp", 4},
          {"udp", 5}, {"tcp", 7}, {"unknown", 18})
SST_E2S(SipstackcfgSdpProtocol2String, kSdpProtocol)
SST_S2E(SipstackcfgString2SdpProtocol, kSdpProtocol)

SST_TABLE(kModifyState, -1, {"RnvIdle", 0}, {"RnvRcvd", 1}, {"RnvRespSent", 2}, {"RnvSent", 3},
          {"RnvRespRcvd", 4}, {"RnvRemoteAccepted", 5}, {"RnvCancelling", 6},
          {"RnvProceeding", 7}, {"RnvCancelled", 8}, {"RnvProceedingTimeOut", 9},
          {"RnvMsgSentFailure", 10}, {"RnvAckSent", 11}, {"RnvAckRcvd", 12},
          {"RnvTerminated", 13})
SST_E2S(SipstackcfgModifyState2String, kModifyState)
SST_S2E(SipstackcfgString2ModifyState, kModifyState)

SST_TABLE(kPrackState, -1, {"RelProvRespRcvd", 0}, {"PrackSent", 1}, {"PrackFinalRespRcvd", 2},
          {"PrackRcvd", 3}, {"PrackFinalRespSent", 4})
SST_E2S(SipstackcfgPrackState2String, kPrackState)
SST_S2E(SipstackcfgString2PrackState, kPrackState)

SST_TABLE(kByeState, -1, {"Idle", 0}, {"ByeRcvd", 1}, {"ByeRespSent", 2}, {"Terminated", 3},
          {"Detached", 4})
SST_E2S(SipstackcfgByeState2String, kByeState)

SST_TABLE(kReferState, -1, {"ReferIdle", 0}, {"ReferSent", 1}, {"ReferCancelling", 2},
          {"ReferUnauth.", 3}, {"ReferRedirected", 4}, {"ReferRcvd", 5},
          {"ReferMsgSendFailure", 6}, {"Undefined(Refer-Completed)", -1})
SST_E2S(SipstackcfgReferState2String, kReferState)
SST_S2E(SipstackcfgString2ReferState, kReferState)

SST_TABLE(kReferNotifyEvents, -1, {"Ready", 0}, {"Notify_Sent", 1}, {"Unauthenticated", 2},
          {"Redirected", 3}, {"Resp_Rcvd", 4}, {"Notify_Rcvd", 5})
SST_E2S(SipstackcfgReferNotifyEvents2String, kReferNotifyEvents)
SST_S2E(SipstackcfgString2NotifyEvent, kReferNotifyEvents)

SST_TABLE(kCallLegTranscState, -1, {"Idle", 0}, {"ReqRcvd", 1}, {"FinalRespSent", 2},
          {"ReqSent", 3}, {"Proceeding", 4}, {"Terminated", 5}, {"FinalRespRcvd", 6},
          {"MsgSentFailure", 7})
SST_E2S(SipstackcfgCallLegTranscState2String, kCallLegTranscState)
SST_S2E(SipstackcfgString2CallLegTranscState, kCallLegTranscState)

SST_TABLE(kTransportAddressType, -1, {"ipv4", 0}, {"ipv6", 1})
SST_E2S(SipstackcfgTransportAddressType2String, kTransportAddressType)
SST_S2E(SipstackcfgString2TransportAddressType, kTransportAddressType)

const SipstackcfgStrEnum kSipstackcfgTransportTypeTable[] = {
    {"UDP", 0}, {"TCP", 1}, {"SCTP", 2}, {"TLS", 3}, {"other", 4}, {nullptr, -1}};
SST_E2S(SipstackcfgTransportType2String, kSipstackcfgTransportTypeTable)
SST_S2E(SipstackcfgString2TransportType, kSipstackcfgTransportTypeTable)

const SipstackcfgStrEnum kSipstackcfgPersistencyTable[] = {
    {"Transc", 0}, {"TranscUser", 1}, {nullptr, -1}};
SST_E2S(SipstackcfgTransportPersistencyLevel2String, kSipstackcfgPersistencyTable)
SST_S2E(SipstackcfgString2TransportPersistencyLevel, kSipstackcfgPersistencyTable)

SST_TABLE(kRefresherPreference, -1, {"local", 0}, {"remote", 1}, {"dont_care", 2})
SST_E2S(SipstackcfgSessionTimerRefresherPreference2String, kRefresherPreference)
SST_S2E(SipstackcfgString2CallLegSessionTimerRefresher, kRefresherPreference)

SST_TABLE(kSessionTimerNotificationReason, -1, {"session_expires", 0}, {"422_Rcvd", 1})
SST_E2S(SipstackcfgSessionTimerNotificationReason2String, kSessionTimerNotificationReason)

SST_TABLE(kSessionTimerNegotiationReason, -1, {"DestNotSupported", 0},
          {"RefresherPreferanceRejected", 1})
SST_E2S(SipstackcfgSessionTimerNegotiationReasonString, kSessionTimerNegotiationReason)

SST_TABLE(kMethodType, -1, {"INVITE", 0}, {"ACK", 1}, {"BYE", 2}, {"REGISTER", 3},
          {"REFER", 4}, {"NOTIFY", 5}, {"OTHER", 6}, {"PRACK", 7}, {"CANCEL", 8},
          {"SUBSCRIBE", 9})
SST_E2S(SipstackcfgMethodType2String, kMethodType)

SST_TABLE(kSubsState, -1, {"Idle", 0}, {"SubsSent", 1}, {"Redirected", 2},
          {"Unauthenticated", 3}, {"2xxRcvd", 4}, {"NotifyBefore2xxRcvd", 5},
          {"Refreshing", 6}, {"RefreshRcvd", 7}, {"Unsubscribing", 8},
          {"UnsubscribeRcvd", 9}, {"Unsubscribe2xxRcvd", 10}, {"SubsRcvd", 11},
          {"Activated", 12}, {"Terminating", 13}, {"Pending", 14}, {"Active", 15},
          {"MsgSendFailure", 16}, {"Terminated", 17})
SST_E2S(SipstackcfgStackSubsState2String, kSubsState)
SST_S2E(SipstackcfgString2SubsState, kSubsState)

SST_TABLE(kSubsNotifyStatus, -1, {"Idle", 0}, {"Sent", 8}, {"Rcvd", 1}, {"2xxRcvd", 2},
          {"RejectRcvd", 3}, {"Redirected", 4}, {"Unauthenticated", 5}, {"Terminated", 6},
          {"MsgSendFailure", 7}, {"FinalResponseSent", 9})
SST_E2S(SipstackcfgStackSubsNotifyStatus2String, kSubsNotifyStatus)
SST_S2E(SipstackcfgString2NotifyStatus, kSubsNotifyStatus)

SST_TABLE(kSubscriptionSubstate, -1, {"Active", 0}, {"Pending", 1}, {"Terminated", 2},
          {"Other", 3})
SST_E2S(SipstackcfgSubscriptionSubstate2String, kSubscriptionSubstate)
SST_S2E(SipstackcfgString2SubscriptionSubstate, kSubscriptionSubstate)

SST_TABLE(kHeaderType, -1, {"Contact", 1}, {"Route-Hop", 5}, {"Route", 5}, {"Service-Route", 5},
          {"Record-Route", 5}, {"Expires", 3}, {"Date", 4}, {"Authentication", 6},
          {"WWW-Authenticate", 6}, {"Proxy-Authenticate", 6}, {"Authorization", 7},
          {"Proxy-Authorization", 7}, {"Retry-After", 11}, {"Session-Expires", 21},
          {"MinSE", 22}, {"Event", 19}, {"Allow", 0}, {"RSeq", 13}, {"RAck", 14},
          {"Replaces", 23}, {"Content-Disposition", 10}, {"Allow-Events", 20},
          {"Subscription-State", 18}, {"Refer-To", 8}, {"Referred-By", 9}, {"Via", 2},
          {"Other", 12}, {"Content-Type", 24}, {"CSeq", 17}, {"To", 15}, {"From", 16})
SST_E2S(SipstackcfgHeaderType2String, kHeaderType)
SST_S2E(SipstackcfgString2HeaderType, kHeaderType)

SST_TABLE(kTlsHandshakeSide, -1, {"Default", 0}, {"Client", 1}, {"Server", 2})
SST_S2E(SipstackcfgString2TlsHandshakeSide, kTlsHandshakeSide)

SST_TABLE(kTlsMethod, -1, {"sslv2", 0}, {"sslv3", 1}, {"tlsv1", 2})
SST_S2E(SipstackcfgString2TlsMethod, kTlsMethod)

const SipstackcfgStrEnum kSipstackcfgCompressionTable[] = {
    {"sigcomp", 0}, {"other", 1}, {nullptr, -1}};
SST_E2S(SipstackcfgCompressionType2String, kSipstackcfgCompressionTable)
SST_S2E(SipstackcfgString2CompressionType, kSipstackcfgCompressionTable)

SST_TABLE(kStackObjectType, -1, {"CallLeg", 0}, {"Transaction", 1}, {"CallTransaction", 2},
          {"Subscription", 3}, {"Notification", 4}, {"RegClient", 5}, {"Connection", 7})
SST_E2S(SipstackcfgCommonStackObjectType2String, kStackObjectType)
SST_S2E(SipstackcfgCommonString2StackObjectType, kStackObjectType)

// The QoP texts carry their double quotes, as they appear in a header.
const SipstackcfgStrEnum kSipstackcfgAuthQopTable[] = {
    {"\"other\"", 0}, {"\"auth\"", 1}, {"\"auth-int\"", 2}, {"\"auth,auth-int\"", 3},
    {"\"auth-int,auth\"", 3}, {nullptr, -1}};
SST_E2S(SipstackcfgAuthQoP2String, kSipstackcfgAuthQopTable)
SST_S2E(SipstackcfgString2AuthQoP, kSipstackcfgAuthQopTable)

SST_TABLE(kAuthAction, -1, {"usePW", 0}, {"successEnd", 1}, {"failureEnd", 2},
          {"skipHeader", 3})
SST_E2S(SipstackcfgAuthAction2String, kAuthAction)
SST_S2E(SipstackcfgString2AuthAction, kAuthAction)

SST_TABLE(kResolverMode, -1, {"Transport-By-NAPTR", 0}, {"Transport-By-3Way-SRV", 1},
          {"HostPort-By-SRV", 2}, {"HostPort-By-Transport", 3}, {"IP-By-Host", 4},
          {"URI-By-NAPTR", 5})
SST_E2S(SipstackcfgResolverMode2String, kResolverMode)
SST_S2E(SipstackcfgString2ResolverMode, kResolverMode)

SST_TABLE(kResolverScheme, -1, {"SIP", 0}, {"SIPS", 0}, {"PRES", 1}, {"IM", 2})
SST_S2E(SipstackcfgString2ResolverScheme, kResolverScheme)
