// The shared-memory heap: first fit in size classes over a break.
#include "PLQMGUtils/ZQShrMemHeap.h"

#include <cstdlib>
#include <cstring>

#include "PLQMGUtils/DiagnosticLogger.h"
#include "PLQMGUtils/DiagnosticMessage.h"
#include "PLQMGUtils/ZQAssert.h"
#include "PLQMGUtils/ZQMBString.h"
#include "PLQMGUtils/ZQThread.h"
#include "platform/zqSharedMemory.h"

namespace {

// Hands out blocks of a shared mapping and keeps all its bookkeeping in that mapping as offsets,
// since each process sees it at another address. A block sits on one list in address order and,
// while free, also on the list of its size class. malloc searches the class lists first and moves
// the break only when none fits; free merges neighbours through the address list and lowers the
// break again. The list helpers take no lock themselves, so they run between lockHeap and
// unlockHeap, or under the mutex in init. A lock taken over from a dead process leads to repair
// before the lists are used.
const uint32_t kMagicFree = 0x548A934Cu;
const uint32_t kMagicUsed = 0xC139569Au;
const unsigned kHeaderSize = sizeof(tagShrMemHeader);
const unsigned kOverhead = sizeof(tagOverHead);
// These offsets must match tagShrMemHeader: the block list follows the flag bytes and the break at
// 8, the class heads start at 16, and 18 heads of 8 bytes end at 160.
const unsigned kBlockListOffset = 0x08;
const unsigned kFirstClassOffset = 0x10;
const int kClasses = 18;
// Inclusive upper limits of block sizes, header counted. The last class has no limit and takes
// whatever is above 2097152.
const unsigned kClassLimits[kClasses - 1] = {0,     64,     128,    256,    512,     1024,    2048,   4096,   8192,
                                             16384, 32768, 65536, 131072, 262144, 524288, 1048576, 2097152};

const int kFacility = 258;
const int kCreateFailed = static_cast<int>(0xC00004CDu);
const int kMapFailed = static_cast<int>(0xC00004CEu);
const int kNearlyFull = static_cast<int>(0x800004CBu);
const char kHeaderSource[] = "PLQMGUtils/ZQShrMem";

unsigned align4(unsigned n) { return (n + 3u) & ~3u; }

} // namespace

ZQShrMemHeap::ZQShrMemHeap(const ZQString& name, unsigned rootBytes, unsigned heapBytes, bool initNow)
    : m_name(name), m_mutex(name + u"_shm_mtx"), m_header(nullptr), m_heapSize(0), m_rootBytes(0),
      m_initialised(false), m_mapping(nullptr), m_warnWhenFull(true)
{
    if (initNow)
        init(name, rootBytes, heapBytes);
}

ZQShrMemHeap::~ZQShrMemHeap()
{
    if (m_mapping != nullptr) {
        auto* mapping = static_cast<zqShmObject*>(m_mapping);
        zqShmClose(mapping);
        delete mapping;
    }
}

void ZQShrMemHeap::runInit(const ZQString& name, unsigned rootBytes, unsigned heapBytes)
{
    init(name, rootBytes, heapBytes);
}

