// Test helper: records the lines the gateway logs while it is alive, with
// the logger's threshold lowered to DEBUG.
#ifndef KVR_TESTS_CORE_LOGCAPTURE_H
#define KVR_TESTS_CORE_LOGCAPTURE_H

#include <mutex>
#include <string>
#include <vector>

#include "PLQMGUtils/DiagnosticLogger.h"
#include "PLQMGUtils/ZQMBString.h"
#include "core/KVRLogger.h"

// The capture is tied to the scope of the object, so it must be created before the calls whose
// lines are wanted. Copying is ruled out because a second destructor would unregister the same
// index again.
class LogCapture {
public:
    LogCapture() : m_sink(new Sink()), m_keep(m_sink)
    {
        // The threshold is lowered before the sink is registered, so DEBUG lines are let through
        // from the first one recorded.
        KVRLogger::getInstance()->setLogLevel(ZQString(u"DEBUG"));
        m_index = DiagnosticLogger::Instance()->registerSystemSink(m_keep);
    }
    ~LogCapture()
    {
        DiagnosticLogger::Instance()->unregisterSystemSink(m_index);
        // The threshold becomes INFO whatever it was before the capture.
        KVRLogger::getInstance()->setLogLevel(ZQString(u"INFO"));
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() { return m_sink->lines(); }
    // The trace levels of the lines that contain the text, in order.
    std::vector<short> levelsOf(const std::string& text) { return m_sink->levelsOf(text); }
    // Lines that contain the text.
    int count(const std::string& text)
    {
        // Counts lines, not occurrences: a line holding the text twice adds 1.
        int n = 0;
        for (const std::string& line : lines())
            n += line.find(text) != std::string::npos ? 1 : 0;
        return n;
    }

private:
    class Sink : public DiagnosticLoggerSink {
    public:
        void write(const ZQString&, const char16_t* text, short level) override
        {
            // Both vectors grow under one lock, so m_levels[i] always belongs to m_lines[i];
            // levelsOf relies on that.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_lines.emplace_back(ZQString(text).toMultiByte().c_str());
            m_levels.push_back(level);
        }
        std::vector<std::string> lines()
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_lines;
        }
        std::vector<short> levelsOf(const std::string& text)
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            std::vector<short> found;
            for (size_t i = 0; i < m_lines.size(); ++i) {
                if (m_lines[i].find(text) != std::string::npos)
                    found.push_back(m_levels[i]);
            }
            return found;
        }

    private:
        std::mutex m_mutex;
        std::vector<std::string> m_lines;
        std::vector<short> m_levels;
    };

    // Must stay declared before m_keep, which is initialised from it. m_keep holds the sink for as
    // long as lines() can be called.
    Sink* m_sink;
    DiagnosticLoggerSinkPtr m_keep;
    int m_index;
};

#endif
