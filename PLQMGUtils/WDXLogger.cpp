// The file logger: table of logs, record queues and the writer thread.
#include "PLQMGUtils/WDXLogger.h"

#include <algorithm>
#include <vector>

#include "PLQMGUtils/DiagnosticMessage.h"
#include "PLQMGUtils/ZQAssert.h"
#include "PLQMGUtils/ZQFileUtil.h"
#include "PLQMGUtils/ZQThread.h"
#include "PLQMGUtils/ZQTime.h"
#include "PLQMGUtils/zqSplitString.h"

using plq::util::ZQFileUtil;

namespace {

// Selects in configure which reader a log's settings go through. The server-wide form of
// setAccessConf does not pass through configure and has no kind.
enum ConfigKind { KIND_AUTH_EVENT, KIND_AUTH_MESSAGE, KIND_FILE, KIND_ACCESS, KIND_DIAGNOSTIC, KIND_APP };

const int kDefaultUpdateInterval = 5000;
const long long kRotationCheckMs = 300000;
// Waits of at most 1000 ms each, which together give stop its limit of 60 s.
const int kStopSteps = 60;

} // namespace

// The two list pointers start on different lists and are only ever swapped with each other here,
// so callers and the writer do not share one. No thread runs until start.
WDXLogger::WDXLogger()
    : authEventEnabled(true),
      authMessageEnabled(true),
      fileEnabled(true),
      accessEnabled(true),
      diagnosticEnabled(true),
      appLogEnabled(true),
      useUTC(false),
      scope(SCOPE_SERVER),
      running(false),
      serverAccess(new WDXLogConfig),
      fillPending(&m_pending[0]),
      drainPending(&m_pending[1]),
      threadAlive(false),
      updateIntervalMs(kDefaultUpdateInterval),
      terminatingCharacters(u"\n"),
      retryNumber(0),
      retrySleepMs(100),
      recordsNumber(-1),
      m_allowLeaksHack(false)
{
}

// Either flag calls for a stop: after a stop that ran out of time, running is already clear while
// threadAlive is still set. The mutex is released first because stop takes it itself.
WDXLogger::~WDXLogger()
{
    bool alive;
    {
        ZQMutexLock lock(mutex);
        alive = running || threadAlive;
    }
    if (alive)
        stop();
}

// ---------------------------------------------------------------- settings

void WDXLogger::enableAuthEvent(bool on) { authEventEnabled = on; }
bool WDXLogger::isAuthEventEnabled() { return authEventEnabled; }
void WDXLogger::enableAuthMessage(bool on) { authMessageEnabled = on; }
bool WDXLogger::isAuthMessageEnabled() { return authMessageEnabled; }
void WDXLogger::enableFile(bool on) { fileEnabled = on; }
bool WDXLogger::isFileEnabled() { return fileEnabled; }
void WDXLogger::enableAccess(bool on) { accessEnabled = on; }
bool WDXLogger::isAccessEnabled() { return accessEnabled; }
void WDXLogger::enableDiagnostic(bool on) { diagnosticEnabled = on; }
bool WDXLogger::isDiagnosticEnabled() { return diagnosticEnabled; }
void WDXLogger::enableAppLog(bool on) { appLogEnabled = on; }
bool WDXLogger::isAppLogEnabled() { return appLogEnabled; }
void WDXLogger::setUTC(bool utc) { useUTC = utc; }
bool WDXLogger::getUTC() { return useUTC; }

// A log receives the text when it is configured, so a change here reaches an existing log only
// with its next configuration.
void WDXLogger::setTerminatingCharacters(const ZQString& text)
{
    ZQMutexLock lock(mutex);
    terminatingCharacters = text;
}

const ZQString& WDXLogger::getTerminatingCharacters()
{
    return terminatingCharacters;
}

void WDXLogger::setScope(WDXLogConstants::Scope s) { scope = s; }
WDXLogConstants::Scope WDXLogger::getScope() { return static_cast<WDXLogConstants::Scope>(scope.load()); }

// The writer loads the interval before each wait, so a new value counts from the wait after the
// current one.
void WDXLogger::setUpdateInterval(const int& n)
{
    updateIntervalMs = n > 0 ? n : kDefaultUpdateInterval;
}

void WDXLogger::setRetryNumber(int n) { retryNumber = n; }
void WDXLogger::setRetrySleep(int ms) { retrySleepMs = ms; }
void WDXLogger::setRecordsNumber(int n) { recordsNumber = n; }
void WDXLogger::allowLeaksHack(bool on) { m_allowLeaksHack = on; }