void ZQShrMemHeap::init(const ZQString& name, unsigned rootBytes, unsigned heapBytes)
{
    if (m_initialised)
        return;
    // Set before the work is done, so a second call returns at once and cannot map the memory
    // twice.
    m_initialised = true;
    if (heapBytes == 0)
        DumpAssertMessage(kHeaderSource, 87);
    m_heapSize = heapBytes;
    m_rootBytes = rootBytes;

    // Held from opening to formatting, so that another process cannot attach to a half-built
    // header.
    m_mutex.lockMutex();
    auto* mapping = new zqShmObject;
    ZQString mappingName = name + u"_shm_mem";
    zqShmResult rc = heapBytes == 0 ? ZQ_SHM_CREATE_FAILED
                                    : zqShmOpen(zqShmName('s', mappingName.toMultiByte().c_str()), heapBytes,
                                                nullptr, mapping);
    if (rc != ZQ_SHM_OK) {
        delete mapping;
        ErrorMessage message(kFacility, rc == ZQ_SHM_MAP_FAILED ? kMapFailed : kCreateFailed,
                             ZQString::toString(zqGetPID()), name);
        DiagnosticLogger::Instance()->log(message);
        // std::exit does not unwind this frame, so the mutex is released by hand for the other
        // processes.
        m_mutex.unlockMutex();
        std::exit(100);
    }
    m_mapping = mapping;
    m_header = static_cast<tagShrMemHeader*>(mapping->base);
    // An older mapping may be smaller than asked for; never reach past it.
    if (mapping->size < m_heapSize)
        m_heapSize = static_cast<unsigned>(mapping->size);

    // A mapping whose creator died before formatting it is new as well.
    if (mapping->created || m_header->initialised == 0) {
        tagShrMemHeader* h = m_header;
        h->initialised = 1;
        h->breakOffset = kHeaderSize;
        // An empty list is a head whose links hold its own offset; zeros would not do, as offset 0
        // is the header itself.
        h->blockList.next = h->blockList.prev = kBlockListOffset;
        for (int k = 0; k < kClasses; ++k)
            h->sizeClassLists[k].next = h->sizeClassLists[k].prev = kFirstClassOffset + 8u * k;
        h->topSizeClass = kFirstClassOffset;
        h->rootOffset = kHeaderSize;
        if (kHeaderSize < m_heapSize) {
            unsigned n = rootBytes < m_heapSize - kHeaderSize ? rootBytes : m_heapSize - kHeaderSize;
            std::memset(reinterpret_cast<char*>(h) + kHeaderSize, 0, n);
        }
        // Blocks start behind the root area: 100 root bytes put the break at 168 + 100 = 268.
        h->breakOffset += rootBytes;
    } else if (m_mutex.wasAbandoned()) {
        repair();
    }
    m_mutex.unlockMutex();
}

void* ZQShrMemHeap::malloc(unsigned bytes)
{
    if (m_header == nullptr)
        return nullptr;
    lockHeap();
    void* p = internalMalloc(bytes);
    unlockHeap();
    return p;
}

void ZQShrMemHeap::free(void* p)
{
    if (m_header == nullptr || p == nullptr)
        return;
    lockHeap();
    internalFree(p);
    unlockHeap();
}

unsigned ZQShrMemHeap::toHandle(const void* p) const
{
    const char* base = reinterpret_cast<const char*>(m_header);
    const char* q = static_cast<const char*>(p);
    // An offset of 0 is reserved for "none", so the base itself has no valid handle.
    if (!(q > base))
        DumpAssertMessage(kHeaderSource, 171);
    return static_cast<unsigned>(q - base);
}

void* ZQShrMemHeap::toPtr(unsigned offset) const
{
    if (offset == 0 || m_header == nullptr)
        return nullptr;
    return reinterpret_cast<char*>(m_header) + offset;
}

unsigned ZQShrMemHeap::getContext() const
{
    return m_header != nullptr ? m_header->rootOffset : 0;
}

void ZQShrMemHeap::remove()
{
}

void ZQShrMemHeap::lockHeap()
{
    m_mutex.lockMutex();
    // The dead holder may have left a list half linked, so the lists are mended before the caller
    // touches them.
    if (m_mutex.wasAbandoned())
        repair();
}

void ZQShrMemHeap::unlockHeap()
{
    m_mutex.unlockMutex();
}

tagOverHead* ZQShrMemHeap::blockAt(unsigned offset) const
{
    return reinterpret_cast<tagOverHead*>(reinterpret_cast<char*>(m_header) + offset);
}

tagQElem* ZQShrMemHeap::classHead(int k) const
{
    return TO_PTR(kFirstClassOffset + 8u * static_cast<unsigned>(k));
}

int ZQShrMemHeap::mlindx(unsigned bytes)
{
    // The first limit that is large enough wins: 64 gives class 1, 65 gives class 2, and 3000000
    // passes all limits and gives class 17.
    for (int k = 0; k < kClasses - 1; ++k) {
        if (bytes <= kClassLimits[k])
            return k;
    }
    return kClasses - 1;
}

void ZQShrMemHeap::mllcerr(const char*)
{
}

