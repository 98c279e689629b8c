// The regular-expression manager: one POSIX extended match per call, its
// match array taken from the manager's two page pools. The pattern is
// compiled by glibc's regex, whose compiled form lives on the C heap and is
// freed on every path; the pools are returned at the end of every call.
#include "sipstackcfg/sipstackcfg_internal.h"

#include <regex.h>

#include <cstring>

#include "sipstackcfg/sstToolkit_internal.h"

struct RegExpMgr {
    void* logHandle;
    SstPool* big;
    SstPool* small;
};

namespace {

constexpr uint32_t kBigBlock = 1024;
constexpr uint32_t kBigCount = 20;
constexpr uint32_t kSmallBlock = 200;
constexpr uint32_t kSmallCount = 200;
constexpr int kMaxMatches = 128;

static_assert(sizeof(regmatch_t) == sizeof(RegExpMatch), "one match entry is two 32-bit offsets");
static_assert(kMaxMatches * sizeof(regmatch_t) == kBigBlock, "the largest match array fills a big block");

} // namespace

SIPSTACKCFG_API int RegExpMgrConstruct(void* logHandle, RegExpMgr** manager)
{
    if (manager == nullptr)
        return -1;
    RegExpMgr* mgr = static_cast<RegExpMgr*>(sstMemAlloc(sizeof(RegExpMgr)));
    if (mgr == nullptr)
        return -1;
    std::memset(mgr, 0, sizeof *mgr);
    mgr->logHandle = logHandle;
    mgr->big = sstPoolConstruct(kBigBlock, kBigCount, logHandle, 1, "RegExpBig");
    if (mgr->big != nullptr)
        mgr->small = sstPoolConstruct(kSmallBlock, kSmallCount, logHandle, 1, "RegExpSml");
    if (mgr->big == nullptr || mgr->small == nullptr) {
        sstPoolDestruct(mgr->big);
        sstMemFree(mgr);
        return -1;
    }
    *manager = mgr;
    return 0;
}

SIPSTACKCFG_API void RegExpMgrDestruct(RegExpMgr* manager)
{
    if (manager == nullptr)
        return;
    sstPoolDestruct(manager->big);
    sstPoolDestruct(manager->small);
    sstMemFree(manager);
}

SIPSTACKCFG_API void* RegExpMgrMalloc(RegExpMgr* manager, uint32_t size)
{
    if (manager == nullptr || size > kBigBlock)
        return nullptr;
    SstPool* pool = size <= kSmallBlock ? manager->small : manager->big;
    int32_t page = -1;
    if (sstPoolGetPage(pool, &page) != 0)
        return nullptr;
    void* block = nullptr;
    if (sstPoolAlignAppend(pool, page, sstPoolPageSize(pool), &block) != 0) {
        sstPoolFreePage(pool, page);
        return nullptr;
    }
    return block;
}

SIPSTACKCFG_API void* RegExpMgrRealloc(RegExpMgr* manager, void* block, uint32_t size)
{
    if (manager == nullptr)
        return nullptr;
    uint32_t oldSize = 0;
    if (block != nullptr) {
        if (sstPoolOwns(manager->small, block))
            oldSize = kSmallBlock;
        else if (sstPoolOwns(manager->big, block))
            oldSize = kBigBlock;
        else
            return nullptr; // not a block of this manager
    }
    void* fresh = RegExpMgrMalloc(manager, size);
    if (fresh == nullptr)
        return nullptr;
    // Never read past the old block, whatever the new size.
    uint32_t copy = size < oldSize ? size : oldSize;
    if (copy > 0)
        std::memcpy(fresh, block, copy);
    return fresh;
}

SIPSTACKCFG_API void RegExpMgrFree(RegExpMgr*, void*)
{
    // Blocks come back all at once with RegExpMgrReset.
}

SIPSTACKCFG_API void RegExpMgrReset(RegExpMgr* manager)
{
    if (manager == nullptr)
        return;
    sstPoolFreeAllPages(manager->big);
    sstPoolFreeAllPages(manager->small);
}

SIPSTACKCFG_API int RegExpMgrRegExecResult(RegExpMgr* manager, const char* pattern, const char* text, int count,
                                           int flags, RegExpMatch* matches)
{
    if (manager == nullptr || pattern == nullptr || text == nullptr || count < 0 || count > kMaxMatches
        || (count > 0 && matches == nullptr))
        return -1;
    regmatch_t* array = static_cast<regmatch_t*>(RegExpMgrMalloc(manager, uint32_t(count) * sizeof(regmatch_t)));
    if (array == nullptr)
        return -1;
    regex_t compiled;
    int cflags = REG_EXTENDED | ((flags & 1) != 0 ? REG_ICASE : 0);
    if (regcomp(&compiled, pattern, cflags) != 0) {
        // A failed regcomp has already released what it built.
        RegExpMgrReset(manager);
        return -1;
    }
    int status = regexec(&compiled, text, size_t(count), count > 0 ? array : nullptr, 0);
    regfree(&compiled);
    if (status == 0) {
        for (int i = 0; i < count; ++i) {
            matches[i].start = array[i].rm_so;
            matches[i].end = array[i].rm_eo;
        }
    }
    RegExpMgrReset(manager);
    return status == 0 ? 0 : -1;
}