bool WDXLogger::isRunning()
{
    ZQMutexLock lock(mutex);
    return running;
}

WDXLogConfigPtr WDXLogger::getConfig(const ZQString& key)
{
    ZQMutexLock lock(mutex);
    auto it = configs.find(key);
    return it == configs.end() ? WDXLogConfigPtr() : it->second;
}

WDXLogConfigPtr WDXLogger::getServerAccess()
{
    return serverAccess;
}

// ----------------------------------------------------------- configuration

void WDXLogger::configure(const ZQString& key, const ZQString& dir, int kind, const ZQString& name)
{
    WDXLogConfigPtr config;
    ZQString terminator;
    {
        // The mutex covers only the table and the copy of the terminator. The settings are read
        // after it is released, so callers that log meanwhile are not held up by file access.
        ZQMutexLock lock(mutex);
        if (dir.isEmpty()) {
            configs.erase(key);
            return;
        }
        auto it = configs.find(key);
        if (it == configs.end()) {
            // Built from the server-wide access configuration as it stands at this moment. A later
            // setAccessConf for the whole server does not rebuild logs already in the table.
            config = WDXLogConfigPtr(new WDXLogConfig(*serverAccess.Ptr()));
            configs[key] = config;
        } else {
            // A known key is configured in place, so the pending lists and the table go on
            // pointing to the same log.
            config = it->second;
        }
        terminator = terminatingCharacters;
    }
    config->setUTC(useUTC);
    config->setTerminator(terminator);
    switch (kind) {
    case KIND_AUTH_EVENT: config->readAuthEventConfig(dir, ZQString(u"kvr_auth_log_mtx")); break;
    case KIND_AUTH_MESSAGE: config->readAuthMessageConfig(dir, ZQString()); break;
    case KIND_FILE: config->readFileIOConfig(dir, ZQString()); break;
    case KIND_ACCESS:
        config->readAccessConfig(dir, name + u"kvr_log_mtx");
        config->readVhostDirectory(ZQConfigNode::SafeFindNode(config->configRoot, ZQString(u"Access")), name);
        break;
    case KIND_DIAGNOSTIC: {
        // Only edge and core, in any case, get a mutex name: core gives _corekvr_log_mtx. Any
        // other name passes an empty one.
        ZQString mutexName;
        if (name.equalsIgnoreCase(u"edge") || name.equalsIgnoreCase(u"core"))
            mutexName = u"_" + name + u"kvr_log_mtx";
        config->readDiagnosticConfig(name, dir, mutexName);
        break;
    }
    case KIND_APP: {
        // scheme://host/app/inst logs below the directory in app/inst.
        ZQString part;
        int slashes = 0;
        for (int i = 0; i < name.length(); ++i) {
            if (name.charAt(i) == u'/' && ++slashes == 3) {
                part = name.substring(i + 1, -1);
                break;
            }
        }
        if (part.isEmpty())
            DumpAssertMessage("PLQMGUtils/WDXLogger", 2694);
        config->readApplicationConfig(dir, ZQString());
        std::vector<ZQString> pieces;
        zqSplitString(part, pieces, u'/', false);
        ZQString relative;
        // Each piece is cleaned on its own and then followed by a separator, so the cleaning never
        // sees the separators that make the nesting.
        for (const ZQString& piece : pieces)
            relative += ZQFileUtil::makeFileNameFriendly(piece) + ZQFileUtil::DIR_SEP;
        ZQString resolved;
        // The relative path is joined to the directory the log holds after readApplicationConfig,
        // so that call has to come first. If the path does not resolve, that directory stays in
        // use.
        if (ZQFileUtil::resolvePath(config->directory + ZQFileUtil::DIR_SEP, relative, resolved, false, false)) {
            ZQString directory = ZQFileUtil::fixPathName(resolved);
            ZQFileUtil::createDirPlusParents(directory);
            // The folder is created before the log is pointed at it, and the change is made under
            // the log's own mutex. The logger's mutex is not held here.
            ZQMutexLock lock(config->mutex);
            config->directory = directory;
        }
        break;
    }
    default: break;
    }
}

void WDXLogger::setAuthEventConf(const ZQString& dir)
{
    configure(ZQString(u"_authEvent"), dir, KIND_AUTH_EVENT, ZQString());
}

void WDXLogger::setAuthMessageConf(const ZQString& name, const ZQString& dir)
{
    configure(name, dir, KIND_AUTH_MESSAGE, name);
}

