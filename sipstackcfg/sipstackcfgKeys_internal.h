// The keys of the stack configuration, by the kind of setter each uses.
// Each key writes the SstStackCfg field of its own name unless it is one of
// the whole-record keys. Shared by the reader and its tests.
#ifndef SIPSTACKCFG_SIPSTACKCFGKEYS_INTERNAL_H
#define SIPSTACKCFG_SIPSTACKCFGKEYS_INTERNAL_H

// Each list takes the name of a macro X and expands it once per key. Nothing separates the
// expansions, so X has to bring its own semicolon. The reader uses a key both as the text to match
// and as the member name, so the spelling must equal the field's. These keys go to a setter that
// writes four bytes, so their fields must be 32 bits wide. Every added key also takes one of the
// SIPSTACKCFG_STACK_SLOTS slots of the reader's table.
#define SIPSTACKCFG_INT32_KEYS(X)                                                          \
    X(maxAuthObj) X(generalPoolNumofPages) X(generalPoolPageSize) X(elementPoolNumofPages) \
    X(elementPoolPageSize) X(maxNumOfLocalAddresses) X(maxConnections)                    \
    X(sctpAvgNumOfMultihomingAddr) X(numOfSctpOutStreams) X(numOfSctpInStreams)           \
    X(serverConnectionTimeout) X(connectionCapacityPercent) X(maxCallLegs)                \
    X(maxRegClients) X(maxPubClients) X(regAlertTimeout) X(pubAlertTimeout)               \
    X(sendReceiveBufferSize) X(socketSendReceiveBufferSize) X(messagePoolNumofPages)      \
    X(maxTransactions) X(maxTransmitters) X(messagePoolPageSize) X(generalLingerTimer)    \
    X(inviteLingerTimer) X(provisionalTimer) X(cancelGeneralNoResponseTimer)              \
    X(cancelInviteNoResponseTimer) X(generalRequestTimeoutTimer) X(retransmissionT1)      \
    X(retransmissionT2) X(retransmissionT4) X(maxSubscriptions) X(subsAlertTimer)         \
    X(subsNoNotifyTimer) X(forkedAckTrxTimeout) X(forked1xxTimerTimeout)                  \
    X(proxy2xxRcvdTimer) X(proxy2xxSentTimer) X(processingQueueSize) X(numOfReadBuffers)  \
    X(numberOfProcessingThreads) X(sessionExpires) X(minSE) X(processingTaskPriority)     \
    X(maxCompartments) X(sigCompTcpTimer) X(maxDnsDomains) X(maxDnsServers)               \
    X(maxDnsBuffLen)

// The setter of this list writes two bytes. Under the 32-bit list the same key would also
// overwrite the two bytes that follow its field.
#define SIPSTACKCFG_INT16_KEYS(X) X(outboundProxyPort)

// The setter stores the converted value as an int32_t, so these fields must be 32 bits wide too,
// not a one-byte bool.
#define SIPSTACKCFG_BOOL_KEYS(X)                                                          \
    X(enableServerAuth) X(tcpEnabled) X(DLAEnabled) X(enableInviteProceedingTimeoutState) \
    X(rejectUnsupportedExtensions) X(addSupportedListToMsg) X(manualPrack)                \
    X(manualAckOn2xx) X(manualBehavior) X(bDisableMerging) X(bOldInviteHandling)          \
    X(bEnableForking) X(subsAutoRefresh) X(disableRefer3515Behavior) X(enableSubsForking) \
    X(manualSessionTimer) X(useRportParamInVia) X(dynamicInviteHandling)                  \
    X(resolveTelUrls) X(bIgnoreLocalAddresses) X(bSendByeOnProceeding)

// The value is a text that SipstackcfgLogFiltersStringToInt turns into one 32-bit number. The
// setter reports success whatever the text is.
#define SIPSTACKCFG_LOGFILTER_KEYS(X)                                                      \
    X(callLogFilters) X(coreLogFilters) X(adsLogFilters) X(defaultLogFilters)              \
    X(parserLogFilters) X(regClientLogFilters) X(pubClientLogFilters)                      \
    X(transcClientLogFilters) X(stackLogFilters) X(transactionLogFilters)                  \
    X(transportLogFilters) X(transportTimerLogFilters) X(msgLogFilters)                    \
    X(msgBuilderLogFilters) X(transmitterLogFilters) X(resolverLogFilters)                 \
    X(authenticatorLogFilters) X(subscriptionLogFilters) X(compartmentLogFilters)          \
    X(adsRListLogFilters) X(adsRaLogFilters) X(adsRPoolLogFilters) X(adsHashLogFilters)    \
    X(adsPQueueLogFilters) X(coreSemaphoreLogFilters) X(coreMutexLogFilters)               \
    X(coreLockLogFilters) X(coreMemoryLogFilters) X(coreThreadLogFilters)                  \
    X(coreQueueLogFilters) X(coreTimerLogFilters) X(coreTimestampLogFilters)               \
    X(coreClockLogFilters) X(coreTmLogFilters) X(coreSocketLogFilters)                     \
    X(corePortRangeLogFilters) X(coreSelectLogFilters) X(coreHostLogFilters)               \
    X(coreTlsLogFilters) X(coreAresLogFilters) X(coreRcacheLogFilters)                     \
    X(coreEhdLogFilters) X(coreImsipsecLogFilters)

// These fields are char pointers to texts allocated by the setter. SipstackcfgFreeStackConfig
// releases them by name, not through this list, so a key added here needs a matching release
// there.
#define SIPSTACKCFG_TEXT_KEYS(X) X(outboundProxyHostName) X(supportedExtensionList) X(dialPlanSuffix)

#endif
