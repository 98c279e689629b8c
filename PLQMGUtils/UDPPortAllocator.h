// UDPPortAllocator: local UDP ports 49152..65535 handed out from a table
// shared by every process of the machine, in a named shared-memory heap
// under a named process mutex.
//
// Each attached process has a record in the heap; a port's table byte is
// the owner record's index (non-zero means taken). Attaching first frees the
// ports of records whose process no longer exists, so a crashed process
// does not keep its ports for ever.
//
// Threads: allocate and release from any thread; the process mutex also
// serialises the threads of one process.
#ifndef KVR_PLQMGUTILS_UDPPORTALLOCATOR_H
#define KVR_PLQMGUTILS_UDPPORTALLOCATOR_H

#include <cstdint>
#include <set>

#include "PLQMGUtils/ZQProcessMutex.h"
#include "PLQMGUtils/ZQShrMemHeap.h"
#include "PLQMGUtils/ZQString.h"

class UDPPortAllocator {
public:
    // name: the heap's name ("UDPPortAllocator"); the mutex is name +
    // "_mtx". Tests pass names of their own.
    explicit UDPPortAllocator(unsigned heapSize, const ZQString& name = u"UDPPortAllocator");
    // Releases this process's ports and its record; the last process frees
    // the table.
    virtual ~UDPPortAllocator();
    UDPPortAllocator(const UDPPortAllocator&) = delete;
    UDPPortAllocator& operator=(const UDPPortAllocator&) = delete;

    // The lowest free port, now held by this allocator; 0 when none is free.
    uint16_t allocate();
    // A port this allocator does not hold is reported and left alone.
    void release(uint16_t port);

    uint16_t getLowest() const { return m_lowest; }
    uint16_t getHighest() const { return m_highest; }

private:
    struct Record;
    uint8_t* table() const;
    void attach();
    void detach();
    void reapDead();

    ZQShrMemHeap m_heap;
    ZQProcessMutex m_mutex;
    uint32_t* m_root;
    Record* m_record;
    uint16_t m_lowest;
    uint16_t m_highest;
    std::set<uint16_t> m_ports;
};

#endif
