// NTEventLogger: the diagnostic logger of every process (the one
// DiagnosticLogger::Instance creates). It adds the system log to the
// diagnostic path: log writes a message's catalogue text to the system log
// under the source "KVR" (syslog ident "KVR", facility daemon, priority from
// the severity) and then traces it.
//
// Threads: log may run on any thread at once; the system-log source is
// opened once, in the constructor, which Instance serialises.
#ifndef KVR_PLQMGUTILS_NTEVENTLOGGER_H
#define KVR_PLQMGUTILS_NTEVENTLOGGER_H

#include "PLQMGUtils/DiagnosticLogger.h"
#include "PLQMGUtils/DiagnosticMessage.h"

// Virtual operations: the first five of DiagnosticLogger; the rest inherited.
class NTEventLogger : public DiagnosticLogger {
public:
    NTEventLogger();
    ~NTEventLogger() override;

    // The message's text to the system log, then trace (to uri's sink and
    // application log when uri is not null, else to the system sinks and the
    // diagnostic log) with the severity as level. A system log that cannot
    // be reached drops the entry silently; tracing goes on.
    void log(const DiagnosticMessage& message, const char16_t* uri = nullptr) override;
    // The catalogue's module path (ResourceMap::getDefaultMessageModulePath).
    const ZQString getLogMessageFileName() override;
    // getNativeErrorText of the calling thread's last error.
    const ZQString getLastNativeErrorText() const override;
    // The system's text for error, a blank and the number in decimal; the
    // number alone when the system has no text for it.
    const ZQString getNativeErrorText(unsigned long error) const override;

    // Opens the system-log source; 0 on success.
    static long AddEventSource();

    static const char16_t eventSourceName[];
    // Names of the Windows event-source registration, kept for callers that
    // show them; the system log needs no registration.
    static const char16_t keyDefault[];
    static const char16_t eventLogMessageFileValueName[];
    static const char16_t eventLogTypesSupportedValueName[];
    static const char16_t categoryMessageFileValueName[];
    static const char16_t categoryCountValueName[];
    static const int categoryCount = 300;

protected:
    // Event type of a severity: 0 -> 8, 1 -> 4, 2 -> 2, 3 -> 1, other -> 0.
    static int convertEventType(DiagnosticMessage::Severity severity);
    // System-log priority of an event type.
    static int convertPriority(int eventType);

private:
    bool m_eventSource; // the source was opened
};

#endif
