#include "control/plqmg_control_http/util/ZQServerStats.h"

#include <cstring>

#include "PLQMGUtils/DiagnosticLogger.h"
#include "PLQMGUtils/DiagnosticMessage.h"
#include "PLQMGUtils/ZQThread.h"

const ZQString ZQServerStats::DEFAULT_NAME(u"__KVR__serverstats_");

namespace {

const unsigned kHeapBytes = 2097152;

ZQString mutexNameOf(const ZQString& heapName)
{
    ZQString name(heapName);
    name += u"_mtx";
    return name;
}

}  // namespace

uint32_t ZQStatsBlock::connected() const
{
    const uint32_t c = words[TOTAL_CONNECTS];
    const uint32_t d = words[TOTAL_DISCONNECTS];
    return c > d ? c - d : 0;
}

ZQServerStats::ZQServerStats(const ZQString& name, uint32_t kind)
    : m_heap(name, sizeof(Root), kHeapBytes, true), m_global(mutexNameOf(name)), m_mutexName(mutexNameOf(name))
{
    m_root = static_cast<Root*>(m_heap.toPtr(m_heap.getContext()));
    if (!attach(kind)) {
        DiagnosticLogger::Instance()->log(
            ErrorMessage(0x102, int(0xC0000500), ZQString(u"server statistics: no room in the heap"), name));
    }
}

bool ZQServerStats::attach(uint32_t kind)
{
    ZQProcessMutexLock lock(m_global);
    bool madeGlobal = false;
    if (m_root->global == 0) {
        void* g = m_heap.malloc(sizeof(ZQStatsBlock));
        if (g == nullptr)
            return false;
        std::memset(g, 0, sizeof(ZQStatsBlock));
        m_root->global = m_heap.toHandle(g);
        madeGlobal = true;
    }
    const uint32_t pid = uint32_t(zqGetPID());
    m_ownName.format(u"%S.%d", m_mutexName.c_str(), int(pid));
    const size_t nameBytes = size_t(m_ownName.length() + 1) * sizeof(char16_t);
    auto* node = static_cast<ZQStatsNode*>(m_heap.malloc(sizeof(ZQStatsNode)));
    void* text = m_heap.malloc(unsigned(nameBytes));
    void* block = m_heap.malloc(sizeof(ZQStatsBlock));
    if (node == nullptr || text == nullptr || block == nullptr) {
        m_heap.free(node);
        m_heap.free(text);
        m_heap.free(block);
        if (madeGlobal) {
            m_heap.free(m_heap.toPtr(m_root->global));
            m_root->global = 0;
        }
        return false;
    }
    m_ownMutex.reset(new ZQProcessMutex(m_ownName));
    std::memset(node, 0, sizeof(ZQStatsNode));
    std::memcpy(text, m_ownName.c_str(), nameBytes);
    std::memset(block, 0, sizeof(ZQStatsBlock));
    node->state = 1;
    node->kind = kind;
    node->zero = 0;
    node->pid = pid;
    node->name = m_heap.toHandle(text);
    node->block = m_heap.toHandle(block);
    node->blockSize = sizeof(ZQStatsBlock);
    node->next = m_root->first;
    m_root->first = m_heap.toHandle(node);
    m_node = node;
    return true;
}

ZQServerStats::~ZQServerStats()
{
    ZQProcessMutexLock lock(m_global);
    if (m_node != nullptr)
        detach(m_node->pid);
    if (m_root->first == 0 && m_root->global != 0) {
        m_heap.free(m_heap.toPtr(m_root->global));
        m_root->global = 0;
    }
    m_node = nullptr;
    ZQMutexLock mapLock(m_mapLock);
    m_mutexes.clear();
    m_ownMutex.reset();
}

ZQStatsBlock* ZQServerStats::blockOf(const ZQStatsNode* node) const
{
    return static_cast<ZQStatsBlock*>(m_heap.toPtr(node->block));
}

ZQProcessMutex& ZQServerStats::nodeMutex(const ZQStatsNode* node)
{
    ZQString name(static_cast<const char16_t*>(m_heap.toPtr(node->name)));
    ZQMutexLock lock(m_mapLock);
    if (m_ownMutex && name.equalsIgnoreCase(m_ownName))
        return *m_ownMutex;
    auto it = m_mutexes.find(name);
    if (it == m_mutexes.end())
        it = m_mutexes.emplace(name, std::make_unique<ZQProcessMutex>(name)).first;
    return *it->second;
}

