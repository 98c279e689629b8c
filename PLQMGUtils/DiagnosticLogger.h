// DiagnosticLogger: the process-wide receiver of diagnostic messages, and the
// sinks that plug-ins register with it.
//
// A traced message goes, in this order, to the sinks registered for it, to
// standard error when console logging is on, and to the file logger's
// diagnostic or application log. log (implemented by the event-log logger,
// PLQMGUtils/NTEventLogger.h) first writes the message to the system log and
// then traces it.
//
// Threads: any thread may trace, log and register sinks at any time. The
// sink tables are guarded by m_mutex, which is held only while they are
// copied or changed: sinks, the console and the file logger are called
// without it, so a sink may itself trace or register sinks. A sink must
// accept calls from several threads at once.
//
// Ownership: Instance creates the one logger of the process on first use;
// it is never destroyed. Sinks are counted objects held through
// DiagnosticLoggerSinkPtr.
#ifndef KVR_PLQMGUTILS_DIAGNOSTICLOGGER_H
#define KVR_PLQMGUTILS_DIAGNOSTICLOGGER_H

#include <atomic>
#include <map>
#include <vector>

#include "PLQMGUtils/WDXLogConstants.h"
#include "PLQMGUtils/ZQObject.h"
#include "PLQMGUtils/ZQString.h"
#include "PLQMGUtils/ZQThreadOnlyMutex.h"

class DiagnosticMessage;
class WDXLogger;
class WDXLogSource;

namespace boost {
namespace system {
class error_code;
}
} // namespace boost

// Receives traced messages. Virtual operations: those of ZQObject in their
// order, then write.
class DiagnosticLoggerSink : public ZQObject {
public:
    DiagnosticLoggerSink() : m_active(false) {}
    // A copy is a new object (count 0) with the source's flag; assignment
    // copies the flag only.
    DiagnosticLoggerSink(const DiagnosticLoggerSink& other) : ZQObject(other), m_active(other.isActive()) {}
    DiagnosticLoggerSink& operator=(const DiagnosticLoggerSink& other)
    {
        ZQObject::operator=(other);
        setActive(other.isActive());
        return *this;
    }

    // One traced message: uri is empty for system sinks. Called on the
    // tracing thread, possibly on several threads at once.
    virtual void write(const ZQString& uri, const char16_t* text, short level) = 0;

    // Set by the logger while the sink is registered; may be read on any
    // thread (relaxed: it orders nothing else).
    bool isActive() const { return m_active.load(std::memory_order_relaxed); }
    void setActive(bool active) { m_active.store(active, std::memory_order_relaxed); }

private:
    std::atomic<bool> m_active;
};

class DiagnosticLoggerSinkPtr : public ZQPtr<DiagnosticLoggerSink> {
public:
    DiagnosticLoggerSinkPtr(DiagnosticLoggerSink* sink = nullptr) : ZQPtr<DiagnosticLoggerSink>(sink) {}
    DiagnosticLoggerSinkPtr(const DiagnosticLoggerSinkPtr& other) = default;
    DiagnosticLoggerSinkPtr& operator=(const DiagnosticLoggerSinkPtr& other) = default;
    ~DiagnosticLoggerSinkPtr() override = default;
};

// Where traced records go to the log files: the file logger takes them
// through this interface, with the arguments of its operations of the same
// names. Called on the tracing thread; the implementation queues and returns.
class IDiagnosticFileLog {
public:
    virtual void logDiagnostic(const ZQString& text, short level, int facility, int messageNumber) = 0;
    virtual void logApp(const ZQString& name, const ZQString& text, short level, int facility,
                        int messageNumber) = 0;

protected:
    ~IDiagnosticFileLog() = default;
};

// Abstract: the one instance of a process is the event-log logger that
// Instance creates. Virtual operations are kept in the system's slot order.
//
// The level that travels with a traced message: log passes the severity
// (0 to 3); the gateway's logging facade passes 4 for DATA and DEBUG, 1 INFO,
// 2 WARNING, 3 ERROR; assertion reports pass 3.
class DiagnosticLogger {
public:
    virtual ~DiagnosticLogger();
    // Reports a message to the system log, then traces it (to the sink of
    // uri when uri is not null).
    virtual void log(const DiagnosticMessage& message, const char16_t* uri = nullptr) = 0;
    // Path of the message catalogue's module.
    virtual const ZQString getLogMessageFileName() = 0;
    // Text of the calling thread's last platform error.
    virtual const ZQString getLastNativeErrorText() const = 0;
    virtual const ZQString getNativeErrorText(unsigned long error) const = 0;
    // Hand a traced record to the file logger's diagnostic log or to the
    // application log of name; nothing happens while no file logger is
    // attached.
    virtual void logDiagnostic(const ZQString& text, short level, int facility, int messageNumber);
    virtual void logApp(const ZQString& name, const ZQString& text, short level, int facility,
                        int messageNumber);

