/*
 * Supplies the toolkit layer's memory calls, configuration defaults, page pools, manager handle
 * and resource queries, and clock readings. The configuration functions fill records the caller
 * owns, and the queries copy out of a stack or offer-answer manager without changing it. A pool is
 * built first, then pages are taken, appended to and copied out by page number until they are
 * freed or the pool is destroyed. Pool state is kept without a lock, so threads sharing a pool
 * must take turns. Failures come back as negative codes or null.
 */
#include "sipstackcfg/sstToolkit_internal.h"

#include <cstdlib>
#include <cstring>

#include "platform/zqClock.h"

void* sstMemAlloc(size_t size)
{
    // malloc(0) may return null, which a caller could not tell from exhausted memory, so an empty
    // request asks for one byte.
    return std::malloc(size == 0 ? 1 : size);
}

void sstMemFree(void* block)
{
    std::free(block);
}

int sstStackInitCfg(size_t size, SstStackCfg* cfg)
{
    // A larger size passes, but only sizeof(SstStackCfg) bytes are written. On -3 the record is
    // left untouched.
    if (cfg == nullptr || size < sizeof(SstStackCfg))
        return -3;
    // Gives every field without a default below zero, null or empty text. Pointers already in the
    // record are overwritten without being released, so this belongs on a fresh record or one
    // whose texts were freed.
    std::memset(cfg, 0, sizeof(SstStackCfg));
    cfg->maxCallLegs = 10;
    cfg->maxRegClients = 2;
    cfg->maxPubClients = 2;
    cfg->maxTransactions = 20;
    cfg->maxTransmitters = 20;
    cfg->maxConnections = 10;
    cfg->maxSubscriptions = 0;
    cfg->maxAuthObj = 10;
    cfg->maxNumOfLocalAddresses = 4;
    cfg->messagePoolNumofPages = 100;
    cfg->messagePoolPageSize = 1536;
    cfg->generalPoolNumofPages = 100;
    cfg->generalPoolPageSize = 512;
    cfg->elementPoolNumofPages = 100;
    cfg->elementPoolPageSize = 512;
    cfg->sendReceiveBufferSize = 8192;
    // SIP's customary T1, T2 and T4 in milliseconds. The 32000 of the two linger timers equals 64
    // * T1 (64 * 500) but is written as a number, so changing T1 here does not move it.
    cfg->retransmissionT1 = 500;
    cfg->retransmissionT2 = 4000;
    cfg->retransmissionT4 = 5000;
    cfg->generalLingerTimer = 32000;
    cfg->inviteLingerTimer = 32000;
    cfg->provisionalTimer = 180000;
    cfg->serverConnectionTimeout = 60000;
    cfg->connectionCapacityPercent = 100;
    cfg->processingQueueSize = 100;
    cfg->numOfReadBuffers = 10;
    cfg->numberOfProcessingThreads = 1;
    // Session times are in seconds, unlike the millisecond timers above.
    cfg->sessionExpires = 1800;
    cfg->minSE = 90;
    cfg->maxDnsDomains = 10;
    cfg->maxDnsServers = 10;
    cfg->maxDnsBuffLen = 1024;
    cfg->outboundProxyPort = 5060;
    cfg->ePersistencyLevel = 0;
    cfg->eOutboundProxyTransport = 0;
    cfg->eOutboundProxyCompression = 1;
    cfg->defaultLogFilters = 8 | 16;
    std::strcpy(cfg->localUdpAddress, "0.0.0.0");
    cfg->localUdpPort = 5060;
    std::strcpy(cfg->localTcpAddress, "0.0.0.0");
    cfg->localTcpPort = 5060;
    return 0;
}

int sstOaInitCfg(size_t size, SstOaCfg* cfg)
{
    if (cfg == nullptr || size < sizeof(SstOaCfg))
        return -3;
    std::memset(cfg, 0, sizeof(SstOaCfg));
    cfg->maxSessions = 10;
    cfg->maxStreams = 20;
    cfg->messagePoolPageSize = 1024;
    cfg->maxSessionsWithLocalCaps = 10;
    cfg->capPoolPageSize = 1024;
    cfg->avgNumOfMediaFormatsPerCaps = 4;
    cfg->genLogFilters = 8 | 16;
    return 0;
}