void WDXLogger::setFileConf(const ZQString& name, const ZQString& dir)
{
    configure(name, dir, KIND_FILE, name);
}

void WDXLogger::setAccessConf(const ZQString& vhost, const ZQString& dir)
{
    configure(vhost, dir, KIND_ACCESS, vhost);
}

// The server-wide log is a member of its own and not an entry of the table, so an empty dir does
// not remove it as it does the others. A failed read is reported as a warning.
void WDXLogger::setAccessConf(const ZQString& dir)
{
    ZQString terminator;
    {
        ZQMutexLock lock(mutex);
        terminator = terminatingCharacters;
    }
    serverAccess->setUTC(useUTC);
    serverAccess->setTerminator(terminator);
    if (!serverAccess->readAccessConfig(dir, ZQString(u"kvr_server_wide_log_mtx")))
        DiagnosticLogger::Instance()->log(
            WarningMessage(258, static_cast<int>(0xC0000461u), ZQString(u"Logger.xml")));
}

// The key is fixed whatever the name, because logDiagnostic looks the log up by it. A second call
// with another name therefore configures the same log again.
void WDXLogger::setDiagnosticConf(const ZQString& name, const ZQString& dir)
{
    configure(ZQString(u"_diagnostic"), dir, KIND_DIAGNOSTIC, name);
}

void WDXLogger::setAppLogConf(const ZQString& name, const ZQString& dir)
{
    configure(name, dir, KIND_APP, name);
}

// ----------------------------------------------------------------- records

void WDXLogger::queue(const WDXLogConfigPtr& config, int queued, bool wake)
{
    // A negative count means there is nothing for the writer to do, so the log is neither listed
    // nor the writer woken.
    if (queued < 0)
        return;
    // Already listed and no wake-up due: nothing to change. The writer
    // clears the flag before it takes the log's lines (under the log's
    // mutex), and this line was queued under that mutex before the flag
    // was read here, so a set flag means the writer's next look at the
    // log still finds the line.
    if (!wake && config->pendingInLogger.load())
        return;
    // The flag is tested again under the mutex: two threads may both have found it clear above,
    // and without the second test the log would be listed twice.
    ZQMutexLock lock(mutex);
    // A log is listed once per pass; its lines are all in its own queue.
    if (!config->pendingInLogger) {
        config->pendingInLogger = true;
        fillPending->push_back(config);
    }
    // Signalled even when the log was already listed, since the writer may still be in its timed
    // wait.
    if (wake)
        wakeup.signalCondition();
}

void WDXLogger::logDiagnostic(const ZQString& text, short level, int facility, int messageNumber)
{
    // The switch is tested before the lookup, so a disabled log costs no lock.
    if (!diagnosticEnabled)
        return;
    // Made once and never freed: records may still come while the process's
    // static objects are being destroyed.
    static const ZQString* key = new ZQString(u"_diagnostic");
    WDXLogConfigPtr config = getConfig(*key);
    if (config.Ptr() == nullptr)
        return;
    bool wake = false;
    int queued = config->logRecord(text, level, facility, messageNumber, &wake);
    queue(config, queued, wake);
}

// The name selects both the switch and the log. AuthAdaptor must match exactly while FileAdaptor
// matches in any case; every other name follows appLogEnabled. A name without a configuration
// drops the record.
void WDXLogger::logApp(const ZQString& name, const ZQString& text, short level, int facility, int messageNumber)
{
    bool on;
    if (name == u"AuthAdaptor")
        on = authMessageEnabled;
    else if (name.equalsIgnoreCase(u"FileAdaptor"))
        on = fileEnabled;
    else
        on = appLogEnabled;
    if (!on)
        return;
    WDXLogConfigPtr config = getConfig(name);
    if (config.Ptr() == nullptr)
        return;
    bool wake = false;
    int queued = config->logRecord(text, level, facility, messageNumber, &wake);
    queue(config, queued, wake);
}

// ------------------------------------------------------------------ writer

void WDXLogger::start()
{
    {
        ZQMutexLock lock(mutex);
        // threadAlive is tested too, because a stop that ran out of time leaves the old writer
        // going, and a second one would drain the same list.
        if (running || threadAlive)
            return;
        running = true;
        // Set before the thread exists, so a stop that comes first still
        // waits for it.
        threadAlive = true;
    }
    // Nonzero means the thread was created. Otherwise both flags are taken back, so that a later
    // start can try again and a stop does not wait for a thread that never ran.
    if (zqCreateThread(0, &WDXLogger::threadMain, this, 0) != 0)
        return;
    {
        ZQMutexLock lock(mutex);
        running = false;
        threadAlive = false;
    }
    // Reported after the mutex is released, since the diagnostic logger may feed the record back
    // into logDiagnostic, which takes the same mutex.
    DiagnosticLogger::Instance()->log(
        ErrorMessage(263, static_cast<int>(0xC00003EFu), ZQString(u"WDXLogger::start")));
}

