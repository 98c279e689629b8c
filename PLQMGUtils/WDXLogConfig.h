// WDXLogConfig: one log file of the file logger (PLQMGUtils/WDXLogger.h):
// its settings as read from Logger.xml (directory, name pattern, rotation,
// time zone, delimiter, queue threshold), its record queues, and the file
// work the writer thread does on it (open, rotate, write, the state file).
//
// Logger.xml is read from the directory the caller passes; each reader reads
// its own element under the root. A later reading of the same object keeps
// the settings the new file does not name.
//
// File names: the pattern is literal text with bracketed groups, Y year
// (exactly 4), M month and D day (at most 2 each), N sequence (any length),
// for example "core.[NN].log"; a pattern without a sequence group gets one
// of two digits before its last literal. Dates in names are local time.
//
// The rotation state file (name + ".rot" beside the logs) holds five lines:
// the time of the next scheduled rotation, the pattern, the current file
// name, the series name and the sequence. It is read again before every
// write, so processes that write the same log under its process mutex share
// numbering and rotation.
//
// Threads and locks, in the order they are taken:
//   m_fileMutex   held by the writer for a whole flush and by the readers
//                 while they change settings, so the writer never sees a
//                 half-read configuration;
//   processMutex  (named, across processes) held around every opening and
//                 writing of the file, taken after m_fileMutex;
//   mutex         guards the record queues, the header flags and the
//                 settings logRecord reads; held only briefly, never while a
//                 file is written, so producers do not wait on the disk.
// logRecord runs on any thread; flush and openCurrentFile on the writer
// thread only; the readers on the configuring thread.
//
// Ownership: counted (WDXLogConfigPtr). The configuration owns its process
// mutex.
#ifndef KVR_PLQMGUTILS_WDXLOGCONFIG_H
#define KVR_PLQMGUTILS_WDXLOGCONFIG_H

#include <atomic>
#include <cstdint>
#include <set>
#include <vector>

#include "PLQMGUtils/WDXLogConstants.h"
#include "PLQMGUtils/WDXLineQueue.h"
#include "PLQMGUtils/ZQConfigNode.h"
#include "PLQMGUtils/ZQObject.h"
#include "PLQMGUtils/ZQString.h"
#include "PLQMGUtils/ZQThreadOnlyMutex.h"
#include "PLQMGUtils/ZQTime.h"

class ZQProcessMutex;
class WDXLogServer;
class WDXLogSource;

// Virtual operations: those of ZQObject.
class WDXLogConfig : public ZQObject, public WDXLogConstants {
public:
    enum ScheduleType {
        SCHEDULE_DAILY = 0,
        SCHEDULE_DURATION = 1,
        SCHEDULE_CRON = 2,
        // A cron schedule that can never match was refused: no rotation by
        // schedule, only by size.
        SCHEDULE_NONE = 3,
    };
    enum TokenKind { TOKEN_LITERAL = 0, TOKEN_YEAR = 1, TOKEN_MONTH = 2, TOKEN_DAY = 3, TOKEN_SEQUENCE = 4 };
    struct NameToken {
        int kind;
        ZQString text; // the literal, or the printf pattern of the number
    };

    // Lines that wait unwritten (a file that cannot be opened) are kept up
    // to this count; beyond it the oldest are dropped, counted and reported.
    static const int MAX_UNWRITTEN_LINES = 100000;
    // nextRotation of a log that is not rotated by schedule.
    static const double NEVER;

    WDXLogConfig();
    // The settings of other; queues, state and names start afresh.
    WDXLogConfig(const WDXLogConfig& other);
    WDXLogConfig& operator=(const WDXLogConfig& other);
    ~WDXLogConfig() override;

    // Readers: dir holds Logger.xml; a non-empty mutexName gives the log a
    // process mutex of that name. True when Logger.xml was read.
    bool readAuthEventConfig(const ZQString& dir, const ZQString& mutexName);
    bool readAccessConfig(const ZQString& dir, const ZQString& mutexName);
    bool readAuthMessageConfig(const ZQString& dir, const ZQString& mutexName);
    bool readFileIOConfig(const ZQString& dir, const ZQString& mutexName);
    bool readApplicationConfig(const ZQString& dir, const ZQString& mutexName);
    bool readDiagnosticConfig(const ZQString& name, const ZQString& dir, const ZQString& mutexName);