// Pages lie side by side in one block: page n starts at memory + n * pageSize. The used array runs
// parallel to it and holds both the fill level and the free mark, so 0 means taken but still
// empty.
struct SstPool {
    uint32_t pageSize;
    uint32_t pageCount;
    unsigned char* memory;
    // Bytes appended to each page; -1 for a free page.
    int64_t* used;
};

SstPool* sstPoolConstruct(uint32_t pageSize, uint32_t pageCount, void* /*logHandle*/,
                          int /*allocEmpty*/, const char* /*name*/)
{
    if (pageSize == 0 || pageCount == 0)
        return nullptr;
    SstPool* pool = static_cast<SstPool*>(std::calloc(1, sizeof(SstPool)));
    if (pool == nullptr)
        return nullptr;
    pool->pageSize = pageSize;
    pool->pageCount = pageCount;
    // Widening before the multiplication keeps the product out of 32-bit arithmetic, where 65536
    // pages of 65536 bytes would come to 0.
    pool->memory = static_cast<unsigned char*>(std::malloc(size_t(pageSize) * pageCount));
    pool->used = static_cast<int64_t*>(std::malloc(sizeof(int64_t) * pageCount));
    if (pool->memory == nullptr || pool->used == nullptr) {
        // Either allocation may have failed; the destructor releases whichever succeeded, since
        // free ignores null.
        sstPoolDestruct(pool);
        return nullptr;
    }
    // malloc leaves the used array indeterminate, and sstPoolGetPage reads it, so all pages must
    // be marked free before the pool is handed out.
    sstPoolFreeAllPages(pool);
    return pool;
}

void sstPoolDestruct(SstPool* pool)
{
    if (pool == nullptr)
        return;
    std::free(pool->memory);
    std::free(pool->used);
    std::free(pool);
}

// Scans from page 0, so the lowest free number is reused first. When all pages are taken, the
// output number is not written.
int sstPoolGetPage(SstPool* pool, int32_t* page)
{
    for (uint32_t i = 0; i < pool->pageCount; ++i) {
        if (pool->used[i] < 0) {
            pool->used[i] = 0;
            *page = int32_t(i);
            return 0;
        }
    }
    return -2;
}

int sstPoolAlignAppend(SstPool* pool, int32_t page, uint32_t size, void** block)
{
    if (page < 0 || uint32_t(page) >= pool->pageCount || pool->used[page] < 0)
        return -3;
    // Rounds the offset within the page up to a multiple of 8. With 13 bytes used, (13 + 7) & ~7
    // gives 16; appending 10 bytes then sets used to 26, and the next block starts at 32.
    int64_t start = (pool->used[page] + 7) & ~int64_t(7);
    // Checked in 64 bits before used changes, so a refused append leaves the page as it was and a
    // smaller one may still fit.
    if (start + int64_t(size) > int64_t(pool->pageSize))
        return -2;
    pool->used[page] = start + size;
    *block = pool->memory + size_t(page) * pool->pageSize + start;
    return 0;
}

// Numbers out of range are ignored, and freeing a free page changes nothing. The bytes stay in
// place, but the next taker overwrites them, so earlier block addresses must no longer be used.
void sstPoolFreePage(SstPool* pool, int32_t page)
{
    if (page >= 0 && uint32_t(page) < pool->pageCount)
        pool->used[page] = -1;
}

void sstPoolFreeAllPages(SstPool* pool)
{
    for (uint32_t i = 0; i < pool->pageCount; ++i)
        pool->used[i] = -1;
}

int sstPoolCopyToExternal(SstPool* pool, int32_t page, uint32_t offset, void* dest, uint32_t size)
{
    // The sum is made in 64 bits so a large offset cannot wrap past the check. Alignment gaps
    // count as appended: with 26 used, offset 16 allows 10 bytes but not 11.
    if (page < 0 || uint32_t(page) >= pool->pageCount || pool->used[page] < 0
        || int64_t(offset) + size > pool->used[page])
        return -3;
    std::memcpy(dest, pool->memory + size_t(page) * pool->pageSize + offset, size);
    return 0;
}