void ZQShrMemHeap::insque(tagQElem* elem, tagQElem* pred)
{
    unsigned e = TO_OFFSET(elem);
    // The new element gets both links before its neighbours point to it, and pred->next changes
    // last because the line above still needs the old successor. With an empty list pred is its
    // own successor, and the same steps work.
    elem->next = pred->next;
    elem->prev = TO_OFFSET(pred);
    TO_PTR(pred->next)->prev = e;
    pred->next = e;
}

void ZQShrMemHeap::remque(tagQElem* elem)
{
    TO_PTR(elem->prev)->next = elem->next;
    TO_PTR(elem->next)->prev = elem->prev;
}

void ZQShrMemHeap::fileFree(tagOverHead* block)
{
    tagQElem* head = classHead(mlindx(block->blockSize));
    // Filed at the front, so the block freed last in a class is tried first.
    insque(TOBUK(block), head);
    unsigned headOffset = TO_OFFSET(head);
    // The mark only rises here and is not lowered when a class runs empty. It is an upper bound
    // for the search in internalMalloc, not proof that the class holds a block.
    if (headOffset > m_header->topSizeClass)
        m_header->topSizeClass = headOffset;
}

int ZQShrMemHeap::brk(void* newBreak)
{
    // A break below the base turns into a huge unsigned value and is refused by the same test.
    uint64_t offset = static_cast<uint64_t>(static_cast<char*>(newBreak) - reinterpret_cast<char*>(m_header));
    // The last byte of the heap is never handed out.
    if (offset >= m_heapSize)
        return -1;
    // Checked at each successful move, also when free lowers the break: in a heap of 1000 bytes, a
    // break of 950 warns and one of 900 does not.
    if (m_warnWhenFull && m_heapSize != 0 && static_cast<double>(offset) / m_heapSize > 0.9) {
        WarningMessage message(kFacility, kNearlyFull, m_name);
        DiagnosticLogger::Instance()->log(message);
    }
    m_header->breakOffset = static_cast<uint32_t>(offset);
    return 0;
}

void* ZQShrMemHeap::sbrk(int increment)
{
    char* old = static_cast<char*>(currbrk());
    // Failure is the address -1, as with the Unix call, because null is not the error value here.
    if (brk(old + increment) != 0)
        return reinterpret_cast<void*>(-1);
    return old;
}

void* ZQShrMemHeap::currbrk() const
{
    return reinterpret_cast<char*>(m_header) + m_header->breakOffset;
}

tagQElem* ZQShrMemHeap::TO_PTR(unsigned offset) const
{
    if (!(offset < m_heapSize))
        DumpAssertMessage(kHeaderSource, 205);
    return reinterpret_cast<tagQElem*>(reinterpret_cast<char*>(m_header) + offset);
}

unsigned ZQShrMemHeap::TO_OFFSET(const tagQElem* elem) const
{
    const char* base = reinterpret_cast<const char*>(m_header);
    const char* e = reinterpret_cast<const char*>(elem);
    if (e < base)
        DumpAssertMessage(kHeaderSource, 206);
    return static_cast<unsigned>(e - base);
}

void* ZQShrMemHeap::internalMalloc(unsigned bytes)
{
    // This also keeps the rounding below from wrapping: 0xFFFFFFFF would round to 0 and pass as a
    // request of 24 bytes.
    if (bytes > m_heapSize)
        return nullptr;
    const unsigned size = align4(bytes) + kOverhead;
    const int top = static_cast<int>((m_header->topSizeClass - kFirstClassOffset) / 8u);
    // The first class can hold blocks that are too small, hence the size test inside. A request
    // for 100 bytes needs 124 and starts in class 2, which covers 65 to 128; a block of 100 there
    // is passed over. Every block in a higher class is large enough.
    for (int k = mlindx(size); k <= top && k < kClasses; ++k) {
        tagQElem* head = classHead(k);
        for (tagQElem* e = TO_PTR(head->next); e != head; e = TO_PTR(e->next)) {
            tagOverHead* block = FROMBUK(e);
            if (block->blockSize < size)
                continue;
            remque(e);
            unsigned rest = block->blockSize - size;
            // The rest is split off only if it can hold a header and some data. A block of 200
            // serving 124 leaves 76, which becomes a free block; a rest of 24 or less stays with
            // the caller as slack.
            if (rest > kOverhead) {
                auto* split = reinterpret_cast<tagOverHead*>(reinterpret_cast<char*>(block) + size);
                split->blockSize = rest;
                split->magic = kMagicFree;
                // Linked directly behind the block it was cut from, which keeps the list in
                // address order; merging, repair and isAllocated depend on that.
                insque(TOADJ(split), TOADJ(block));
                fileFree(split);
                block->blockSize = size;
            }
            block->magic = kMagicUsed;
            return block + 1;
        }
    }

    unsigned p = align4(m_header->breakOffset);
    // Added in 64 bits so that a large size cannot wrap round and seem to fit.
    if (static_cast<uint64_t>(p) + size >= m_heapSize)
        return nullptr;
    if (brk(reinterpret_cast<char*>(m_header) + p + size) != 0)
        return nullptr;
    tagOverHead* block = blockAt(p);
    block->blockSize = size;
    // Memory taken at the break has the highest address, so the block goes to the end of the list.
    insque(TOADJ(block), TO_PTR(m_header->blockList.prev));
    block->magic = kMagicUsed;
    return block + 1;
}

