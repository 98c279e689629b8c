// The input side of an RTMP connection.
#include "PLQMGUtils/ZQInputStream.h"

#include <cstring>
#include <utility>

ZQInputStream::ZQInputStream() : m_chunk(&ZQInputStream::DoRead, this) {}

ZQInputStream::~ZQInputStream() = default;

void ZQInputStream::setBuffer(const ZQBuffer& buffer)
{
    m_buffer.set(buffer, buffer.getStart(), buffer.getEnd());
}

bool ZQInputStream::getMessage(bool& more, bool& error)
{
    if (m_chunk.hasError()) {
        more = false;
        error = true;
        return false;
    }
    more = true;
    if (m_chunk.takeAborted(m_message)) {
        error = false;
        return true;
    }
    bool obtained = m_chunk.getMessage(m_message);
    error = m_chunk.hasError();
    if (!obtained && !error && m_chunk.takeAborted(m_message)) {
        more = true;
        return true;
    }
    more = m_buffer.length() > 0;
    return obtained && !error;
}

ZQMessagePtr ZQInputStream::detachMessage()
{
    ZQMessagePtr message = std::move(m_message);
    m_message = ZQMessagePtr();
    return message;
}

int ZQInputStream::DoRead(void* context, uint8_t* destination, int count, bool* more)
{
    ZQInputStream* self = static_cast<ZQInputStream*>(context);
    uint32_t available = self->m_buffer.length();
    uint32_t n = count < 0 ? 0 : static_cast<uint32_t>(count) < available ? static_cast<uint32_t>(count) : available;
    if (n > 0) {
        std::memcpy(destination, self->m_buffer.begin(), n);
        self->m_buffer.consume(n);
    }
    if (more != nullptr)
        *more = self->m_buffer.length() > 0;
    return static_cast<int>(n);
}
