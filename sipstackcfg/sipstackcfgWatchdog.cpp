// The offer-answer configuration reader, the collection of a stack's
// manager handles and the resource watchdogs of the stack and of the
// offer-answer module.
#include "sipstackcfg/sipstackcfg_internal.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "sipstackcfg/sstToolkit_internal.h"

namespace {

constexpr int kOaSlots = 10;

void setEntry(SipstackcfgWatchEntry& entry, const char* module, const char* resource,
              const SstResource* initial, const SstResource* watchPoint, const SstResource* current)
{
    SipstackcfgUtilStrCpySafe(module, SIPSTACKCFG_WATCH_LABEL_SIZE - 1, entry.module);
    SipstackcfgUtilStrCpySafe(resource, SIPSTACKCFG_WATCH_LABEL_SIZE - 1, entry.resource);
    entry.initial = initial;
    entry.watchPoint = watchPoint;
    entry.current = current;
}

// One stack watch entry: its labels and where its counter sits in a snapshot.
struct StackWatch {
    const char* module;
    const char* resource;
    size_t offset; // byte offset of the counter in a snapshot
};

// The watchdog's snapshots are read as one run of counters.
static_assert(sizeof(SstStackResources) == 29 * sizeof(SstResource), "snapshot counters lie side by side");

#define SST_AT(part, index) offsetof(SstStackResources, part) + (index) * sizeof(SstResource)

const StackWatch kStackWatches[SIPSTACKCFG_STACK_WATCH_ENTRIES] = {
    {"Call-leg", "calls", SST_AT(callLeg, 0)},
    {"Call-leg", "transcHandles", SST_AT(callLeg, 2)},
    {"Call-leg", "transcLists", SST_AT(callLeg, 1)},
    {"Call-leg", "inviteObjects", SST_AT(callLeg, 4)},
    {"Call-leg", "inviteLists", SST_AT(callLeg, 3)},
    {"Transc", "transactions", SST_AT(transaction, 0)},
    {"Trx", "transmitters", SST_AT(transmitter, 0)},
    {"Rslv", "resolvers", SST_AT(resolver, 0)},
    {"Stack", "generalPoolElements", SST_AT(stack, 1)},
    {"Stack", "msgPoolElements", SST_AT(stack, 0)},
    {"Stack", "elementPoolElements", SST_AT(stack, 2)},
    {"Stack", "timerPool", SST_AT(stack, 3)},
    {"Reg-Client", "regClients", SST_AT(regClient, 0)},
    {"Pub-Client", "pubClients", SST_AT(pubClient, 0)},
    {"Transport", "connections", SST_AT(transport, 0)},
    {"Transport", "connectionsNoOwners", SST_AT(transport, 1)},
    {"Transport", "connHash", SST_AT(transport, 5)},
    {"Transport", "ownersHash", SST_AT(transport, 6)},
    {"Transport", "pQueueElements", SST_AT(transport, 2)},
    {"Transport", "pQueueEvents", SST_AT(transport, 3)},
    {"Transport", "readBuffers", SST_AT(transport, 4)},
    {"Transport", "tlsEngines", SST_AT(transport, 8)},
    {"Transport", "tlsSessions", SST_AT(transport, 7)},
    {"Transport", "oolList", SST_AT(transport, 9)},
    {"Subs", "subscriptions", SST_AT(subscription, 0)},
    {"Subs", "notifications", SST_AT(subscription, 1)},
    {"Authenticator", "Auth lists", SST_AT(authenticator, 0)},
    {"Authenticator", "Auth obj", SST_AT(authenticator, 1)},
};

const SstResource* counterOf(const SstStackResources& snapshot, const StackWatch& watch)
{
    return reinterpret_cast<const SstResource*>(reinterpret_cast<const char*>(&snapshot) + watch.offset);
}

const char* const kOaLabels[SIPSTACKCFG_OA_WATCH_ENTRIES] = {"sessions", "streams", "messagePoolPages",
                                                              "capPoolPages"};

const SstResource* oaCounter(const SstOaResources& snapshot, int index)
{
    const SstResource* counters[] = {&snapshot.sessions, &snapshot.streams, &snapshot.messagePoolPages,
                                     &snapshot.capPoolPages};
    return counters[index];
}

// Appends a line to text for every entry whose in-use count grew past the
// reference of mode (0 initial, 1 watch point): the stack's lines carry the
// growth, the offer-answer module's name the module instead.
void appendGrown(const SipstackcfgWatchEntry* entries, int count, int mode, bool withCount, int* grown,
                 char* text)
{
    for (int i = 0; i < count; ++i) {
        const SipstackcfgWatchEntry& entry = entries[i];
        const SstResource* reference = mode == 0 ? entry.initial : entry.watchPoint;
        if (entry.current->currNumOfUsedElements <= reference->currNumOfUsedElements)
            continue;
        char line[64];
        if (withCount)
            std::snprintf(line, sizeof line, "%s - %d objs. ", entry.resource,
                          int(entry.current->currNumOfUsedElements - reference->currNumOfUsedElements));
        else
            std::snprintf(line, sizeof line, "%s - %s, ", entry.module, entry.resource);
        std::strcat(text, line);
        *grown = 1;
    }
}

} // namespace