void ZQShrMemHeap::internalFree(void* p)
{
    if (p == nullptr)
        return;
    const char* base = reinterpret_cast<const char*>(m_header);
    const char* q = static_cast<const char*>(p);
    // A pointer outside the block area cannot be one of ours; its "header"
    // is not even ours to read.
    if (q < base + kHeaderSize + kOverhead || q >= base + m_header->breakOffset) {
        mllcerr("attempt to free memory not allocated with malloc!\n");
        return;
    }
    auto* block = reinterpret_cast<tagOverHead*>(const_cast<char*>(q) - kOverhead);
    // The magic tells a block that is already free from one in use, so a second free changes
    // nothing.
    if (block->magic == kMagicFree)
        return;
    if (block->magic != kMagicUsed) {
        mllcerr("attempt to free memory not allocated with malloc!\n");
        return;
    }

    unsigned offset = TO_OFFSET(TOADJ(block));
    unsigned prevOffset = block->addressLink.prev;
    if (prevOffset != kBlockListOffset) {
        tagOverHead* prev = blockAt(prevOffset);
        // Being neighbours on the list is not enough, the blocks must also touch: one at 180 with
        // 64 bytes ends at 244, so it absorbs a block at 244. It leaves its class list first,
        // because its new size may belong to another class.
        if (prev->magic == kMagicFree && prevOffset + prev->blockSize == offset) {
            remque(TOBUK(prev));
            remque(TOADJ(block));
            prev->blockSize += block->blockSize;
            // The absorbed header is now plain memory; clearing its magic stops a late free of the
            // old pointer from taking it for a block.
            block->magic = 0;
            block = prev;
            offset = prevOffset;
        }
    }
    // After a merge with the predecessor, block is that predecessor, and remque has already made
    // its next link point past the absorbed block.
    unsigned nextOffset = block->addressLink.next;
    if (nextOffset != kBlockListOffset) {
        tagOverHead* next = blockAt(nextOffset);
        if (next->magic == kMagicFree && offset + block->blockSize == nextOffset) {
            remque(TOBUK(next));
            remque(TOADJ(next));
            block->blockSize += next->blockSize;
            next->magic = 0;
        }
    }
    block->magic = kMagicFree;
    fileFree(block);
    // Runs last, when the merged block is complete, so that the whole free tail is given back at
    // once.
    mlfree_end();
}

void ZQShrMemHeap::mlfree_end()
{
    if (m_header->blockList.next == kBlockListOffset)
        return;
    unsigned lastOffset = m_header->blockList.prev;
    tagOverHead* last = blockAt(lastOffset);
    // With a last free block at 1000 of 200 bytes and the break at 1200, the break returns to
    // 1000. The block leaves both lists first, since its header will lie beyond the break.
    if (last->magic == kMagicFree && lastOffset + last->blockSize == m_header->breakOffset) {
        last->magic = 0;
        remque(TOADJ(last));
        remque(TOBUK(last));
        brk(last);
    }
}

