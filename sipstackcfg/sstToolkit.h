/* Records of the SIP toolkit layer that sipstackcfg fills and reads.
 *
 * sipstackcfg was written for a vendor SIP toolkit that is not part of this
 * product; this small layer of our own stands in for the part of it the
 * library uses. The records below cross the library's interface (the caller
 * owns them); the layer's functions stay inside the library.
 *
 * A stack handle is an SstStack and an offer-answer manager handle an
 * SstOaMgr: the caller (a test, or an application's own stack glue) owns
 * them and fills their resource counters and manager handles. */
#ifndef SIPSTACKCFG_SSTTOOLKIT_H
#define SIPSTACKCFG_SSTTOOLKIT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Capacity of a transport address text: 50 characters and the terminator. */
#define SST_ADDRESS_TEXT_SIZE 51
/* Capacity of the local address fields: 46 characters and the terminator. */
#define SST_LOCAL_ADDRESS_SIZE 48

typedef struct SstTransportAddr {
    int32_t eTransportType;
    int32_t eAddrType; /* 0 IPv4, 1 IPv6 */
    uint16_t port;
    char strIP[SST_ADDRESS_TEXT_SIZE];
    int32_t ipv6Scope;
} SstTransportAddr;

/* The stack configuration record: one field per configuration key, named
 * after the key, plus the address and DNS fields of the whole-record keys. */
