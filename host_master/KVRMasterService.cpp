// The master service: command line, service installation, the service body
// and its stop control.
#include "host_master/KVRMasterService.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "PLQMGUtils/DiagnosticLogger.h"
#include "PLQMGUtils/DiagnosticMessage.h"
#include "PLQMGUtils/WDXLogConstants.h"
#include "PLQMGUtils/ZQConfigNode.h"
#include "PLQMGUtils/ZQException.h"
#include "PLQMGUtils/ZQFileUtil.h"
#include "PLQMGUtils/ZQServerConfig.h"
#include "PLQMGUtils/ZQSleep.h"
#include "PLQMGUtils/ZQString.h"
#include "PLQMGUtils/ZQThreadOnlyMutex.h"
#include "host_main/KVRInstanceLock.h"
#include "host_master/MasterMonitor.h"
#include "platform/zqClock.h"
#include "platform/zqErrorText.h"
#include "platform/zqFileSystem.h"
#include "platform/zqServiceControl.h"
#include "platform/zqSignals.h"

namespace {

const int kFacility = 258;
const int kMessageId = 0x40000495;

const char kServiceName[] = "KVR";
const char kDisplayName[] = "Kivara";
const char kDescription[] = "KVR is a Media Application Service providing RTMP and SIP interfaces";
const char kInstanceLockName[] = "Global\\KVRMaster_Mutex_1";
const char kUsage[] = "KVR command line arguments\n"
                      "\t-install         -- install plqmg as a service\n"
                      "\t-uninstall       -- remove plqmg as a service\n"
                      "\t-console         -- Run KVR asa console\n"
                      "\t-help         -- print this help message\n";

const unsigned long kServiceType = 0x30;
const unsigned long kAcceptStop = 1;
const unsigned long kExitConfigFailed = 13;
const unsigned long kErrorTimeout = 1460;
// Above the master's own stop: 15 s for the gateway, 2 s for the kill.
const int kUnitStopTimeoutSeconds = 30;
// Not a limit on the wait: it decides whether uninstallService reports a time-out afterwards.
const long kUninstallWaitMs = 30000;

// setStatus replaces the state, exit code, check point and wait hint together; the other two
// fields keep their initial values.
struct ServiceStatus {
    unsigned long serviceType;
    unsigned long currentState;
    unsigned long controlsAccepted;
    unsigned long exitCode;
    unsigned long checkPoint;
    unsigned long waitHint;
};

// The status record, guarded by s_statusLock. systemd takes no status
// reports from a simple service, so the record is kept for the process's
// own decisions (a stop control during a stop, the end of the dispatcher).
ZQThreadOnlyMutex s_statusLock;
ServiceStatus s_status = {kServiceType, KVR_SERVICE_STOPPED, kAcceptStop, 0, 0, 0};

// Serialises the stop steps; guards s_monitor. Taken before s_statusLock
// and before the monitor's locks.
ZQThreadOnlyMutex s_stopLock;
// Owned by ServiceMain, which sets it after a successful Initialize and clears it before deleting
// the object. StopService must expect null.
MasterMonitor* s_monitor = nullptr;

// Writes the four fields under one lock, so stopServiceAndWait cannot pair a new state with an old
// wait hint. It may be called with s_stopLock held, but not with s_statusLock held.
void setStatus(unsigned long state, unsigned long exitCode, unsigned long checkPoint, unsigned long waitHint)
{
    ZQMutexLock guard(s_statusLock);
    s_status.currentState = state;
    s_status.exitCode = exitCode;
    s_status.checkPoint = checkPoint;
    s_status.waitHint = waitHint;
}

// SetServiceStatus: there is no service manager to report to in the
// foreground; the record is the status.
void reportStatus()
{
}

void logText(const ZQString& text)
{
    DiagnosticLogger::Instance()->log(InformationMessage(kFacility, kMessageId, text), nullptr);
}

void logFormat(const char16_t* format, ...)
{
    ZQString text;
    va_list args;
    va_start(args, format);
    text.formatV(format, args);
    va_end(args);
    logText(text);
}

// Falls back to the bare number, such as "error 5", so a message still says which error it was.
std::string errorText(int error)
{
    char buffer[256];
    if (!zqNativeErrorText(error, buffer, sizeof buffer))
        std::snprintf(buffer, sizeof buffer, "error %d", error);
    return buffer;
}

ZQString wide(const std::string& text)
{
    return ZQString(text.c_str());
}

std::string narrow(const ZQString& text)
{
    return text.toMultiByte().c_str();
}

// An exception becomes ".", so the instance lock still gets a base directory.
std::string programDir()
{
    try {
        return narrow(plq::util::ZQFileUtil::getCurDir());
    } catch (const ZQException&) {
        return ".";
    }
}

// The value starts as the fallback, which is what comes back when the lookup writes nothing into
// it.
ZQString childText(const ZQConfigNodePtr& parent, const char16_t* name, const char16_t* fallback)
{
    ZQString value(fallback);
    ZQConfigNode::GetNodeDataStr(ZQConfigNode::SafeFindNode(parent, ZQString(name)), value);
    return value;
}

int childNumber(const ZQConfigNodePtr& parent, const char16_t* name, int fallback)
{
    int value = fallback;
    ZQConfigNode::GetNodeDataNum(ZQConfigNode::SafeFindNode(parent, ZQString(name)), value);
    return value;
}

// Accepts the word "true" in any letter case; "1" and "yes" count as false.
bool isTrue(const ZQString& value)
{
    return value.equalsIgnoreCase(ZQString(u"true"));
}

// The state of the installed service when systemd runs it: true when it
// is active (or on its way there or out of it).
bool serviceActive(const std::string& unit)
{
    return zqServiceManagerRunning() && zqServiceCtl({"is-active", "--quiet", unit}) == 0;
}

// Takes the same path as any other stop control. That path locks mutexes, logs and may sleep, so
// it has to run on an ordinary thread and not inside an asynchronous signal handler.
void onStopSignal(int)
{
    ServiceCtrlHandler(KVR_SERVICE_CONTROL_STOP);
}

} // namespace

