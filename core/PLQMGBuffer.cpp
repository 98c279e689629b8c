/*
 * Keeps bytes as one contiguous run inside a fixed block: reading and removing advance the front,
 * writing appends at the back, and a write short of room there first slides the run to the start.
 * The file half passes each call to the format's own operation and returns its status.
 */
#include "core/PLQMGBuffer.h"

#include <cstdlib>
#include <cstring>

#include "PLQMGUtils/ZQAssert.h"
#include "PLQMGUtils/ZQFileUtil.h"
#include "PLQMGUtils/ZQMBString.h"
#include "core/KVRLogger.h"

KVRBuffer::KVRBuffer(unsigned int size)
    : m_storage(nullptr), m_readPos(nullptr), m_inUse(0), m_writeOffset(0), m_capacity(0)
{
    // Either early return leaves the capacity at 0, and write then refuses any n above 0.
    if (size == 0)
        return;
    m_storage = static_cast<unsigned char*>(std::calloc(size, 1));
    if (m_storage == nullptr)
        return;
    m_readPos = m_storage;
    m_capacity = size;
}

KVRBuffer::~KVRBuffer()
{
    std::free(m_storage);
}

unsigned int KVRBuffer::read(void* dest, unsigned int n)
{
    if (dest == nullptr) {
        DumpAssertMessage(__FILE__, __LINE__);
        return 0;
    }
    if (m_inUse == 0) {
        m_inUse = 0;
        return 0;
    }
    unsigned int k = n < m_inUse ? n : m_inUse;
    if (k == 0)
        return 0;
    std::memcpy(dest, m_readPos, k);
    m_readPos += k;
    m_inUse -= k;
    return k;
}

unsigned int KVRBuffer::write(const void* src, unsigned int n)
{
    if (m_storage == nullptr)
        DumpAssertMessage(__FILE__, __LINE__);
    if (n == 0)
        return m_inUse;
    if (src == nullptr) {
        DumpAssertMessage(__FILE__, __LINE__);
        return 0;
    }
    // With capacity 10, 8 bytes written and 5 read, 3 are held and the write offset is 8. A write
    // of 4 exceeds the 2 bytes behind it, so the 3 move to the front and the write ends at offset
    // 7.
    if (n > m_capacity - m_writeOffset) {
        // No room behind the data: move it to the front first. This happens
        // even when the write is then refused.
        if (m_storage != nullptr) {
            unsigned int keep = m_inUse < m_capacity ? m_inUse : m_capacity;
            std::memmove(m_storage, m_readPos, keep);
            m_readPos = m_storage;
        }
        m_writeOffset = m_inUse;
    }
    // Passing this test also means the room lies in one piece behind the data. A null storage gets
    // no further, its capacity being 0.
    if (n > m_capacity - m_inUse)
        return 0;
    std::memcpy(m_storage + m_writeOffset, src, n);
    m_inUse += n;
    m_writeOffset += n;
    return m_inUse;
}

unsigned int KVRBuffer::remove(unsigned int n)
{
    if (m_inUse == 0) {
        m_inUse = 0;
        return 0;
    }
    unsigned int k = n < m_inUse ? n : m_inUse;
    m_readPos += k;
    m_inUse -= k;
    return m_inUse;
}

void KVRBuffer::zero()
{
    if (m_storage == nullptr)
        DumpAssertMessage(__FILE__, __LINE__);
    m_readPos = m_storage;
    m_inUse = 0;
    m_writeOffset = 0;
}

KVRFile::KVRFile() : m_flags(0), m_audioBuffer(new KVRBuffer(65536)), m_stream(nullptr)
{
}

KVRFile::~KVRFile()
{
    // A format that closes its stream itself has to set m_stream to null, or it is closed twice.
    if (m_stream != nullptr)
        plq::util::ZQFileUtil::fclose(m_stream);
    delete m_audioBuffer;
}

KVRStatus KVRFile::openFile(const ZQString& name, unsigned int flags)
{
    // Stored before doOpen so that the format can test the flags while it opens.
    m_flags = flags;
    KVRStatus status = doOpen(name, flags);
    if (status != 0)
        KVRLogger::getInstance()->log(CORE, ERROR, "Error opening file %s\n", name.toMultiByte().c_str());
    return status;
}

KVRStatus KVRFile::readFile(void* dest, unsigned int* length)
{
    KVRStatus status = doRead(dest, length);
    if (status != 0)
        KVRLogger::getInstance()->log(CORE, ERROR, "Error reading file\n");
    return status;
}

KVRStatus KVRFile::writeFile(const void* src, unsigned int* length)
{
    return doWrite(src, length);
}

KVRStatus KVRFile::closeFile()
{
    return doClose();
}