bool ZQServerStats::detach(uint32_t pid)
{
    ZQProcessMutexLock lock(m_global);
    uint32_t* link = &m_root->first;
    ZQStatsNode* node = nullptr;
    while (*link != 0) {
        auto* n = static_cast<ZQStatsNode*>(m_heap.toPtr(*link));
        if (n->pid == pid) {
            node = n;
            break;
        }
        link = &n->next;
    }
    if (node == nullptr)
        return false;
    *link = node->next;
    ZQStatsBlock copy;
    if (node->name != 0 && node->block != 0) {
        ZQProcessMutex& m = nodeMutex(node);
        ZQProcessMutexLock nodeLock(m);
        copy = *blockOf(node);
    }
    copy.words[ZQStatsBlock::TOTAL_DISCONNECTS] = copy.words[ZQStatsBlock::TOTAL_CONNECTS];
    for (int w : {ZQStatsBlock::NORMAL_CONNECTS, ZQStatsBlock::VIRTUAL_CONNECTS, ZQStatsBlock::GROUP_CONNECTS,
                  ZQStatsBlock::SERVICE_CONNECTS, ZQStatsBlock::ADMIN_CONNECTS, ZQStatsBlock::DEBUG_CONNECTS})
        copy.words[w] = 0;
    mergeOwnCounters(copy);
    m_heap.free(m_heap.toPtr(node->name));
    node->name = 0;
    m_heap.free(m_heap.toPtr(node->block));
    node->block = 0;
    if (node == m_node)
        m_node = nullptr;
    m_heap.free(node);
    return true;
}

void ZQServerStats::mergeOwnCounters(const ZQStatsBlock& block)
{
    ZQProcessMutexLock lock(m_global);
    auto* global = static_cast<ZQStatsBlock*>(m_heap.toPtr(m_root->global));
    if (global == nullptr)
        return;
    ZQStatsBlock g = *global;
    addCounters(g, block);
    g.words[ZQStatsBlock::PHYSICAL_MEM] += block.words[ZQStatsBlock::PHYSICAL_MEM];
    for (int w : {ZQStatsBlock::BW_IN, ZQStatsBlock::BW_OUT, ZQStatsBlock::WORKING_THREADS,
                  ZQStatsBlock::TOTAL_THREADS, ZQStatsBlock::CPU_USAGE, ZQStatsBlock::MEMORY_USAGE})
        g.words[w] = 0;
    *global = g;
}

void ZQServerStats::addCounters(ZQStatsBlock& to, const ZQStatsBlock& from, bool withLoad)
{
    for (int w = ZQStatsBlock::MSG_IN; w <= ZQStatsBlock::MSG_DROPPED; ++w)
        to.words[w] += from.words[w];
    for (int w = ZQStatsBlock::READS; w <= ZQStatsBlock::SWF_REMOTE_MISSES; ++w)
        to.words[w] += from.words[w];
    for (int w : {ZQStatsBlock::BYTES_IN, ZQStatsBlock::BYTES_OUT, ZQStatsBlock::SERVER_BYTES_IN,
                  ZQStatsBlock::SERVER_BYTES_OUT})
        to.set64(w, to.get64(w) + from.get64(w));
    if (withLoad) {
        to.words[ZQStatsBlock::CPU_USAGE] += from.words[ZQStatsBlock::CPU_USAGE];
        to.words[ZQStatsBlock::PHYSICAL_MEM] += from.words[ZQStatsBlock::PHYSICAL_MEM];
    }
}

void ZQServerStats::aggregate(ZQStatsBlock& sum, int32_t& count)
{
    ZQProcessMutexLock lock(m_global);
    if (auto* global = static_cast<ZQStatsBlock*>(m_heap.toPtr(m_root->global))) {
        const ZQStatsBlock g = *global;
        addCounters(sum, g);
        sum.words[ZQStatsBlock::CPU_USAGE] += g.words[ZQStatsBlock::CPU_USAGE];
    }
    for (uint32_t h = m_root->first; h != 0;) {
        auto* node = static_cast<ZQStatsNode*>(m_heap.toPtr(h));
        h = node->next;
        if ((node->kind != 2 && node->kind != 3) || node->name == 0 || node->block == 0)
            continue;
        ZQStatsBlock copy;
        {
            ZQProcessMutexLock nodeLock(nodeMutex(node));
            copy = *blockOf(node);
        }
        addCounters(sum, copy, true);
        if (node->kind == 2)
            ++count;
    }
}