unsigned long kvrServiceState()
{
    ZQMutexLock guard(s_statusLock);
    return s_status.currentState;
}

// KVRMasterMain reads this after ServiceMain returns: 0 after a normal stop, 13 when the monitor
// could not be set up.
unsigned long kvrServiceExitCode()
{
    ZQMutexLock guard(s_statusLock);
    return s_status.exitCode;
}

// True means "do not start". Any result but TAKEN gives it, so a lock folder that cannot be
// prepared also keeps the master from running.
bool checkSingleInstance()
{
    std::string error;
    if (kvrTakeInstanceLock(kInstanceLockName, programDir(), error) == KVR_INSTANCE_LOCK_TAKEN)
        return false;
    std::printf("KVR Already Running(%s)\n", error.c_str());
    std::fflush(stdout);
    return true;
}

// Does its checks first and writes the unit file last, so a refusal on the way leaves no new unit
// behind. The reason for a failure goes to the log; the caller gets just false.
bool installService()
{
    std::string program;
    int error = 0;
    if (!zqFsExecutablePath(program, &error)) {
        logFormat(u"Cannot install service (%d)\n", error);
        return false;
    }
    const std::string unitDir = zqServiceUnitDir();
    if (!zqServiceManagerPresent(unitDir)) {
        logText(wide("No service manager available (" + unitDir + " does not exist)\n"));
        return false;
    }
    if ((error = zqServiceCheckWritable(unitDir)) != 0) {
        logFormat(u"OpenSCManager failed (%d)\n", error);
        return false;
    }
    zqServiceUnit unit;
    unit.name = kServiceName;
    unit.description = kDisplayName;
    unit.comment = kDescription;
    unit.program = program;
    // KVRMasterMain takes this argument as service mode, which turns console logging off and makes
    // the service's exit code the process's.
    unit.arguments = {"-start"};
    unit.stopTimeoutSeconds = kUnitStopTimeoutSeconds;
    if ((error = zqServiceWriteUnit(unitDir, unit)) != 0) {
        logText(wide("CreateService failed (" + errorText(error) + ")\n"));
        return false;
    }
    // With no manager running there is nothing to reload, and the written file is enough. The
    // reload's result is not looked at, so it cannot turn the installation into a failure.
    if (zqServiceManagerRunning())
        zqServiceCtl({"daemon-reload"});
    logText(ZQString(u"KVR Service installed successfully\n"));
    return true;
}