SIPSTACKCFG_API int SipstackcfgOfferAnswerInitCfgFromFile(const char* fileName, SstOaCfg* cfg)
{
    if (cfg == nullptr)
        return -4;
    SipstackcfgCfgDescriptor table[kOaSlots];
    std::memset(table, 0, sizeof table);
    sstOaInitCfg(sizeof(SstOaCfg), cfg);
    const SipstackcfgSetter number = SipstackcfgUtilsSscanfUnsignedInteger32;
    const SipstackcfgSetter filter = SipstackcfgUtilsSscanfLogFilter;
    sipstackcfgSetDescriptor(table[0], "maxSessions", &cfg->maxSessions, 0, number);
    sipstackcfgSetDescriptor(table[1], "maxStreams", &cfg->maxStreams, 0, number);
    sipstackcfgSetDescriptor(table[2], "messagePoolPageSize", &cfg->messagePoolPageSize, 0, number);
    sipstackcfgSetDescriptor(table[3], "maxSessionsWithLocalCaps", &cfg->maxSessionsWithLocalCaps, 0, number);
    sipstackcfgSetDescriptor(table[4], "capPoolPageSize", &cfg->capPoolPageSize, 0, number);
    sipstackcfgSetDescriptor(table[5], "avgNumOfMediaFormatsPerCaps", &cfg->avgNumOfMediaFormatsPerCaps, 0, number);
    sipstackcfgSetDescriptor(table[6], "setOneCodecPerMediaDescr", &cfg->setOneCodecPerMediaDescr, 0,
                             SipstackcfgUtilsSscanBool);
    sipstackcfgSetDescriptor(table[7], "genLogFilters", &cfg->genLogFilters, 0, filter);
    sipstackcfgSetDescriptor(table[8], "capLogFilters", &cfg->capLogFilters, 0, filter);
    sipstackcfgSetDescriptor(table[9], "msgLogFilters", &cfg->msgLogFilters, 0, filter);
    return SipstackcfgInitInitCfgFromFile(fileName, kOaSlots, 1, table);
}

SIPSTACKCFG_API int SipstackcfgInitStackGetManagers(SstStack* stack, SipstackcfgManagers* m)
{
    // The statuses are not looked at: a handle the stack lacks stays as it was.
    sstStackGetRegClientMgrHandle(stack, &m->hRegClientMgr);
    sstStackGetPubClientMgrHandle(stack, &m->hPubClientMgr);
    sstStackGetCallLegMgrHandle(stack, &m->hCallLegMgr);
    sstStackGetTransactionMgrHandle(stack, &m->hTransactionMgr);
    sstStackGetResolverMgrHandle(stack, &m->hResolverMgr);
    sstStackGetTransportMgrHandle(stack, &m->hTransportMgr);
    sstStackGetMsgMgrHandle(stack, &m->hMsgMgr);
    sstStackGetLogHandle(stack, &m->hLog);
    sstStackGetAuthenticatorHandle(stack, &m->hAuthenticator);
    sstStackGetSubsMgrHandle(stack, &m->hSubsMgr);
    sstStackGetTransmitterMgrHandle(stack, &m->hTransmitterMgr);
    return 0;
}

