// WDXLogger: the file logger. Callers format records into per-file queues
// and return at once; one writer thread per logger moves the queued lines
// into the log files every update interval (5000 ms by default), or at once
// when a file's queue holds more than its threshold, rotating the files by
// size and schedule (PLQMGUtils/WDXLogConfig.h).
//
// The process-wide instance lives inside the diagnostic logger, which feeds
// it the traced records (logDiagnostic, logApp) and forwards its exported
// operations to it.
//
// Lines that could not be written (the log folder missing or not writable)
// are kept and written by a later pass; past a bound the oldest are dropped,
// counted and reported.
//
// Threads: every operation may be called from any thread. Locks: mutex
// guards the table of logs, the pending lists and running; it is never held
// while a log's own locks are taken, nor they while it is taken, except that
// the writer flushes holding only its private wait mutex.
//
// Virtual operations are kept in the system's slot order; the access-record
// operations are added by the access-log unit.
#ifndef KVR_PLQMGUTILS_WDXLOGGER_H
#define KVR_PLQMGUTILS_WDXLOGGER_H

#include <atomic>
#include <list>
#include <map>

#include "PLQMGUtils/DiagnosticLogger.h"
#include "PLQMGUtils/WDXLogConfig.h"
#include "PLQMGUtils/WDXLogConstants.h"
#include "PLQMGUtils/ZQConditionSignal.h"
#include "PLQMGUtils/ZQString.h"
#include "PLQMGUtils/ZQThreadOnlyMutex.h"

class WDXLogSource;

class WDXLogger : public WDXLogConstants, public IDiagnosticFileLog {
public:
    WDXLogger();
    // Stops the writer when it still runs.
    virtual ~WDXLogger();
    WDXLogger(const WDXLogger&) = delete;
    WDXLogger& operator=(const WDXLogger&) = delete;

    // Starts the writer thread; an error is reported when it cannot start.
    virtual void start();
    // The writer ends after one more pass, which writes what is queued;
    // returns when it has ended, or after 60 s.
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
    virtual void setUTC(bool utc);
    virtual bool getUTC();
    virtual void setTerminatingCharacters(const ZQString& text);
    virtual const ZQString& getTerminatingCharacters();
    virtual void setScope(WDXLogConstants::Scope scope);
    virtual WDXLogConstants::Scope getScope();
    // Configuration of one log each, from Logger.xml in dir; an empty dir
    // removes the log.
    virtual void setAuthEventConf(const ZQString& dir);
    virtual void setAuthMessageConf(const ZQString& name, const ZQString& dir);
    virtual void setFileConf(const ZQString& name, const ZQString& dir);
    virtual void setAccessConf(const ZQString& vhost, const ZQString& dir);
    virtual void setAccessConf(const ZQString& dir);
    virtual void setDiagnosticConf(const ZQString& name, const ZQString& dir);
    virtual void setAppLogConf(const ZQString& name, const ZQString& dir);
    // Access and authorisation-event records (PLQMGUtils/WDXAccessLog.cpp):
    // the fields come from source, outside the logs' locks; an event out of
    // the range 0-39 writes nothing.
    virtual void logAuthEvent(WDXLogConstants::EventType event, WDXLogSource& source, int status,
                              const void* context, const ZQString& a, const ZQString& b);
    virtual void logEx(WDXLogConstants::EventType event, WDXLogSource& source, int flag);
    // Queue one record; they do no file input or output.
    void logDiagnostic(const ZQString& text, short level, int facility, int messageNumber) override;
    void logApp(const ZQString& name, const ZQString& text, short level, int facility,
                int messageNumber) override;
    // Puts a backslash before each double quote of value; encloses it in
    // double quotes when it holds a space or the access log's delimiter (or
    // force) and the access log quotes fields. Whether it was enclosed.
    virtual bool quoteIfNecessary(ZQString& value, bool force);
    // URI-escapes value when the access log escapes fields.
    virtual bool escapeIfNecessary(ZQString& value);
    // n > 0: the writer's longest wait in ms; otherwise 5000.
    virtual void setUpdateInterval(const int& n);
    virtual void setRetryNumber(int n);
    virtual void setRetrySleep(int ms);
    virtual void setRecordsNumber(int n);
    virtual void allowLeaksHack(bool on);

    bool isRunning();
    // The configuration of a log by its key ("_diagnostic", "_authEvent", a
    // virtual host or application name), null when it has none.
    WDXLogConfigPtr getConfig(const ZQString& key);
    WDXLogConfigPtr getServerAccess();

private:
    static int threadMain(void* self);
    void run();
    void configure(const ZQString& key, const ZQString& dir, int kind, const ZQString& name);
    void queue(const WDXLogConfigPtr& config, int queued, bool wake);

    using ConfigList = std::list<WDXLogConfigPtr>;

    ZQThreadOnlyMutex mutex;
    std::atomic<bool> authEventEnabled;
    std::atomic<bool> authMessageEnabled;
    std::atomic<bool> fileEnabled;
    std::atomic<bool> accessEnabled;
    std::atomic<bool> diagnosticEnabled;
    std::atomic<bool> appLogEnabled;
    std::atomic<bool> useUTC;
    std::atomic<int> scope;
    bool running; // guarded by mutex
    WDXLogConfigPtr serverAccess;
    std::map<ZQString, WDXLogConfigPtr, ZQStringCompare> configs; // guarded by mutex
    ConfigList m_pending[2];
    ConfigList* fillPending;  // guarded by mutex
    ConfigList* drainPending; // the writer's, swapped under mutex
    ZQConditionSignal wakeup;
    ZQConditionSignal m_ended; // the writer left its loop
    bool threadAlive;          // guarded by mutex
    std::atomic<int> updateIntervalMs;
    ZQString terminatingCharacters; // set before the logs are configured
    std::atomic<int> retryNumber;
    std::atomic<int> retrySleepMs;
    std::atomic<int> recordsNumber;
    std::atomic<bool> m_allowLeaksHack;
};

#endif