// A stop that fails is logged but does not hold back the removal. False comes from a missing unit
// folder, a failed unit check or a failed removal.
bool uninstallService()
{
    const std::string unitDir = zqServiceUnitDir();
    // systemctl gets the name with its suffix, while the zqService functions take the bare name.
    const std::string unit = std::string(kServiceName) + ".service";
    if (!zqServiceManagerPresent(unitDir)) {
        logText(wide("No service manager available (" + unitDir + " does not exist)\n"));
        return false;
    }
    int error = zqServiceUnitExists(unitDir, kServiceName);
    if (error != 0) {
        logText(wide("OpenService failed (" + errorText(error) + ")\n"));
        return false;
    }
    if (serviceActive(unit)) {
        logText(ZQString(u"Will attempt to stop the service first\n"));
        // systemctl waits for the stop itself, within the unit's stop
        // time-out, and kills what is left after it.
        const int64_t start = zqClockMonotonicMillis();
        int rc = zqServiceCtl({"stop", unit});
        if (rc != 0)
            logText(wide("ControlService failed (systemctl exit status " + std::to_string(rc) + ")\n"));
        // Asks for the state again instead of relying on rc. If the unit is still active, the
        // time-out is printed just when over 30 s went by; a stop refused after 2 s leaves only
        // the failure logged above.
        if (!serviceActive(unit))
            logText(ZQString(u"Service stopped successfully\n"));
        else if (zqClockMonotonicMillis() - start > kUninstallWaitMs)
            std::printf("Wait timed out\n");
    }
    if ((error = zqServiceRemoveUnit(unitDir, kServiceName)) != 0) {
        logText(wide("DeleteService failed (" + errorText(error) + ")\n"));
        return false;
    }
    if (zqServiceManagerRunning())
        zqServiceCtl({"daemon-reload"});
    std::printf("Service deleted successfully\n");
    std::fflush(stdout);
    return true;
}

// Polls the status record until it says STOPPED, returning 0, or kErrorTimeout once the limit has
// passed. StopService records STOPPED before calling, so there the first pass already succeeds.
unsigned long stopServiceAndWait(unsigned long timeoutMs)
{
    const int64_t start = zqClockMonotonicMillis();
    for (;;) {
        unsigned long state;
        unsigned long waitHint;
        {
            // Copies state and hint as a pair and lets go of the lock before sleeping, so that
            // setStatus can get in.
            ZQMutexLock guard(s_statusLock);
            state = s_status.currentState;
            waitHint = s_status.waitHint;
        }
        if (state == KVR_SERVICE_STOPPED)
            return 0;
        // Tested after the state, so a stop recorded during the last sleep still counts. As sleeps
        // last up to 1000 ms, a limit of 10000 ms can be overrun by about a second. A hint of 200
        // sleeps 200 ms; one of 60000 sleeps 1000.
        if (zqClockMonotonicMillis() - start > static_cast<int64_t>(timeoutMs))
            return kErrorTimeout;
        // The stop is this process's own: nothing to send, only to wait.
        plq::util::msleep(waitHint > 0 && waitHint < 1000 ? waitHint : 1000);
    }
}