    // The file logger's operations, passed unchanged to the file logger
    // this logger contains (PLQMGUtils/WDXLogger.h says what they do).
    virtual void start();
    virtual void stop();
    virtual void enableAuthEvent(bool on);
    virtual bool isAuthEventEnabled();
    virtual void enableAuthMessage(bool on);
    virtual bool isAuthMessageEnabled();
    virtual void enableFile(bool on);
    virtual bool isFileEnabled();
    virtual void enableAccess(bool on);
    virtual bool isAccessEnabled();
    virtual void enableDiagnostic(bool on);
    virtual bool isDiagnosticEnabled();
    virtual void enableAppLog(bool on);
    virtual bool isAppLogEnabled();
    virtual void setScope(WDXLogConstants::Scope scope);
    virtual WDXLogConstants::Scope getScope();
    virtual void setUTC(bool utc);
    virtual bool getUTC();
    virtual void setTerminatingCharacters(const ZQString& text);
    virtual void setAuthEventConf(const ZQString& dir);
    virtual void setAuthMessageConf(const ZQString& name, const ZQString& dir);
    virtual void setFileConf(const ZQString& name, const ZQString& dir);
    virtual void setAccessConf(const ZQString& name, const ZQString& dir);
    virtual void setAccessConf(const ZQString& dir);
    virtual void setDiagnosticConf(const ZQString& name, const ZQString& dir);
    virtual void setAppLogConf(const ZQString& name, const ZQString& dir);
    virtual void logAuthEvent(WDXLogConstants::EventType event, WDXLogSource& source, int status,
                              const void* context, const ZQString& a, const ZQString& b);
    virtual void logEx(WDXLogConstants::EventType event, WDXLogSource& source, int flag);
    virtual bool quoteIfNecessary(ZQString& value, bool force);
    virtual bool escapeIfNecessary(ZQString& value);
    void setUpdateInterval(int n);
    void setRetryNumber(int n);
    void setRetrySleep(int ms);
    void setRecordsNumber(int n);
    void allowLeaksHack(bool on);
    // The contained file logger; never null.
    WDXLogger* getFileLogger() const { return m_fileLogger; }

    // The process-wide logger, created on the first call.
    static DiagnosticLogger* Instance();

    // Delivers message to the system sinks (in index order), to standard
    // error when console logging is on, and to the diagnostic log.
    void trace(const DiagnosticMessage& message, short level);
    // Delivers message to the sink bound to uri (or else to the one bound to
    // its application's log key, getUriPrefix(uri) + "logs/application/?"),
    // to standard error when console logging is on, and to the application
    // log of uri.
    void trace(const ZQString& uri, const DiagnosticMessage& message, short level);

    // Binds sink to uri and marks it active; a null sink removes the binding
    // and marks the removed sink inactive. Returns the sink bound before
    // (null when none, and always after clear).
    DiagnosticLoggerSinkPtr registerSink(const ZQString& uri, const DiagnosticLoggerSinkPtr& sink);
    // Appends a system sink (marked active when not null); returns its index.
    int registerSystemSink(const DiagnosticLoggerSinkPtr& sink);
    // Empties the slot of index (its sink marked inactive); the other indices
    // keep their meaning. An index out of range does nothing.
    void unregisterSystemSink(int index);
    // Releases every sink; the URI table is gone for good afterwards.
    void clear();
    // clear on the process-wide instance, which must exist.
    static void clearSinkMap();
    void logToConsole(bool on);

    // The URI up to and including its fourth '/'; empty when it has fewer.
    static ZQString getUriPrefix(const ZQString& uri);
    // The application-log names of the authorisation and file-access logs.
    static const char16_t* getAuthUri();
    static const char16_t* getFileUri();

    // The calling thread's last platform error (errno), and as error codes.
    static unsigned long getLastNativeError();
    static boost::system::error_code getLastNativeErrorCode();
    static boost::system::error_code getErrnoErrorCode();

protected:
    DiagnosticLogger();
    DiagnosticLogger(const DiagnosticLogger&) = delete;
    DiagnosticLogger& operator=(const DiagnosticLogger&) = delete;

    // Attaches the file logger that logDiagnostic and logApp feed; set
    // before the logger is shared between threads.
    void setFileLog(IDiagnosticFileLog* fileLog) { m_fileLog = fileLog; }

    static DiagnosticLogger* m_instance;
    // Guards m_instance and both sink tables. Re-entrant.
    // Never destroyed: threads may still log while the process exits.
    static ZQThreadOnlyMutex& m_mutex;
    static bool m_boolConsole;
    static ZQString m_strFile;

private:
    using SinkTable = std::map<ZQString, DiagnosticLoggerSinkPtr, ZQStringCompare>;

    void toConsole(const ZQString& text);

    SinkTable* m_sinkTable;                        // guarded by m_mutex; null after clear
    std::vector<DiagnosticLoggerSinkPtr> m_systemSinks; // guarded by m_mutex
    // Slots in m_systemSinks, written under m_mutex: trace skips the lock
    // while no system sink was ever registered (relaxed: a sink registered
    // at the same moment may miss that one line either way).
    std::atomic<size_t> m_systemSinkSlots{0};
    IDiagnosticFileLog* m_fileLog;                 // fixed once set; not owned
    WDXLogger* m_fileLogger;                       // owned; fixed from construction
};

#endif
