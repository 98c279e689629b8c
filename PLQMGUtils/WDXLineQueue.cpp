#include "PLQMGUtils/WDXLineQueue.h"

WDXUtf8Text::WDXUtf8Text(const char16_t* text, int n)
{
    if (n <= 0)
        return;
    // The converter wants 6 bytes of room per unit and one for its end.
    const size_t room = 6 * static_cast<size_t>(n) + 1;
    if (room > sizeof m_small) {
        m_large.reset(new char[room]);
        m_data = m_large.get();
    }
    const int written = WideCharToUTF8(text, m_data, static_cast<int>(room));
    m_size = written > 1 ? static_cast<size_t>(written - 1) : 0;
}

void WDXLineQueue::append(const char16_t* text, int n)
{
    const WDXUtf8Text bytes(text, n);
    m_bytes.append(bytes.data(), bytes.size());
}

void WDXLineQueue::popFront(int n)
{
    if (n <= 0)
        return;
    if (static_cast<size_t>(n) >= m_ends.size() - m_head) {
        clear();
        return;
    }
    m_head += static_cast<size_t>(n);
    // Gone lines are cut away once they are the larger part, so a queue
    // that is drained bit by bit does not grow without end.
    if (m_head > 1024 && m_head * 2 > m_ends.size()) {
        const size_t cut = m_ends[m_head - 1];
        m_bytes.erase(0, cut);
        m_ends.erase(m_ends.begin(), m_ends.begin() + static_cast<std::ptrdiff_t>(m_head));
        for (size_t& end : m_ends)
            end -= cut;
        m_head = 0;
    }
}

void WDXLineQueue::splice(WDXLineQueue& other)
{
    if (other.isEmpty())
        return;
    const size_t base = m_bytes.size();
    const size_t from = other.lineStart(0);
    m_bytes.append(other.m_bytes, from, std::string::npos);
    for (size_t i = other.m_head; i < other.m_ends.size(); ++i)
        m_ends.push_back(base + other.m_ends[i] - from);
    other.clear();
}

void WDXLineQueue::clear()
{
    // The buffers keep their room for the next lines.
    m_bytes.clear();
    m_ends.clear();
    m_head = 0;
}