// Reads the Server/Logging settings from the monitor's own configuration, so the monitor must be
// initialised first. ServiceMain calls it before starting the logger, so the logger starts with
// these settings in place.
void configureLogging(ZQServerConfig& config)
{
    DiagnosticLogger* logger = DiagnosticLogger::Instance();
    const ZQString configDir = config.GetConfigDir();
    ZQConfigNodePtr server = ZQConfigNode::SafeFindNode(config.GetConfigNode(0), ZQString(u"Server"));
    ZQConfigNodePtr logging = ZQConfigNode::SafeFindNode(server, ZQString(u"Logging"));

    const ZQString time = childText(logging, u"Time", u"local");
    logger->setUTC(time.equalsIgnoreCase(ZQString(u"utc")) || time.equalsIgnoreCase(ZQString(u"gmt")));

    // Searched for parts, not compared whole: "CRLF" gives both characters. CR is added first, so
    // "LFCR" also ends lines with CR then LF, and a value with neither part sets an empty
    // terminator.
    const ZQString terminating = childText(logging, u"TerminatingCharacters", u"LF");
    ZQString characters;
    if (terminating.indexOf(u"CR") >= 0)
        characters += u'\r';
    if (terminating.indexOf(u"LF") >= 0)
        characters += u'\n';
    logger->setTerminatingCharacters(characters);

    // Off unless enabled, whereas access and diagnostic logging below are on unless disabled. For
    // all three the configuration folder is handed over only when the log is on.
    ZQConfigNodePtr authEvent = ZQConfigNode::SafeFindNode(logging, ZQString(u"AuthEvent"));
    const bool authEventOn = isTrue(childText(authEvent, u"Enable", u"false"));
    logger->enableAuthEvent(authEventOn);
    if (authEventOn)
        logger->setAuthEventConf(configDir);

    ZQConfigNodePtr access = ZQConfigNode::SafeFindNode(logging, ZQString(u"Access"));
    const bool accessOn = isTrue(childText(access, u"Enable", u"true"));
    logger->enableAccess(accessOn);
    // Any scope other than "vhost", a misspelt one included, means server scope.
    const bool vhost = childText(access, u"Scope", u"server").equalsIgnoreCase(ZQString(u"vhost"));
    logger->setScope(vhost ? WDXLogConstants::SCOPE_VHOST : WDXLogConstants::SCOPE_SERVER);
    if (accessOn)
        logger->setAccessConf(configDir);

    ZQConfigNodePtr diagnostic = ZQConfigNode::SafeFindNode(logging, ZQString(u"Diagnostic"));
    const bool diagnosticOn = isTrue(childText(diagnostic, u"Enable", u"true"));
    logger->enableDiagnostic(diagnosticOn);
    if (diagnosticOn)
        logger->setDiagnosticConf(ZQString(u"master"), configDir);

    logger->setUpdateInterval(childNumber(logging, u"UpdateInterval", 5000));
    logger->setRetryNumber(childNumber(logging, u"RetryNumber", 0));
    const int retrySleep = childNumber(logging, u"RetrySleep", 100);
    // A negative pause becomes 0.
    logger->setRetrySleep(retrySleep > 0 ? retrySleep : 0);
    logger->setRecordsNumber(childNumber(logging, u"RecordsNumber", -1));
    logger->allowLeaksHack(isTrue(childText(logging, u"AllowRefLeak", u"false")));
}

// Runs the whole service on the calling thread: set up the monitor, publish it for StopService,
// configure and start logging, then supervise until run() returns. The two parameters are not
// used.
void ServiceMain(unsigned long, char**)
{
    setStatus(KVR_SERVICE_START_PENDING, 0, 0, 0);
    reportStatus();

    MasterMonitor* monitor = nullptr;
    try {
        // An exception from the constructor is treated like a failed Initialize; deleting the null
        // pointer below does nothing.
        monitor = new MasterMonitor();
    } catch (const ZQException&) {
        monitor = nullptr;
    }
    if (monitor == nullptr || !monitor->Initialize()) {
        delete monitor;
        setStatus(KVR_SERVICE_STOPPED, kExitConfigFailed, 0, 0);
        reportStatus();
        return;
    }
    {
        // From here on a stop control can reach the monitor. One that came earlier found null and
        // could only change the status record, which is looked at below.
        ZQMutexLock guard(s_stopLock);
        s_monitor = monitor;
    }

    configureLogging(*monitor);
    DiagnosticLogger::Instance()->start();

    bool stoppedEarly;
    {
        // A stop control that came during the start has already ended the
        // service: supervision does not begin.
        ZQMutexLock guard(s_stopLock);
        // The check and the change to RUNNING share one hold of s_stopLock. Otherwise a stop
        // finishing between them would have its STOPPED overwritten and supervision would begin
        // after all.
        stoppedEarly = kvrServiceState() == KVR_SERVICE_STOPPED;
        if (!stoppedEarly) {
            setStatus(KVR_SERVICE_RUNNING, 0, 0, 0);
            reportStatus();
        }
    }
    // A stop control may have stopped the logger before start() ran above, so the early path stops
    // it again.
    if (!stoppedEarly)
        monitor->run();
    else
        DiagnosticLogger::Instance()->stop();

    {
        // Taking the lock waits for a StopService still using the monitor, and later callers find
        // null. Without this the delete below could free the object during requestMainShutdown.
        ZQMutexLock guard(s_stopLock);
        s_monitor = nullptr;
    }
    delete monitor;
}

