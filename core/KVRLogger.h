// KVRLogger: the gateway's logging call. Every part of the gateway writes
// its lines with KVRLogger::getInstance()->log(category, level, format, ...):
// lines below the threshold are dropped before anything is formatted; the
// rest become "category<TAB>thread id<TAB>text" and are traced through the
// diagnostic logger, whose file logger writes them to core.NN.log.
//
// Creating the facade (the first getInstance) makes sure the log directory
// (KVRConfigLOG_DIR) exists, reads the Server/Logging settings of the server
// configuration into the diagnostic logger and starts its file writer.
//
// Threads: getInstance has no lock, so the facade must be created before
// several threads log (the runtime does it at start-up). Afterwards any
// thread may call log and shouldLog; setLogLevel writes the threshold as one
// relaxed atomic store, and log reads it the same way: nothing else is
// ordered by it.
#ifndef KVR_CORE_KVRLOGGER_H
#define KVR_CORE_KVRLOGGER_H

#include <atomic>

#include "PLQMGUtils/ZQServerConfig.h"
#include "PLQMGUtils/ZQString.h"
#include "core/KVRConfigDirs.h"

enum KVRLogLevel { DEBUG = 1, INFO = 2, WARNING = 3, ERROR = 4 };
enum KVRLogCategory { CORE = 0, RTMP = 1, RTMPLEG = 2, SIP = 3, SIPLEG = 4, CALLLEG = 5, CONTROL = 6 };

// DATA names both the lowest level (0) and the category 7; one constant
// stands for either, whichever the call site needs.
struct KVRLogData {
    constexpr operator KVRLogLevel() const { return static_cast<KVRLogLevel>(0); }
    constexpr operator KVRLogCategory() const { return static_cast<KVRLogCategory>(7); }
};
inline constexpr KVRLogData DATA{};

class KVRLogger {
public:
    // The facade, created on the first call and never destroyed.
    static KVRLogger* getInstance();

    KVRLogger();
    KVRLogger(const KVRLogger& other);
    KVRLogger& operator=(const KVRLogger& other);
    // Stops the diagnostic logger's file writer.
    virtual ~KVRLogger();

    // printf-style with the system's meanings of the conversions (as the
    // 8-bit formats of the platform the gateway comes from read them): %s a
    // byte string, %S a wide (char16_t) string, %c and %C likewise, the
    // rest as in C. A level outside 0-4 is reported on standard output and
    // the line dropped; text beyond 4093 characters is cut; white space at
    // its end is removed.
    void log(KVRLogCategory category, KVRLogLevel level, const char* format, ...);
    bool shouldLog(KVRLogLevel level) const { return level >= m_threshold.load(std::memory_order_relaxed); }
    // Sets the threshold by its exact name ("DATA" ... "ERROR"); any other
    // name is reported on standard output and gives INFO. Returns the
    // threshold now in force.
    KVRLogLevel setLogLevel(ZQString name);
    // Applies the Server/Logging settings of the server configuration to
    // the diagnostic logger.
    void initLogging();

    // The trace level handed to the diagnostic logger for a level.
    static short traceLevel(KVRLogLevel level);
    static const char* categoryName(KVRLogCategory category);

    static KVRLogger* pinstance;

private:
    std::atomic<int> m_threshold;
    ZQServerConfig m_serverConfig;
    ZQString m_unused;
};

#endif
