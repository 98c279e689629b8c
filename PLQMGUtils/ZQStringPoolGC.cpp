// Garbage collection of the string pool: frees the interned blocks whose
// count has fallen to 0 and reports what it did, measuring its own cost.
#include <cstdint>
#include <vector>

#include "PLQMGUtils/DiagnosticLogger.h"
#include "PLQMGUtils/DiagnosticMessage.h"
#include "PLQMGUtils/ZQStrUtil.h"
#include "PLQMGUtils/ZQString.h"
#include "PLQMGUtils/ZQStringPool.h"
#include "PLQMGUtils/ZQStringPool_internal.h"
#include "PLQMGUtils/ZQTime.h"

namespace {

// A length whose walk takes this long is reported in detail.
const int64_t kSlowLengthMs = 100;
// The clock is read only every this many entries of a length.
const int kClockEvery = 100;

struct Figures {
    long long entries = 0;
    long long bytes = 0;
    long long freedEntries = 0;
    long long freedBytes = 0;

    void add(const Figures& o)
    {
        entries += o.entries;
        bytes += o.bytes;
        freedEntries += o.freedEntries;
        freedBytes += o.freedBytes;
    }
};

ZQString figuresLine(const char16_t* label, const Figures& f, int64_t ms)
{
    ZQString line;
    line.format(u"  %S: %lld/%lld (%lld/%lld bytes) in %lldms", label, f.freedEntries, f.entries, f.freedBytes,
                f.bytes, static_cast<long long>(ms));
    return line;
}

// One side of the pool: unitSize 1 (UTF-8) or 2 (UCS-2). Returns the units
// freed; the report lines are appended to lines.
long collectSide(ZQStringSubPool* subPools, ZQStringTable** tables, int unitSize, const char16_t* header,
                 std::vector<ZQString>& lines)
{
    const int64_t sideStart = ZQTime::GetTime64();
    std::vector<ZQString> report{ZQString(header)};
    Figures total;
    bool anySlow = false;
    long freedUnits = 0;

    for (int length = 0; length <= ZQStringPool::s_maxPoolStringSize; ++length) {
        const int64_t lengthStart = ZQTime::GetTime64();
        ZQStringSubPool& sub = subPools[length];
        Figures figures;
        bool slow = false;
        // A block's size in the report: header, characters and terminator.
        const long long blockBytes = unitSize == 1 ? length + 5 : 2LL * length + 6;
        {
            ZQMutexLock lock(sub.m_mutex);
            if (ZQStringTable* table = tables[length]) {
                auto& entries = table->entries;
                for (auto it = entries.begin(); it != entries.end();) {
                    ++figures.entries;
                    figures.bytes += blockBytes;
                    if (it->second == 0) {
                        const unsigned char* block = it->first;
                        it = entries.erase(it);
                        zqpool::freeBlock(block);
                        sub.m_units -= length;
                        ++figures.freedEntries;
                        figures.freedBytes += blockBytes;
                        freedUnits += length;
                    } else {
                        ++it;
                    }
                    if (!slow && figures.entries % kClockEvery == 0 &&
                        ZQTime::GetTime64() - lengthStart >= kSlowLengthMs)
                        slow = true;
                }
            }
        }
        if (slow) {
            anySlow = true;
            ZQString label;
            label.format(u"%5d", length);
            report.push_back(figuresLine(label.c_str(), figures, ZQTime::GetTime64() - lengthStart));
        }
        total.add(figures);
    }

    const int64_t elapsed = ZQTime::GetTime64() - sideStart;
    if (!anySlow) {
        if (total.freedEntries > 0) {
            ZQString line;
            line.format(u"%S %lldms", header, static_cast<long long>(elapsed));
            lines.push_back(line);
        }
        return freedUnits;
    }
    lines.insert(lines.end(), report.begin(), report.end());
    lines.push_back(figuresLine(u"Total", total, elapsed));
    return freedUnits;
}

// Leaves the collection counter as it found it, also when a side throws.
class CollectionTicket {
public:
    explicit CollectionTicket(volatile int& counter) : m_counter(counter)
    {
        m_first = __atomic_add_fetch(&m_counter, 1, __ATOMIC_SEQ_CST) == 1;
    }
    ~CollectionTicket() { __atomic_sub_fetch(&m_counter, 1, __ATOMIC_SEQ_CST); }
    CollectionTicket(const CollectionTicket&) = delete;
    CollectionTicket& operator=(const CollectionTicket&) = delete;

    // True when no other collection is running.
    bool first() const { return m_first; }

private:
    volatile int& m_counter;
    bool m_first;
};

const int kFacility = 258;
const int kPlainTextId = 0x40000495;

} // namespace

long ZQStringPool::collectGarbage()
{
    std::vector<ZQString> lines;
    long freed = 0;
    {
        CollectionTicket ticket(m_gcCounter);
        if (!ticket.first())
            return 0;
        freed += collectSide(m_utf8SubPools, m_utf8Tables, 1, u"String Pool GC(UTF-8):", lines);
        freed += collectSide(m_ucs2SubPools, m_ucs2Tables, 2, u"String Pool GC(UCS-2):", lines);
    }
    // Logged after every lock is released; the logger is reached only when
    // there is something to log.
    if (lines.empty())
        return freed;
    DiagnosticLogger* logger = DiagnosticLogger::Instance();
    for (const ZQString& line : lines)
        logger->log(InformationMessage(kFacility, kPlainTextId, line));
    return freed;
}

long ZQStrUtil::collectGarbage()
{
    return poolInstance()->collectGarbage();
}