void ServiceCtrlHandler(unsigned long code)
{
    StopService(code);
}

// STOP and SHUTDOWN go through the full stop, INTERROGATE can renew the wait hint, and other codes
// change nothing.
void StopService(unsigned long code)
{
    if (code == KVR_SERVICE_CONTROL_STOP || code == KVR_SERVICE_CONTROL_SHUTDOWN) {
        // Held to the end of the stop, the final wait included, so a second caller blocks here
        // until the first has finished.
        ZQMutexLock stopGuard(s_stopLock);
        // Every caller after the first finds the work done.
        if (kvrServiceState() == KVR_SERVICE_STOPPED) {
            reportStatus();
            return;
        }
        setStatus(KVR_SERVICE_STOP_PENDING, 0, 1, 60000);
        reportStatus();
        // Null while ServiceMain is still setting up. The STOPPED recorded below then tells it not
        // to start supervision.
        if (s_monitor != nullptr)
            s_monitor->requestMainShutdown(false);
        // Logged before the logger is stopped in the next step; the order matters for this last
        // message.
        logText(ZQString(u"Stopping Kivara service"));
        DiagnosticLogger::Instance()->stop();
        setStatus(KVR_SERVICE_STOPPED, 0, 2, 0);
        reportStatus();
        const unsigned long rc = stopServiceAndWait(10000);
        if (rc == 0) {
            std::printf("Service stopped.\n");
        } else {
            char text[256];
            if (!zqNativeErrorText(static_cast<int>(rc), text, sizeof text))
                std::snprintf(text, sizeof text, "time-out");
            std::printf("%s failed:\n", "StopService()");
            std::printf("    error code = %lu\n", rc);
            std::printf("    message    = %s\n", text);
        }
        std::fflush(stdout);
    } else if (code == KVR_SERVICE_CONTROL_INTERROGATE) {
        // Changes the hint directly, since setStatus would replace the other three fields as well.
        ZQMutexLock guard(s_statusLock);
        if (s_status.currentState == KVR_SERVICE_STOP_PENDING)
            s_status.waitHint = 60000;
    }
    reportStatus();
}

// No argument means "-start". Unknown words, and "-help" too, print the usage text and return 0.
int KVRMasterMain(int argc, char** argv)
{
    const char* action = argc > 1 ? argv[1] : "-start";
    const bool service = std::strcmp(action, "-start") == 0;
    const bool console = std::strcmp(action, "-console") == 0;
    // In the foreground outside the service, what is logged is also shown.
    DiagnosticLogger::Instance()->logToConsole(!service);

    if (service || console) {
        if (checkSingleInstance()) {
            if (service)
                logText(ZQString(u"Shutdown triggered...Exiting..."));
            // Being refused the lock returns 0, so whoever started this process does not see a
            // failure.
            return 0;
        }
        // Before any thread starts, so every thread shares the handlers.
        if (!zqWatchStopSignals(onStopSignal))
            std::fprintf(stderr, "Error starting KVR service (%s)\n", errorText(zqLastNativeError()).c_str());
        ServiceMain(0, nullptr);
        if (console)
            return 1;
        logText(ZQString(u"Shutdown triggered...Exiting..."));
        // The code the service stopped with is what systemd sees.
        return static_cast<int>(kvrServiceExitCode());
    }

    bool ok = true;
    if (std::strcmp(action, "-install") == 0) {
        ok = installService();
    } else if (std::strcmp(action, "-uninstall") == 0) {
        ok = uninstallService();
    } else {
        ZQString usage;
        usage.format(u"%s\n", kUsage);
        logText(usage);
    }
    logText(ZQString(u"Shutdown triggered...Exiting..."));
    // A failed installation is a failure to the caller (a script, a
    // package) as well.
    return ok ? 0 : 1;
}