void ZQServerStats::aggregateCores(ZQStatsBlock& sum, int32_t& count, bool includeGlobal)
{
    ZQProcessMutexLock lock(m_global);
    if (includeGlobal) {
        if (auto* global = static_cast<ZQStatsBlock*>(m_heap.toPtr(m_root->global)))
            addCounters(sum, *global, true);
    }
    for (uint32_t h = m_root->first; h != 0;) {
        auto* node = static_cast<ZQStatsNode*>(m_heap.toPtr(h));
        h = node->next;
        if (node->kind != 2 || node->name == 0 || node->block == 0)
            continue;
        ZQStatsBlock copy;
        {
            ZQProcessMutexLock nodeLock(nodeMutex(node));
            copy = *blockOf(node);
        }
        if ((copy.words[ZQStatsBlock::FLAGS] & 0xFF) != 0) {
            addCounters(sum, copy, true);
            ++count;
        }
    }
}

void ZQServerStats::publish(const ZQStatsBlock& block)
{
    if (std::memcmp(&block, &m_lastPublished, sizeof(block)) == 0 || m_node == nullptr)
        return;
    m_lastPublished = block;
    ZQProcessMutexLock lock(*m_ownMutex);
    *blockOf(m_node) = block;
}

void ZQServerStats::reset()
{
    ZQProcessMutexLock lock(m_global);
    if (auto* global = static_cast<ZQStatsBlock*>(m_heap.toPtr(m_root->global)))
        *global = ZQStatsBlock();
    for (uint32_t h = m_root->first; h != 0;) {
        auto* node = static_cast<ZQStatsNode*>(m_heap.toPtr(h));
        h = node->next;
        if (node->name == 0 || node->block == 0)
            continue;
        ZQProcessMutexLock nodeLock(nodeMutex(node));
        *blockOf(node) = ZQStatsBlock();
    }
}

ZQStatsBlock ZQServerStats::globalBlock()
{
    ZQProcessMutexLock lock(m_global);
    auto* global = static_cast<ZQStatsBlock*>(m_heap.toPtr(m_root->global));
    return global != nullptr ? *global : ZQStatsBlock();
}

std::vector<std::pair<ZQString, double>> ZQServerStats::buildIOStatsObject(const ZQStatsBlock& b)
{
    using W = ZQStatsBlock;
    std::vector<std::pair<ZQString, double>> out;
    auto word = [&](const char16_t* name, int w) { out.emplace_back(ZQString(name), double(b.words[w])); };
    auto wide = [&](const char16_t* name, int w) { out.emplace_back(ZQString(name), double(b.get64(w))); };
    word(u"msg_in", W::MSG_IN);
    word(u"msg_out", W::MSG_OUT);
    word(u"msg_dropped", W::MSG_DROPPED);
    wide(u"bytes_in", W::BYTES_IN);
    wide(u"bytes_out", W::BYTES_OUT);
    word(u"reads", W::READS);
    word(u"writes", W::WRITES);
    word(u"bw_in", W::BW_IN);
    word(u"bw_out", W::BW_OUT);
    word(u"total_connects", W::TOTAL_CONNECTS);
    word(u"total_disconnects", W::TOTAL_DISCONNECTS);
    out.emplace_back(ZQString(u"connected"), double(b.connected()));
    word(u"normal_connects", W::NORMAL_CONNECTS);
    word(u"virtual_connects", W::VIRTUAL_CONNECTS);
    word(u"group_connects", W::GROUP_CONNECTS);
    word(u"service_connects", W::SERVICE_CONNECTS);
    word(u"service_requests", W::SERVICE_REQUESTS);
    word(u"admin_connects", W::ADMIN_CONNECTS);
    word(u"debug_connects", W::DEBUG_CONNECTS);
    word(u"total_threads", W::TOTAL_THREADS);
    word(u"working_threads", W::WORKING_THREADS);
    word(u"swf_verification_attempts", W::SWF_ATTEMPTS);
    word(u"swf_verification_exceptions", W::SWF_EXCEPTIONS);
    word(u"swf_verification_failures", W::SWF_FAILURES);
    word(u"swf_verification_unsupported_rejects", W::SWF_UNSUPPORTED_REJECTS);
    word(u"swf_verification_matches", W::SWF_MATCHES);
    word(u"swf_verification_remote_misses", W::SWF_REMOTE_MISSES);
    wide(u"server_bytes_in", W::SERVER_BYTES_IN);
    wide(u"server_bytes_out", W::SERVER_BYTES_OUT);
    return out;
}