    // Building blocks of the readers (the node may be null).
    void setProcessMutex(const ZQString& name);
    void readDirectory(const ZQConfigNodePtr& node);
    void readVhostDirectory(const ZQConfigNodePtr& node, const ZQString& vhost);
    void readRotation(const ZQConfigNodePtr& node);
    void readDelimiter(const ZQConfigNodePtr& node);
    void readMaxQueueSize(const ZQConfigNodePtr& node);
    void readEvents(const ZQConfigNodePtr& node);
    void readFields(const ZQConfigNodePtr& node);
    // Parses fileNamePattern into nameTokens; false for a malformed pattern
    // (the tokens are then incomplete).
    bool parseFileName();
    void setDefaultFileName();
    // The name for time and sequence (-1: noSequenceText in its place).
    void buildFileName(ZQString& out, const ZQTime& time, int sequence) const;
    void buildFieldsHeader();

    ZQString getDelimiter() const;
    bool getQuoteFields() const { return quoteFields; }
    bool getEscapeFields() const { return escapeFields; }

    // Queues one diagnostic or application record (with the date headers
    // first on a new day). Returns the number of lines now queued, or -1
    // when the log is inactive (maxSizeKB 0) and nothing was queued. wake
    // tells whether that number is above maxQueueSize.
    int logRecord(const ZQString& text, short level, int facility, int messageNumber, bool* wake = nullptr);

    // Writer thread: moves the queued lines into the file. Lines that could
    // not be written stay queued for the next flush (see hasUnwritten).
    // Returns whether the file was open.
    bool flush(int retries, int sleepMs, int recordsNumber);
    // Writer thread: lines kept from a flush that could not write them.
    bool hasUnwritten() const { return !m_drainList->isEmpty(); }
    // Lines dropped since construction because they could not be written.
    long long getLostLines() const;

    // Writer thread, under the process mutex: the current file (rotated
    // when due) opened for appending, or -1.
    int openCurrentFile(int retries, int sleepMs);
    // The periodic check of the writer: open (rotating when due) and close.
    void checkRotation(int retries, int sleepMs, int recordsNumber);
    void rotate(const ZQString& path, const ZQTime& now);
    void computeNextRotation(const ZQTime& t);
    bool needsRotation(long long size) const;
    bool writeLine(int fd, const ZQString& text, bool toServer);
    void reportUnwritten(int recordsNumber);
    int openWithRetry(const ZQString& path, int flags, int mode, int retries, int sleepMs, int error);
    void writeStateFile(const ZQTime& time);
    // True when the file held text; its pieces then replace the fields
    // they stand for, and time and pattern receive the first two.
    bool readStateFile(double& time, ZQString& pattern);

    // Access records and the log server (PLQMGUtils/WDXAccessLog.cpp).
    // readLogServer replaces the log server from an enabled LogServer child
    // of node. sendToServer: writer thread; the fields header goes first
    // every fieldsHeaderEvery lines. The record operations queue the record
    // (with the #Date: and #Fields: lines when due) and return the number of
    // lines queued, or -1 when the log is inactive.
    void readLogServer(const ZQConfigNodePtr& node);
    bool sendToServer(const ZQString& line);
    int logAccessRecord(int scope, WDXLogConstants::EventType event, WDXLogSource& source, int flag);
    int logAuthRecord(int scope, WDXLogConstants::EventType event, WDXLogSource& source, int status,
                      const void* context, const ZQString& a, const ZQString& b);

    // Called by the logger when it configures the log.
    void setUTC(bool utc);
    void setTerminator(const ZQString& terminator);
    bool isEnabled() const;
    bool isActive() const;

    // The wall clock the logs use (ZQTime::getCurrentTime unless a test
    // sets another). Set before any log is made; read without a lock.
    static void setClock(double (*clock)());
    static double now();

