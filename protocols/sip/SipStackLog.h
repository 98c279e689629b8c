// The SIP stack log: the stack layer's own log lines in files of their own
// in the gateway's log directory ("SipLog_<date>_<time>.log"), a new file
// once the current one has reached 10 MiB, tested every 1000 lines. Also the
// name functions that turn stack enumeration values into text.
//
// Threads: write may be called from any thread (the lock serialises lines
// and the roll-over); getInstance is first called on the stack thread.
#ifndef KVR_PROTOCOLS_SIP_SIPSTACKLOG_H
#define KVR_PROTOCOLS_SIP_SIPSTACKLOG_H

#include <cstdio>
#include <ctime>

#include "PLQMGUtils/ZQString.h"
#include "PLQMGUtils/ZQThreadOnlyMutex.h"

class SipStackLog {
public:
    typedef time_t (*Clock)();

    // The process's log in KVRConfigLOG_DIR, made and opened on first use.
    static SipStackLog* getInstance();
    // A log in the directory with the clock (for tests).
    SipStackLog(const ZQString& directory, Clock clock);
    ~SipStackLog();
    SipStackLog(const SipStackLog&) = delete;
    SipStackLog& operator=(const SipStackLog&) = delete;

    // Whether a file could be opened when the log was made; the stack layer
    // gets no context (and writes nothing for the run) otherwise.
    bool openedAtStart() const { return m_openedAtStart; }
    // One line: time, " -", the text, a line feed.
    void write(const char* text);
    // The layer's log-entry writer; context is the log.
    static void logEntry(void* context, unsigned filter, const char* text);

    ZQString path() const;

private:
    bool open(bool rollOver);

    ZQString m_directory;
    Clock m_clock;
    FILE* m_file;
    ZQString m_path;
    int m_lines;
    bool m_openedAtStart;
    ZQThreadOnlyMutex m_lock;
};

// Text of stack values: the name, or "<type>::<value>" for a value outside
// the table.
ZQString callLegStateName(int state);
ZQString callLegReasonName(int reason);
ZQString callLegDirectionName(int direction);
ZQString callLegModifyStateName(int state);
ZQString dePacketizerResultName(int result);

#endif