void WDXLogger::stop()
{
    ZQMutexLock lock(mutex);
    running = false;
    wakeup.signalCondition();
    // The wait gives up the mutex, which the ending thread needs to clear threadAlive. An early
    // wake-up only uses up one step, and without a writer the loop is not entered.
    for (int step = 0; step < kStopSteps && threadAlive; ++step)
        m_ended.waitForCondition(mutex, 1000);
}

int WDXLogger::threadMain(void* self)
{
    WDXLogger* logger = static_cast<WDXLogger*>(self);
    // An exception ends the writer but not the process, and the lines below still clear
    // threadAlive, so stop need not wait out its limit.
    try {
        logger->run();
    } catch (...) {
    }
    // Last touch of the logger: once threadAlive is clear, stop may return
    // and the owner may destroy it.
    ZQMutexLock lock(logger->mutex);
    logger->threadAlive = false;
    logger->m_ended.signalCondition();
    return 0;
}

void WDXLogger::run()
{
    // Only this thread uses this mutex. It gives the condition wait something to hold, so the
    // logger's mutex stays free for callers during waits and file writes.
    ZQThreadOnlyMutex waitMutex;
    ZQMutexLock hold(waitMutex);
    long long lastCheck = ZQTime::GetTime64();
    // The pass that begins after running was seen cleared is the last one:
    // it writes everything queued before stop.
    for (;;) {
        bool last;
        {
            // A stop made before this point skips the wait. The second reading, after the wait,
            // catches a stop made during it.
            ZQMutexLock lock(mutex);
            last = !running;
        }
        if (!last) {
            wakeup.waitForCondition(waitMutex, updateIntervalMs.load());
            ZQMutexLock lock(mutex);
            last = !running;
        }
        // Read once per pass, so the merge below and the clean-up at the end act on the same
        // value.
        bool keepAll = m_allowLeaksHack;
        {
            ZQMutexLock lock(mutex);
            if (!keepAll || drainPending->empty()) {
                std::swap(fillPending, drainPending);
            } else {
                // With keepAll the writer's list is carried from pass to pass and new logs are
                // merged into it. A and B kept, B and C newly listed, give A, B, C.
                for (const WDXLogConfigPtr& config : *fillPending) {
                    if (std::find(drainPending->begin(), drainPending->end(), config) == drainPending->end())
                        drainPending->push_back(config);
                }
                fillPending->clear();
            }
            for (const WDXLogConfigPtr& config : *drainPending)
                config->pendingInLogger = false;
        }
        int retries = retryNumber;
        int sleepMs = retrySleepMs;
        int records = recordsNumber;
        // Runs without the logger's mutex, so records can be queued while files are written. A log
        // that gets a line now is listed again for the next pass.
        for (const WDXLogConfigPtr& config : *drainPending)
            config->flush(retries, sleepMs, records);
        long long now = ZQTime::GetTime64();
        // The difference must exceed five minutes, counted at first from the start of the thread.
        // Only logs on this pass's list are checked.
        if (now - lastCheck > kRotationCheckMs) {
            lastCheck = now;
            for (const WDXLogConfigPtr& config : *drainPending)
                config->checkRotation(retries, sleepMs, records);
        }
        if (!keepAll) {
            // Logs with lines still unwritten are tried again next pass.
            ConfigList retry;
            for (const WDXLogConfigPtr& config : *drainPending) {
                if (config->hasUnwritten())
                    retry.push_back(config);
            }
            // Cleared before the mutex is taken, so that a log whose last reference goes here is
            // not destroyed under it.
            drainPending->clear();
            ZQMutexLock lock(mutex);
            for (const WDXLogConfigPtr& config : retry) {
                // A caller may have listed the log again during the flush; the flag prevents a
                // second entry.
                if (!config->pendingInLogger) {
                    config->pendingInLogger = true;
                    fillPending->push_back(config);
                }
            }
        }
        // Logs put back in the last pass stay in fillPending, where a writer started later finds
        // them.
        if (last)
            break;
    }
}
