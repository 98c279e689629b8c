#include "PLQMGUtils/UDPPortAllocator.h"

#include <cstring>
#include <ctime>

#include "PLQMGUtils/ZQAssert.h"
#include "PLQMGUtils/ZQProcess.h"
#include "PLQMGUtils/ZQThread.h"

// The 56-byte record shared with other processes.
struct UDPPortAllocator::Record {
    uint32_t state; // 1 attached, 2 detaching
    uint32_t index; // the byte this process's ports carry in the table
    uint32_t reserved1;
    uint32_t pid;
    uint32_t reserved2[2];
    // 64-bit creation time as two words: heap blocks are 4-byte aligned.
    uint32_t created[2];
    uint32_t reserved3[2];
    uint32_t tableOffset;
    uint32_t portCount;
    uint32_t next;
    uint32_t reserved4;
};

UDPPortAllocator::UDPPortAllocator(unsigned heapSize, const ZQString& name)
    : m_heap(name, 4, heapSize, true), m_mutex([&] {
          ZQString n = name;
          n += u"_mtx";
          return n;
      }()),
      m_root(static_cast<uint32_t*>(m_heap.toPtr(m_heap.getContext()))), m_record(nullptr), m_lowest(49152),
      m_highest(65535)
{
    static_assert(sizeof(Record) == 56, "the shared record is 56 bytes");
    attach();
}

UDPPortAllocator::~UDPPortAllocator()
{
    detach();
}

uint8_t* UDPPortAllocator::table() const
{
    return m_record == nullptr ? nullptr : static_cast<uint8_t*>(m_heap.toPtr(m_record->tableOffset));
}

void UDPPortAllocator::reapDead()
{
    uint32_t* link = m_root;
    while (*link != 0) {
        auto* r = static_cast<Record*>(m_heap.toPtr(*link));
        unsigned long error = 0;
        int pid = int(r->pid);
        bool gone = pid != zqGetPID() && !zqIsProcessAlive(pid, &error) && error == 0;
        if (!gone) {
            link = &r->next;
            continue;
        }
        auto* t = static_cast<uint8_t*>(m_heap.toPtr(r->tableOffset));
        for (uint32_t i = 0; t != nullptr && i < r->portCount; ++i) {
            if (t[i] == uint8_t(r->index))
                t[i] = 0;
        }
        *link = r->next;
        m_heap.free(r);
    }
}

void UDPPortAllocator::attach()
{
    ZQProcessMutexLock lock(m_mutex);
    uint32_t count = uint32_t(m_highest) - m_lowest + 1;
    reapDead();
    uint32_t tableOffset;
    if (*m_root == 0) {
        void* t = m_heap.malloc(count);
        if (t == nullptr)
            return;
        std::memset(t, 0, count);
        tableOffset = m_heap.toHandle(t);
    } else {
        tableOffset = static_cast<Record*>(m_heap.toPtr(*m_root))->tableOffset;
    }
    // The smallest index no other record uses.
    bool used[256] = {};
    for (uint32_t o = *m_root; o != 0; o = static_cast<Record*>(m_heap.toPtr(o))->next)
        used[static_cast<Record*>(m_heap.toPtr(o))->index & 0xFF] = true;
    uint32_t index = 1;
    while (index < 255 && used[index])
        ++index;
    auto* r = static_cast<Record*>(m_heap.malloc(sizeof(Record)));
    if (r == nullptr)
        return;
    std::memset(r, 0, sizeof(Record));
    r->tableOffset = tableOffset;
    r->portCount = count;
    int64_t now = int64_t(std::time(nullptr));
    std::memcpy(r->created, &now, sizeof(now));
    r->pid = uint32_t(zqGetPID());
    r->index = index;
    r->state = 1;
    r->next = *m_root;
    *m_root = m_heap.toHandle(r);
    m_record = r;
}

void UDPPortAllocator::detach()
{
    while (!m_ports.empty())
        release(*m_ports.begin());
    if (m_record == nullptr)
        return;
    ZQProcessMutexLock lock(m_mutex);
    m_record->state = 2;
    if (*m_root == 0)
        DumpAssertMessage("PLQMGUtils/UDPPortAllocator.cpp", 113);
    uint32_t own = m_heap.toHandle(m_record);
    uint32_t* link = m_root;
    while (*link != 0 && *link != own)
        link = &static_cast<Record*>(m_heap.toPtr(*link))->next;
    if (*link == own)
        *link = m_record->next;
    else
        DumpAssertMessage("PLQMGUtils/UDPPortAllocator.cpp", 119);
    if (*m_root == 0)
        m_heap.free(m_heap.toPtr(m_record->tableOffset));
    m_heap.free(m_record);
    m_record = nullptr;
}

uint16_t UDPPortAllocator::allocate()
{
    if (m_record == nullptr)
        return 0;
    ZQProcessMutexLock lock(m_mutex);
    uint8_t* t = table();
    for (uint32_t i = 0; i < m_record->portCount; ++i) {
        if (t[i] == 0) {
            t[i] = uint8_t(m_record->index);
            uint16_t port = uint16_t(m_lowest + i);
            m_ports.insert(port);
            return port;
        }
    }
    return 0;
}

void UDPPortAllocator::release(uint16_t port)
{
    if (port < m_lowest || port > m_highest || m_ports.count(port) == 0 || m_record == nullptr) {
        DumpAssertMessage("PLQMGUtils/UDPPortAllocator.cpp", 183);
        return;
    }
    ZQProcessMutexLock lock(m_mutex);
    table()[port - m_lowest] = 0;
    m_ports.erase(port);
}
