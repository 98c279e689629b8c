// Test helper: a logger sink that keeps the text of every message written
// to it while it is registered.
#ifndef KVR_TESTS_CORE_TEXTSINKTESTSUPPORT_H
#define KVR_TESTS_CORE_TEXTSINKTESTSUPPORT_H

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "PLQMGUtils/DiagnosticLogger.h"

class TextSink : public DiagnosticLoggerSink {
public:
    void write(const ZQString&, const char16_t* text, short) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        texts.emplace_back(text);
    }
    // Messages that contain part.
    size_t count(const std::u16string& part)
    {
        std::lock_guard<std::mutex> lock(mutex);
        size_t n = 0;
        for (const std::u16string& t : texts)
            n += t.find(part) != std::u16string::npos ? 1 : 0;
        return n;
    }
    std::mutex mutex;
    std::vector<std::u16string> texts;
};

#endif