uint32_t sstPoolPageSize(const SstPool* pool)
{
    return pool->pageSize;
}

// Looks only at the address range, so a block in a free page also counts; the address just past
// the last page does not.
bool sstPoolOwns(const SstPool* pool, const void* block)
{
    const unsigned char* p = static_cast<const unsigned char*>(block);
    return p >= pool->memory && p < pool->memory + size_t(pool->pageSize) * pool->pageCount;
}

// Generates one getter per handle field. The handle is passed on as stored, so a result of 0 can
// still deliver null.
#define SST_GETTER(function, field)                  \
    int function(SstStack* stack, void** handle)     \
    {                                                \
        if (stack == nullptr || handle == nullptr)   \
            return -4;                               \
        *handle = stack->field;                      \
        return 0;                                    \
    }

SST_GETTER(sstStackGetRegClientMgrHandle, regClientMgr)
SST_GETTER(sstStackGetPubClientMgrHandle, pubClientMgr)
SST_GETTER(sstStackGetCallLegMgrHandle, callLegMgr)
SST_GETTER(sstStackGetTransactionMgrHandle, transactionMgr)
SST_GETTER(sstStackGetResolverMgrHandle, resolverMgr)
SST_GETTER(sstStackGetTransportMgrHandle, transportMgr)
SST_GETTER(sstStackGetMsgMgrHandle, msgMgr)
SST_GETTER(sstStackGetLogHandle, logHandle)
SST_GETTER(sstStackGetAuthenticatorHandle, authenticator)
SST_GETTER(sstStackGetSubsMgrHandle, subsMgr)
SST_GETTER(sstStackGetTransmitterMgrHandle, transmitterMgr)

int sstStackGetResources(SstStack* stack, int module, SstResource* part)
{
    if (stack == nullptr || part == nullptr)
        return -4;
    const SstStackResources& r = stack->resources;
    const SstResource* from = nullptr;
    size_t count = 0;
    // Each count matches the array length in SstStackResources, and part must have room for that
    // many records; change the two together.
    switch (module) {
    case SST_MODULE_CALL: from = r.callLeg; count = 5; break;
    case SST_MODULE_TRANSACTION: from = r.transaction; count = 1; break;
    case SST_MODULE_TRANSPORT: from = r.transport; count = 10; break;
    case SST_MODULE_STACK: from = r.stack; count = 4; break;
    case SST_MODULE_AUTHENTICATOR: from = r.authenticator; count = 2; break;
    case SST_MODULE_REGCLIENT: from = r.regClient; count = 1; break;
    case SST_MODULE_PUBCLIENT: from = r.pubClient; count = 1; break;
    case SST_MODULE_SUBSCRIPTION: from = r.subscription; count = 3; break;
    case SST_MODULE_RESOLVER: from = r.resolver; count = 1; break;
    case SST_MODULE_TRANSMITTER: from = r.transmitter; count = 1; break;
    default: return -3;
    }
    // Read only after the switch has rejected unknown numbers, which keeps the index within the 16
    // entries. A nonzero status leaves part unwritten.
    if (stack->moduleStatus[module] != 0)
        return stack->moduleStatus[module];
    std::memcpy(part, from, count * sizeof(SstResource));
    return 0;
}

int sstOaGetResources(SstOaMgr* mgr, size_t size, SstOaResources* resources)
{
    if (mgr == nullptr || resources == nullptr)
        return -4;
    if (size < sizeof(SstOaResources))
        return -3;
    if (mgr->status != 0)
        return mgr->status;
    *resources = mgr->resources;
    return 0;
}

uint32_t sstTimeInSecondsGet()
{
    // Divides before narrowing: a reading of 4294967296 ms gives 4294967 seconds, not 0.
    return uint32_t(zqClockMonotonicMillis() / 1000);
}

uint32_t sstTimeInMilliGet()
{
    // Keeps the low 32 bits, so the value wraps about every 49.7 days. Unsigned subtraction of two
    // readings still gives the elapsed time across one wrap.
    return uint32_t(zqClockMonotonicMillis());
}