SIPSTACKCFG_API int SipstackcfgWatchDogGetStackResources(SstStack* stack, SstStackResources* s)
{
    std::memset(s, 0, sizeof *s);
    struct Query {
        int module;
        SstResource* part;
    } const queries[] = {
        {SST_MODULE_CALL, s->callLeg},           {SST_MODULE_TRANSACTION, s->transaction},
        {SST_MODULE_RESOLVER, s->resolver},      {SST_MODULE_TRANSMITTER, s->transmitter},
        {SST_MODULE_STACK, s->stack},            {SST_MODULE_REGCLIENT, s->regClient},
        {SST_MODULE_PUBCLIENT, s->pubClient},    {SST_MODULE_TRANSPORT, s->transport},
        {SST_MODULE_SUBSCRIPTION, s->subscription}, {SST_MODULE_AUTHENTICATOR, s->authenticator},
    };
    int result = 0;
    for (const Query& q : queries) {
        int status = sstStackGetResources(stack, q.module, q.part);
        if (result == 0)
            result = status;
    }
    return result;
}

SIPSTACKCFG_API int SipstackcfgWatchDogInit(SstStack* stack, SipstackcfgStackWatchDog* w)
{
    std::memset(w, 0, sizeof *w);
    w->hStack = stack;
    for (int i = 0; i < SIPSTACKCFG_STACK_WATCH_ENTRIES; ++i) {
        const StackWatch& watch = kStackWatches[i];
        setEntry(w->entries[i], watch.module, watch.resource, counterOf(w->initial, watch),
                 counterOf(w->watchPoint, watch), counterOf(w->current, watch));
    }
    return SipstackcfgWatchDogGetStackResources(stack, &w->initial);
}

SIPSTACKCFG_API int SipstackcfgWatchDogSetWatchPoint(SipstackcfgStackWatchDog* w)
{
    return SipstackcfgWatchDogGetStackResources(w->hStack, &w->watchPoint);
}

SIPSTACKCFG_API int SipstackcfgWatchDogCheck(SipstackcfgStackWatchDog* w, int mode, int* grown, char* text)
{
    *grown = 0;
    int status = SipstackcfgWatchDogGetStackResources(w->hStack, &w->current);
    if (mode != 0 && mode != 1)
        return -3;
    appendGrown(w->entries, SIPSTACKCFG_STACK_WATCH_ENTRIES, mode, true, grown, text);
    return status;
}

SIPSTACKCFG_API int SipstackcfgWatchDogGetOfferAnswerResources(SstOaMgr* oaMgr, SstOaResources* snapshot)
{
    std::memset(snapshot, 0, sizeof *snapshot);
    return sstOaGetResources(oaMgr, sizeof *snapshot, snapshot);
}

SIPSTACKCFG_API int SipstackcfgOfferAnswerWatchDogInit(SstOaMgr* oaMgr, SipstackcfgOaWatchDog* w)
{
    std::memset(w, 0, sizeof *w);
    w->hOaMgr = oaMgr;
    for (int i = 0; i < SIPSTACKCFG_OA_WATCH_ENTRIES; ++i)
        setEntry(w->entries[i], "OfferAnswer", kOaLabels[i], oaCounter(w->initial, i),
                 oaCounter(w->watchPoint, i), oaCounter(w->current, i));
    return SipstackcfgWatchDogGetOfferAnswerResources(oaMgr, &w->initial);
}

SIPSTACKCFG_API int SipstackcfgOfferAnswerWatchDogSetWatchPoint(SipstackcfgOaWatchDog* w)
{
    return SipstackcfgWatchDogGetOfferAnswerResources(w->hOaMgr, &w->watchPoint);
}

SIPSTACKCFG_API int SipstackcfgOfferAnswerWatchDogCheck(SipstackcfgOaWatchDog* w, int mode, int* grown, char* text)
{
    *grown = 0;
    int status = SipstackcfgWatchDogGetOfferAnswerResources(w->hOaMgr, &w->current);
    if (mode != 0 && mode != 1)
        return -3;
    appendGrown(w->entries, SIPSTACKCFG_OA_WATCH_ENTRIES, mode, false, grown, text);
    return status;
}