// A process died holding the heap lock, perhaps half-way through malloc or
// free. The block list is walked and cut at the first block that does not
// hold together (what lies behind it is lost, not trusted); the free lists
// are filed again from the blocks that remain.
void ZQShrMemHeap::repair()
{
    tagShrMemHeader* h = m_header;
    // The root size comes from this object, not from the shared header, so all processes must pass
    // the same value; a larger one here would make the walk reject valid first blocks.
    const unsigned start = align4(kHeaderSize + m_rootBytes);
    unsigned limit = h->breakOffset < m_heapSize ? h->breakOffset : m_heapSize - 1;
    unsigned prevOffset = kBlockListOffset;
    unsigned end = start;
    unsigned cur = h->blockList.next;
    while (cur != kBlockListOffset) {
        // Each block must start at or after the end of the one before. That rules out overlaps and
        // also loops, so the walk ends even on damaged links.
        if (cur < end || cur % 4 != 0 || static_cast<uint64_t>(cur) + kOverhead > limit)
            break;
        tagOverHead* b = blockAt(cur);
        // The size is checked before it is used to find the block's end, and the back link must
        // name the block just visited.
        if (b->blockSize < kOverhead || b->blockSize % 4 != 0 || static_cast<uint64_t>(cur) + b->blockSize > limit
            || (b->magic != kMagicFree && b->magic != kMagicUsed) || b->addressLink.prev != prevOffset)
            break;
        prevOffset = cur;
        end = cur + b->blockSize;
        cur = b->addressLink.next;
    }
    if (cur != kBlockListOffset)
        DumpAssertMessage(kHeaderSource, 300);
    // Closes the ring at the last good block, or makes the head point to itself when none was
    // good.
    TO_PTR(prevOffset)->next = kBlockListOffset;
    h->blockList.prev = prevOffset;
    if (prevOffset != kBlockListOffset)
        h->breakOffset = end;
    else if (h->breakOffset < kHeaderSize + m_rootBytes || h->breakOffset >= m_heapSize)
        h->breakOffset = kHeaderSize + m_rootBytes;

    // The class lists are emptied rather than mended: the magic of the surviving blocks is enough
    // to build them again.
    for (int k = 0; k < kClasses; ++k)
        h->sizeClassLists[k].next = h->sizeClassLists[k].prev = kFirstClassOffset + 8u * k;
    h->topSizeClass = kFirstClassOffset;
    for (unsigned off = h->blockList.next; off != kBlockListOffset; off = blockAt(off)->addressLink.next) {
        if (blockAt(off)->magic == kMagicFree)
            fileFree(blockAt(off));
    }
    mlfree_end();
}

bool ZQShrMemHeap::holdsBlock(unsigned offset, unsigned bytes)
{
    // The smallest possible offset is 168 + 24 = 192; anything lower would put the block header
    // inside the heap header.
    if (m_header == nullptr || offset < kHeaderSize + kOverhead || (offset & 3u) != 0)
        return false;
    if (static_cast<uint64_t>(offset) + bytes > m_heapSize)
        return false;
    lockHeap();
    const tagOverHead* b = blockAt(offset - kOverhead);
    // blockSize is compared with the overhead before the subtraction, which would otherwise wrap
    // to a huge value and accept any length.
    const bool held = b->magic == kMagicUsed && b->blockSize >= kOverhead && b->blockSize - kOverhead >= bytes &&
                      static_cast<uint64_t>(offset) - kOverhead + b->blockSize <= m_heapSize;
    unlockHeap();
    return held;
}

bool ZQShrMemHeap::isAllocated(unsigned offset, unsigned bytes)
{
    if (m_header == nullptr || offset < kOverhead)
        return false;
    bool found = false;
    lockHeap();
    const unsigned target = offset - kOverhead;
    // Address order allows the walk to stop once it has passed the target. Offset 204 looks for a
    // block that starts exactly at 180; a pointer into the middle of a block is not found.
    for (unsigned off = m_header->blockList.next; off != kBlockListOffset && off <= target;
         off = blockAt(off)->addressLink.next) {
        if (off == target) {
            tagOverHead* b = blockAt(off);
            found = b->magic == kMagicUsed && b->blockSize - kOverhead >= bytes;
            break;
        }
    }
    unlockHeap();
    return found;
}
