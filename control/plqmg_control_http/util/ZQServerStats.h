// ZQServerStats: traffic and load counters shared by the processes of an
// installation through one named shared-memory heap. Each participant links
// a node (process id, kind, a 168-byte counter block under a named mutex of
// its own) into a list; on detach its totals fold into a global block, so
// they outlive the process. Any participant can sum, reset or report.
//
// Heap layout (handles are offsets into the mapping, 0 = none; all integers
// little-endian): root area = {global block handle, first node handle};
// node = ZQStatsNode; counter block = ZQStatsBlock.
//
// Threads: any thread of any attached process; the global mutex first, then
// at most one node mutex. publish takes only the own node mutex.
#ifndef KVR_CONTROL_UTIL_ZQSERVERSTATS_H
#define KVR_CONTROL_UTIL_ZQSERVERSTATS_H

#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "PLQMGUtils/ZQProcessMutex.h"
#include "PLQMGUtils/ZQShrMemHeap.h"
#include "PLQMGUtils/ZQString.h"
#include "PLQMGUtils/ZQThreadOnlyMutex.h"

// One counter block: 42 words of 32 bits; the 64-bit counters take two words,
// low word first.
struct ZQStatsBlock {
    enum Word {
        MSG_IN = 0, MSG_OUT = 1, MSG_DROPPED = 2,
        BYTES_IN = 4, BYTES_OUT = 6,
        READS = 8, WRITES = 9, TOTAL_CONNECTS = 10, TOTAL_DISCONNECTS = 11,
        NORMAL_CONNECTS = 12, VIRTUAL_CONNECTS = 13, GROUP_CONNECTS = 14, SERVICE_CONNECTS = 15,
        SERVICE_REQUESTS = 16, ADMIN_CONNECTS = 17, DEBUG_CONNECTS = 18, BW_IN = 19, BW_OUT = 20,
        WORKING_THREADS = 21, TOTAL_THREADS = 22,
        SWF_ATTEMPTS = 23, SWF_EXCEPTIONS = 24, SWF_FAILURES = 25, SWF_UNSUPPORTED_REJECTS = 26,
        SWF_MATCHES = 27, SWF_REMOTE_MISSES = 28,
        SERVER_BYTES_IN = 30, SERVER_BYTES_OUT = 32,
        CPU_USAGE = 34, PHYSICAL_MEM = 35, MEMORY_USAGE = 37, LAUNCH_TIME = 38, NUM_CORES = 40,
        FLAGS = 41,
        WORD_COUNT = 42,
    };
    uint32_t words[WORD_COUNT] = {};

    uint64_t get64(int w) const { return uint64_t(words[w]) | uint64_t(words[w + 1]) << 32; }
    void set64(int w, uint64_t v)
    {
        words[w] = uint32_t(v);
        words[w + 1] = uint32_t(v >> 32);
    }
    // total_connects - total_disconnects, 0 when more disconnects were
    // counted than connects.
    uint32_t connected() const;
};
static_assert(sizeof(ZQStatsBlock) == 168, "the counter block is shared byte for byte");

struct ZQStatsNode {
    uint32_t state;
    uint32_t kind;
    uint32_t zero;
    uint32_t pid;
    uint32_t name;
    uint8_t reserved[20];
    uint32_t block;
    uint32_t blockSize;
    uint32_t next;
    uint32_t reserved2;
};
static_assert(sizeof(ZQStatsNode) == 56, "the process node is shared byte for byte");

class ZQServerStats {
public:
    static const ZQString DEFAULT_NAME;  // "__KVR__serverstats_"
    static const uint32_t ADMIN_KIND = 4;

    // Attaches this process with a node of the kind. A heap without room
    // leaves the process unattached (logged) and every operation still safe.
    explicit ZQServerStats(const ZQString& name = DEFAULT_NAME, uint32_t kind = ADMIN_KIND);
    virtual ~ZQServerStats();
    ZQServerStats(const ZQServerStats&) = delete;
    ZQServerStats& operator=(const ZQServerStats&) = delete;

    bool isAttached() const { return m_node != nullptr; }

    // Adds the global block and every kind-2 and kind-3 node into sum; count
    // gets 1 per kind-2 node.
    void aggregate(ZQStatsBlock& sum, int32_t& count);
    // The counted kind-2 nodes (and the global block when asked).
    void aggregateCores(ZQStatsBlock& sum, int32_t& count, bool includeGlobal);
    // Makes block this process's counters (nothing when unchanged).
    void publish(const ZQStatsBlock& block);
    void reset();
    // Unlinks that process's node and folds its totals into the global block.
    bool detach(uint32_t pid);
    void mergeOwnCounters(const ZQStatsBlock& block);
    // The wrapping counters; withLoad also adds cpu_Usage and physical_Mem.
    static void addCounters(ZQStatsBlock& to, const ZQStatsBlock& from, bool withLoad = false);

    // The traffic report of a block: named values in report order.
    static std::vector<std::pair<ZQString, double>> buildIOStatsObject(const ZQStatsBlock& block);

    // For tests and tools: a copy of the global block (zero when none).
    ZQStatsBlock globalBlock();

private:
    struct Root {
        uint32_t global;
        uint32_t first;
    };
    ZQProcessMutex& nodeMutex(const ZQStatsNode* node);
    ZQStatsBlock* blockOf(const ZQStatsNode* node) const;
    bool attach(uint32_t kind);

    ZQShrMemHeap m_heap;
    ZQProcessMutex m_global;
    Root* m_root;
    ZQStatsNode* m_node = nullptr;
    ZQString m_mutexName;
    ZQString m_ownName;
    std::unique_ptr<ZQProcessMutex> m_ownMutex;
    std::map<ZQString, std::unique_ptr<ZQProcessMutex>, ZQStringCompareNoCase> m_mutexes;
    ZQThreadOnlyMutex m_mapLock;
    ZQStatsBlock m_lastPublished;
};

#endif