typedef struct SstStackCfg {
    /* signed 32-bit numbers */
    int32_t maxAuthObj;
    int32_t generalPoolNumofPages;
    int32_t generalPoolPageSize;
    int32_t elementPoolNumofPages;
    int32_t elementPoolPageSize;
    int32_t maxNumOfLocalAddresses;
    int32_t maxConnections;
    int32_t sctpAvgNumOfMultihomingAddr;
    int32_t numOfSctpOutStreams;
    int32_t numOfSctpInStreams;
    int32_t serverConnectionTimeout;
    int32_t connectionCapacityPercent;
    int32_t maxCallLegs;
    int32_t maxRegClients;
    int32_t maxPubClients;
    int32_t regAlertTimeout;
    int32_t pubAlertTimeout;
    int32_t sendReceiveBufferSize;
    int32_t socketSendReceiveBufferSize;
    int32_t messagePoolNumofPages;
    int32_t maxTransactions;
    int32_t maxTransmitters;
    int32_t messagePoolPageSize;
    int32_t generalLingerTimer;
    int32_t inviteLingerTimer;
    int32_t provisionalTimer;
    int32_t cancelGeneralNoResponseTimer;
    int32_t cancelInviteNoResponseTimer;
    int32_t generalRequestTimeoutTimer;
    int32_t retransmissionT1;
    int32_t retransmissionT2;
    int32_t retransmissionT4;
    int32_t maxSubscriptions;
    int32_t subsAlertTimer;
    int32_t subsNoNotifyTimer;
    int32_t forkedAckTrxTimeout;
    int32_t forked1xxTimerTimeout;
    int32_t proxy2xxRcvdTimer;
    int32_t proxy2xxSentTimer;
    int32_t processingQueueSize;
    int32_t numOfReadBuffers;
    int32_t numberOfProcessingThreads;
    int32_t sessionExpires;
    int32_t minSE;
    int32_t processingTaskPriority;
    int32_t maxCompartments;
    int32_t sigCompTcpTimer;
    int32_t maxDnsDomains;
    int32_t maxDnsServers;
    int32_t maxDnsBuffLen;
    /* 16-bit number */
    int16_t outboundProxyPort;
    /* booleans (0 or 1) */
    int32_t enableServerAuth;
    int32_t tcpEnabled;
    int32_t DLAEnabled;
    int32_t enableInviteProceedingTimeoutState;
    int32_t rejectUnsupportedExtensions;
    int32_t addSupportedListToMsg;
    int32_t manualPrack;
    int32_t manualAckOn2xx;
    int32_t manualBehavior;
    int32_t bDisableMerging;
    int32_t bOldInviteHandling;
    int32_t bEnableForking;
    int32_t subsAutoRefresh;
    int32_t disableRefer3515Behavior;
    int32_t enableSubsForking;
    int32_t manualSessionTimer;
    int32_t useRportParamInVia;
    int32_t dynamicInviteHandling;
    int32_t resolveTelUrls;
    int32_t bIgnoreLocalAddresses;
    int32_t bSendByeOnProceeding;
    /* log filter masks */
    int32_t callLogFilters;
    int32_t coreLogFilters;
    int32_t adsLogFilters;
    int32_t defaultLogFilters;
    int32_t parserLogFilters;
    int32_t regClientLogFilters;
    int32_t pubClientLogFilters;
    int32_t transcClientLogFilters;
    int32_t stackLogFilters;
    int32_t transactionLogFilters;
    int32_t transportLogFilters;
    int32_t transportTimerLogFilters;
    int32_t msgLogFilters;
    int32_t msgBuilderLogFilters;
    int32_t transmitterLogFilters;
    int32_t resolverLogFilters;
    int32_t authenticatorLogFilters;
    int32_t subscriptionLogFilters;
    int32_t compartmentLogFilters;
    int32_t adsRListLogFilters;
    int32_t adsRaLogFilters;
    int32_t adsRPoolLogFilters;
    int32_t adsHashLogFilters;
    int32_t adsPQueueLogFilters;
    int32_t coreSemaphoreLogFilters;
    int32_t coreMutexLogFilters;
    int32_t coreLockLogFilters;
    int32_t coreMemoryLogFilters;
    int32_t coreThreadLogFilters;
    int32_t coreQueueLogFilters;
    int32_t coreTimerLogFilters;
    int32_t coreTimestampLogFilters;
    int32_t coreClockLogFilters;
    int32_t coreTmLogFilters;
    int32_t coreSocketLogFilters;
    int32_t corePortRangeLogFilters;
    int32_t coreSelectLogFilters;
    int32_t coreHostLogFilters;
    int32_t coreTlsLogFilters;
    int32_t coreAresLogFilters;
    int32_t coreRcacheLogFilters;
    int32_t coreEhdLogFilters;
    int32_t coreImsipsecLogFilters;
    /* texts allocated by the reader (released by SipstackcfgFreeStackConfig) */
    char* outboundProxyHostName;
    char* supportedExtensionList;
    char* dialPlanSuffix;
    /* fixed text */
    char outboundProxyIpAddress[48];
    /* table lookups */
    int32_t ePersistencyLevel;
    int32_t eOutboundProxyTransport;
    int32_t eOutboundProxyCompression;
    /* local addresses */
    char localUdpAddress[SST_LOCAL_ADDRESS_SIZE];
    uint16_t localUdpPort;
    int32_t numOfExtraUdpAddresses;
    char** localUdpAddresses;
    uint16_t* localUdpPorts;
    char localTcpAddress[SST_LOCAL_ADDRESS_SIZE];
    uint16_t localTcpPort;
    int32_t numOfExtraTcpAddresses;
    char** localTcpAddresses;
    uint16_t* localTcpPorts;
    int32_t numOfTlsAddresses;
    char** localTlsAddresses;
    uint16_t* localTlsPorts;
    int32_t numOfSctpAddresses;
    char** localSctpAddresses;
    uint16_t* localSctpPorts;
    /* DNS */
    int32_t numOfDnsServers;
    SstTransportAddr* pDnsServers;
    int32_t numOfDnsDomains;
    char** pDnsDomains;
} SstStackCfg;

/* The offer-answer module's configuration record. */
typedef struct SstOaCfg {
    uint32_t maxSessions;
    uint32_t maxStreams;
    uint32_t messagePoolPageSize;
    uint32_t maxSessionsWithLocalCaps;
    uint32_t capPoolPageSize;
    uint32_t avgNumOfMediaFormatsPerCaps;
    int32_t setOneCodecPerMediaDescr;
    int32_t genLogFilters;
    int32_t capLogFilters;
    int32_t msgLogFilters;
} SstOaCfg;

/* One resource counter: allocated, in use, highest use. */
typedef struct SstResource {
    uint32_t numOfAllocatedElements;
    uint32_t currNumOfUsedElements;
    uint32_t maxUsageOfElements;
} SstResource;

