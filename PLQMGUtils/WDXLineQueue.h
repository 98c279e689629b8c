// WDXLineQueue: the lines a log file still has to write, kept as the UTF-8
// bytes that go to the file, one after the other, with where each line ends.
//
// A line is converted once, when it is queued, and the writer writes the
// bytes as they lie: no block per line is made on the logging thread and
// freed on the writer's. Not locked: the log's owner guards it (its mutex
// for the filling queue, the writer thread for the draining one).
#ifndef KVR_PLQMGUTILS_WDXLINEQUEUE_H
#define KVR_PLQMGUTILS_WDXLINEQUEUE_H

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "PLQMGUtils/ZQString.h"

// The UTF-8 form of n units of text (followed by a zero unit; the text
// ends at its first zero unit), made on the stack unless it is long.
class WDXUtf8Text {
public:
    WDXUtf8Text(const char16_t* text, int n);
    WDXUtf8Text(const WDXUtf8Text&) = delete;
    WDXUtf8Text& operator=(const WDXUtf8Text&) = delete;
    const char* data() const { return m_data; }
    size_t size() const { return m_size; }

private:
    char m_small[3073];
    std::unique_ptr<char[]> m_large;
    char* m_data = m_small;
    size_t m_size = 0;
};

class WDXLineQueue {
public:
    int count() const { return static_cast<int>(m_ends.size() - m_head); }
    bool isEmpty() const { return m_head == m_ends.size(); }

    void pushBack(const ZQString& line)
    {
        append(line.c_str(), line.length());
        endLine();
    }
    // A line made of pieces: text appended until endLine. A piece of text
    // is n units followed by a zero unit and ends at its first zero unit,
    // as ZQString::toMultiByte does; bytes are UTF-8 already.
    void append(const char16_t* text, int n);
    void append(const ZQString& text) { append(text.c_str(), text.length()); }
    void appendBytes(const char* bytes, size_t n) { m_bytes.append(bytes, n); }
    void endLine() { m_ends.push_back(m_bytes.size()); }

    // Bytes of line i, counted from the front.
    const char* lineData(int i) const { return m_bytes.data() + lineStart(i); }
    size_t lineSize(int i) const { return m_ends[m_head + static_cast<size_t>(i)] - lineStart(i); }
    // Bytes of lines first to first + n - 1, which lie one after the other.
    size_t spanSize(int first, int n) const
    {
        return m_ends[m_head + static_cast<size_t>(first + n - 1)] - lineStart(first);
    }
    // Line i as text.
    ZQString line(int i) const { return ZQString(lineData(i), static_cast<int>(lineSize(i))); }

    // Drops the first n lines (all when n is larger).
    void popFront(int n = 1);
    // Appends the other queue's lines and empties it.
    void splice(WDXLineQueue& other);
    void clear();

private:
    size_t lineStart(int i) const
    {
        const size_t at = m_head + static_cast<size_t>(i);
        return at == 0 ? 0 : m_ends[at - 1];
    }

    std::string m_bytes;
    // End offset in m_bytes of each line; lines before m_head are gone.
    std::vector<size_t> m_ends;
    size_t m_head = 0;
};

#endif
