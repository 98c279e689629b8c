// ZQShrMemHeap: a malloc/free heap inside a named shared-memory mapping.
//
// Every process that initialises the same name maps the same memory at its
// own address, so whatever is stored in the heap refers to other heap
// memory by byte offsets from the start of the mapping (0 means none). The
// layout below is shared between processes byte for byte: a 168-byte
// header at offset 0, the owner's root area behind it, then the blocks,
// each with a 24-byte header. Free blocks are filed in 18 size classes and
// taken first fit; freed neighbours merge at once and a free block at the
// end is handed back to the break.
//
// Names: the heap's lock is the process mutex name + "_shm_mtx", the
// mapping name + "_shm_mem". The first process to initialise a name
// creates and formats the heap; later ones attach to it unchanged. The
// memory is gone when the last process has destroyed its heap object.
//
// Threads: malloc and free may be called from any thread of any process;
// they serialise on the heap's lock. A heap whose mapping cannot be created
// or mapped ends the process (exit code 100) after an error message.
#ifndef KVR_PLQMGUTILS_ZQSHRMEMHEAP_H
#define KVR_PLQMGUTILS_ZQSHRMEMHEAP_H

#include <cstdint>

#include "PLQMGUtils/ZQProcessMutex.h"
#include "PLQMGUtils/ZQString.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the heap layout is little-endian");

// A circular, doubly linked list element; an empty head points to itself.
struct tagQElem {
    uint32_t next;
    uint32_t prev;
};

struct tagShrMemHeader {
    uint8_t initialised;
    uint8_t reserved[3];
    uint32_t breakOffset;
    tagQElem blockList;
    tagQElem sizeClassLists[18];
    uint32_t topSizeClass; // offset of the highest head that may hold blocks
    uint32_t rootOffset;
};

struct tagOverHead {
    tagQElem addressLink;
    tagQElem sizeClassLink; // only while free
    uint32_t magic;
    uint32_t blockSize; // with this header
};

static_assert(sizeof(tagQElem) == 8);
static_assert(sizeof(tagShrMemHeader) == 168);
static_assert(sizeof(tagOverHead) == 24);

class ZQShrMemHeap {
public:
    // rootBytes: the owner's zeroed area behind the header; heapBytes: the
    // mapping's size. With initNow the heap is initialised at once.
    ZQShrMemHeap(const ZQString& name, unsigned rootBytes, unsigned heapBytes, bool initNow);
    ~ZQShrMemHeap();
    ZQShrMemHeap(const ZQShrMemHeap&) = delete;
    ZQShrMemHeap& operator=(const ZQShrMemHeap&) = delete;

    // init for owners that construct without initNow; once per object.
    void runInit(const ZQString& name, unsigned rootBytes, unsigned heapBytes);

    // Null when the heap is exhausted. The block belongs to the heap, not
    // to the process: any process may free it.
    void* malloc(unsigned bytes);
    // Null, and a block freed before, do nothing.
    void free(void* p);

    // The offset of p from the heap's base (asserted above the base).
    unsigned toHandle(const void* p) const;
    // Null for 0.
    void* toPtr(unsigned offset) const;
    // The offset of the root area.
    unsigned getContext() const;
    // Does nothing: the memory goes with the last holder.
    void remove();

private:
    friend class ZQIpcQueue;

    void init(const ZQString& name, unsigned rootBytes, unsigned heapBytes);
    void* internalMalloc(unsigned bytes);
    void internalFree(void* p);
    void mlfree_end();
    static int mlindx(unsigned bytes);
    void mllcerr(const char* text);
    void insque(tagQElem* elem, tagQElem* pred);
    void remque(tagQElem* elem);
    int brk(void* newBreak);
    void* sbrk(int increment);
    void* currbrk() const;
    tagQElem* TO_PTR(unsigned offset) const;
    unsigned TO_OFFSET(const tagQElem* elem) const;
    static tagQElem* TOADJ(tagOverHead* block) { return &block->addressLink; }
    static tagOverHead* FROMADJ(tagQElem* elem) { return reinterpret_cast<tagOverHead*>(elem); }
    static tagQElem* TOBUK(tagOverHead* block) { return &block->sizeClassLink; }
    static tagOverHead* FROMBUK(tagQElem* elem)
    {
        return reinterpret_cast<tagOverHead*>(reinterpret_cast<char*>(elem) - sizeof(tagQElem));
    }
    tagOverHead* blockAt(unsigned offset) const;
    tagQElem* classHead(int k) const;
    void fileFree(tagOverHead* block);

    // The heap lock, with the check of the heap's lists after a take-over
    // from a process that died holding it.
    void lockHeap();
    void unlockHeap();
    void repair();
    // For owners that check their own records after a take-over: whether
    // the user memory at offset is an allocated block of at least bytes.
    bool isAllocated(unsigned offset, unsigned bytes);
    // The cheap form for every message: the bytes lie inside the mapping
    // behind the header of an allocated block of at least that many bytes.
    // Reads only that header (no walk), under the heap lock, as a neighbour's
    // free may rewrite it; catches offsets and lengths that are out of range
    // or point at no block, not every forgery.
    bool holdsBlock(unsigned offset, unsigned bytes);

    ZQString m_name;
    ZQProcessMutex m_mutex;
    tagShrMemHeader* m_header; // the view base
    unsigned m_heapSize;
    unsigned m_rootBytes;
    bool m_initialised;
    void* m_mapping; // zqShmObject*
    bool m_warnWhenFull;
};

#endif