/* Module numbers of the resource query. */
enum {
    SST_MODULE_CALL = 0,
    SST_MODULE_TRANSACTION = 1,
    SST_MODULE_TRANSPORT = 3,
    SST_MODULE_STACK = 6,
    SST_MODULE_AUTHENTICATOR = 8,
    SST_MODULE_REGCLIENT = 10,
    SST_MODULE_PUBCLIENT = 11,
    SST_MODULE_SUBSCRIPTION = 12,
    SST_MODULE_RESOLVER = 14,
    SST_MODULE_TRANSMITTER = 15
};

/* The resource records of the ten watched modules, side by side. */
typedef struct SstStackResources {
    SstResource callLeg[5];
    SstResource regClient[1];
    SstResource pubClient[1];
    SstResource stack[4];
    SstResource transaction[1];
    SstResource transmitter[1];
    SstResource resolver[1];
    SstResource transport[10];
    SstResource subscription[3];
    SstResource authenticator[2];
} SstStackResources;

/* A running stack as the layer sees it: its manager handles, its resource
 * counters and the status each module's resource query answers (0 ok). */
typedef struct SstStack {
    void* regClientMgr;
    void* pubClientMgr;
    void* callLegMgr;
    void* transactionMgr;
    void* resolverMgr;
    void* transportMgr;
    void* msgMgr;
    void* logHandle;
    void* authenticator;
    void* subsMgr;
    void* transmitterMgr;
    SstStackResources resources;
    int32_t moduleStatus[16]; /* indexed by module number */
} SstStack;

/* The offer-answer module's four resource counters. */
typedef struct SstOaResources {
    SstResource sessions;
    SstResource streams;
    SstResource messagePoolPages;
    SstResource capPoolPages;
} SstOaResources;

typedef struct SstOaMgr {
    SstOaResources resources;
    int32_t status;
} SstOaMgr;

/* Capacities of the text fields of the message records (terminator
 * included). */
#define SST_URI_PART_SIZE 128
#define SST_PARAMS_SIZE 256
#define SST_DISPLAY_NAME_SIZE 128
#define SST_METHOD_SIZE 32

/* An address: a sip, sips, tel, pres or im URI. */
typedef struct SstAddress {
    int32_t eAddrType;  /* 1 sip or sips, 2 tel, 3 pres, 4 im */
    int32_t bIsSecure;  /* 1 for sips */
    char strUser[SST_URI_PART_SIZE]; /* user part with its password, or the tel number */
    char strHost[SST_URI_PART_SIZE]; /* empty for tel; an IPv6 host in its brackets */
    int32_t portNum;                 /* -1 when the URI names none */
    char strParams[SST_PARAMS_SIZE]; /* URI parameters and headers as written, from their ';' or '?' */
} SstAddress;

/* A To or From header. */
typedef struct SstPartyHeader {
    char strDisplayName[SST_DISPLAY_NAME_SIZE]; /* between its quotes (escapes kept); empty for none */
    SstAddress address;
    char strParams[SST_PARAMS_SIZE]; /* header parameters (tag=...) after the first ';' */
} SstPartyHeader;

/* A Contact header of one contact, or of the star. */
typedef struct SstContactHeader {
    int32_t bIsStar;
    char strDisplayName[SST_DISPLAY_NAME_SIZE];
    SstAddress address;
    char strParams[SST_PARAMS_SIZE]; /* expires, q and the other header parameters */
} SstContactHeader;

typedef struct SstCSeqHeader {
    uint32_t step;
    int32_t eMethod; /* INVITE 0, ACK 1, BYE 2, REGISTER 3, REFER 4, NOTIFY 5, other 6, PRACK 7,
                        CANCEL 8, SUBSCRIBE 9 */
    char strMethod[SST_METHOD_SIZE];
} SstCSeqHeader;

/* A message as far as the library reads it: its start line and its CSeq. */
typedef struct SstMessage {
    int32_t bIsRequest;
    char strMethod[SST_METHOD_SIZE]; /* of a request */
    int32_t statusCode;              /* of a response */
    int32_t bHasCSeq;
    SstCSeqHeader cseqHeader;
} SstMessage;

#ifdef __cplusplus
}
#endif

#endif