    // Settings (changed by the readers under m_fileMutex and mutex).
    bool useUTC;
    ZQString directory;
    ZQString fileNamePattern;
    int64_t maxSizeKB;
    int durationMinutes;
    ZQTime dailyTime;
    ZQString cronText;
    int history;
    int sequence;
    bool rename;
    std::set<int> events;
    std::vector<int> fields;
    ZQConfigNodePtr configRoot;
    ZQThreadOnlyMutex mutex;
    ZQTime lastRecordTime;
    ZQTime nextRotation;
    ZQString delimiter;
    int scheduleType;
    std::vector<NameToken> nameTokens;
    ZQString noSequenceText;
    bool quoteFields;
    bool escapeFields;
    ZQString currentFileName;
    ZQString baseFileName;
    ZQProcessMutex* processMutex;
    ZQString stateFileName;
    bool headersPending;
    bool newDay;
    bool fieldsWritten;
    bool dateWritten;
    int maxQueueSize;
    bool enabled;
    bool firstRecord;
    WDXLogServer* logServer;
    ZQString fieldsHeader;
    int serverRecordCount;
    int fieldsHeaderEvery;
    ZQString terminator;

    // Set while the logger has the configuration in its filling list of
    // pending logs. Changed under the logger's mutex; a logging thread may
    // read it without the lock to skip the lock when nothing is to change
    // (sequentially consistent, see WDXLogger::queue).
    std::atomic<bool> pendingInLogger;

private:
    bool readAccessFamily(const char16_t* element, const char16_t* stateFile, const ZQString& dir,
                          const ZQString& mutexName);
    bool readMessageFamily(const char16_t* element, const ZQString& typeName, const ZQString& dir,
                           const ZQString& mutexName, bool diagnostic);
    ZQConfigNodePtr readLoggerXml(const ZQString& dir);
    void readTime(const ZQConfigNodePtr& node);
    // The locked halves of a record: headers and the record's plan, then
    // the finished line.
    int beginRecord(bool headers, int event, void* plan);
    int endRecord(const ZQString& line);
    void initDefaults();
    void copySettings(const WDXLogConfig& other);
    ZQString filePath(const ZQString& name) const;
    ZQString dateText(const ZQTime& t) const;
    ZQString timeText(const ZQTime& t) const;
    ZQString startDateLine(const ZQTime& t) const;
    ZQString endDateLine(const ZQTime& t) const;
    ZQString softwareBlock() const;
    // Writes the queued lines; drops the written ones from the draining
    // list. False when a write failed.
    bool writeQueued(int fd);
    void dropOverflow();
    // Brings the date and time texts (m_stampDate, m_stampTime) to the
    // second of t; returns the milliseconds within it.
    int stamp(double t);

    ZQThreadOnlyMutex m_fileMutex;
    WDXLineQueue m_lists[2];
    WDXLineQueue* m_fillList;  // guarded by mutex
    WDXLineQueue* m_drainList; // writer thread only, apart from the swap under mutex
    long long m_lostLines;         // guarded by mutex
    // The writer was woken for the lines now in the filling list: one wake
    // per list is enough, since it takes the whole list at once.
    bool m_wakeGiven;              // guarded by mutex
    long long m_stampSecond;       // guarded by mutex
    bool m_stampUTC;
    ZQString m_stampDate;
    ZQString m_stampTime;
    int m_stampDay;
    int m_lastRecordDay;
    // A cron text refused while reading, reported once the locks are free.
    ZQString m_refusedSchedule;
};

class WDXLogConfigPtr : public ZQPtr<WDXLogConfig> {
public:
    WDXLogConfigPtr(WDXLogConfig* config = nullptr) : ZQPtr<WDXLogConfig>(config) {}
    WDXLogConfigPtr(const WDXLogConfigPtr& other) = default;
    WDXLogConfigPtr& operator=(const WDXLogConfigPtr& other) = default;
    ~WDXLogConfigPtr() override = default;
};

#endif
