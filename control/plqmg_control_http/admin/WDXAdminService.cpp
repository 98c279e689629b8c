#include "control/plqmg_control_http/admin/WDXAdminService.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "PLQMGUtils/DiagnosticLogger.h"
#include "PLQMGUtils/DiagnosticMessage.h"
#include "PLQMGUtils/ZQEnv.h"
#include "PLQMGUtils/ZQMBString.h"
#include "PLQMGUtils/ZQServerConfig.h"
#include "PLQMGUtils/ZQString.h"
#include "control/plqmg_control_http/admin/WDXAdminFacilities.h"
#include "control/plqmg_control_http/admin/root/WDXAdminServerEntry.h"
#include "platform/zqCodePage.h"
#include "platform/zqEnvironment.h"
#include "platform/zqFileSystem.h"
#include "platform/zqSdNotify.h"
#include "platform/zqServiceControl.h"
#include "platform/zqSignals.h"

using namespace kvr_admin_facility;

namespace {

std::mutex g_hooksMutex;
WDXServiceHooks& hooks()
{
    static auto* h = new WDXServiceHooks(WDXAdminService::serverHooks());
    return *h;
}

std::atomic<int> g_exitCode{0};
std::atomic<bool> g_consoleMode{false};
std::atomic<int> g_state{WDXAdminService::STOPPED};
// The next check point of a pending report.
std::atomic<uint32_t> g_checkPoint{1};

void print(const char* text)
{
    std::fputs(text, stdout);
}

std::string errorText(int error)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, " (0x%x)", unsigned(error));
    return std::string(std::strerror(error)) + buffer;
}

void onStopSignal(int)
{
    std::printf("Stopping %s.\n", WDXAdminService::kDisplayName);
    std::fflush(stdout);
    WDXAdminService::stopService();
}

// A start that failed: a status with the error, no READY=1.
void reportFailure(int error)
{
    if (g_consoleMode.load())
        return;
    const int rc = zqSdNotify(WDXAdminService::failureMessage(error));
    if (rc < 0)
        DiagnosticLogger::Instance()->log(InformationMessage(kEntryFacility, 0x400003f2,
                                                             ZQString(u"ReportStatusToSCMgr:SetServiceStatus"),
                                                             ZQString(errorText(-rc).c_str())));
}

// The unit's stop (SIGTERM, or SIGINT) is the stop control.
void onServiceStopSignal(int)
{
    WDXAdminService::serviceCtrl(1);
}

}  // namespace

const char* const WDXAdminService::kServiceName = "PLQAdmin";
const char* const WDXAdminService::kDisplayName = "Palqen Administration Server";
const char* const WDXAdminService::kDescription = "Administrative service for Norhaven Palqen";

WDXServiceHooks WDXAdminService::serverHooks()
{
    WDXServiceHooks h;
    h.run = [](int argc, char** argv, const WDXServiceHooks::Started& started) {
        std::unique_ptr<WDXRoot> server(createAdminServer());
        if (!server) {
            started(ENOMEM);
            return 100;
        }
        server->setStartedHook(started);
        return server->main(argc, argv);
    };
    h.stop = [] { WDXRoot::requestStop(); };
    return h;
}

void WDXAdminService::setHooks(const WDXServiceHooks& h)
{
    std::lock_guard<std::mutex> g(g_hooksMutex);
    hooks() = h;
}

int WDXAdminService::lastExitCode()
{
    return g_exitCode.load();
}

void WDXAdminService::setConsoleMode(bool on)
{
    g_consoleMode.store(on);
}

std::string WDXAdminService::statusMessage(int state, uint32_t checkPoint, int waitHintMs)
{
    std::string text;
    switch (state) {
    case RUNNING:
        text = "READY=1\nSTATUS=Running";
        break;
    case START_PENDING:
        text = "STATUS=Start pending (check point " + std::to_string(checkPoint) + ")";
        break;
    case STOP_PENDING:
        text = "STOPPING=1\nSTATUS=Stop pending (check point " + std::to_string(checkPoint) + ")";
        break;
    case PAUSED:
        text = "STATUS=Paused";
        break;
    case STOPPED:
        text = "STATUS=Stopped";
        break;
    default:
        text = "STATUS=State " + std::to_string(state) + " (check point " + std::to_string(checkPoint) + ")";
        break;
    }
    // The wait hint: the manager waits that long from now before it gives
    // up on the state.
    if (waitHintMs > 0)
        text += "\nEXTEND_TIMEOUT_USEC=" + std::to_string(uint64_t(waitHintMs) * 1000u);
    return text;
}

std::string WDXAdminService::failureMessage(int error)
{
    return "STATUS=Start failed: " + std::string(std::strerror(error)) + "\nERRNO=" + std::to_string(error);
}

bool WDXAdminService::reportStatus(int state, int exitCode, int waitHintMs)
{
    (void)exitCode;
    if (g_consoleMode.load())
        return true;
    g_state.store(state);
    const uint32_t checkPoint = state == RUNNING || state == STOPPED ? 0 : g_checkPoint.fetch_add(1);
    const int rc = zqSdNotify(statusMessage(state, checkPoint, waitHintMs));
    if (rc >= 0)
        return true;
    DiagnosticLogger::Instance()->log(InformationMessage(kEntryFacility, 0x400003f2,
                                                         ZQString(u"ReportStatusToSCMgr:SetServiceStatus"),
                                                         ZQString(errorText(-rc).c_str())));
    return false;
}

void WDXAdminService::serviceCtrl(int control)
{
    int state = g_state.load();
    int wait = 0;
    switch (control) {
    case 1:
        stopService();
        state = STOP_PENDING;
        wait = 60000;
        break;
    case 2:
        state = PAUSED;
        break;
    case 3:
        state = RUNNING;
        break;
    case 4:
        wait = state == STOP_PENDING ? 60000 : 0;
        break;
    default:
        break;
    }
    reportStatus(state, 0, wait);
}

void WDXAdminService::setProcessLocale()
{
    zqSetProcessLocale();
}

bool WDXAdminService::listInstalledServices(const std::string& name)
{
    std::vector<ZQFsDirEntry> entries;
    zqFsListDir(zqServiceUnitDir().c_str(), entries);
    std::vector<std::string> units;
    const std::string suffix = ".service";
    for (const ZQFsDirEntry& e : entries) {
        if (!e.isDir && e.name.size() > name.size() + suffix.size() - 1 && e.name.compare(0, name.size(), name) == 0 &&
            e.name.compare(e.name.size() - suffix.size(), suffix.size(), suffix) == 0)
            units.push_back(e.name);
    }
    std::sort(units.begin(), units.end());
    std::printf("Installed %s service(s).\n", "Palqen Admin Server");
    for (const std::string& unit : units)
        std::printf("\t %s.\n", unit.c_str());
    std::fflush(stdout);
    return true;
}

void WDXAdminService::printUsage(const char* topic)
{
    const std::string t = topic != nullptr ? topic : "";
    if (strcasecmp(t.c_str(), "install") == 0) {
        print("-install   Registers service with Service Control Manager.\n\n");
        std::printf("%s -install\n\n", kServiceName);
    } else if (strcasecmp(t.c_str(), "remove") == 0) {
        print("-remove    Unregisters service from Service Control Manager.\n\n");
        std::printf("%s -remove\n\n", kServiceName);
    } else if (strcasecmp(t.c_str(), "console") == 0) {
        print("-console   Run the application in console mode.\n\n");
        std::printf("%s -console\n\n", kServiceName);
    } else {
        std::printf("%s\n\n", kDisplayName);
        std::printf("%s [-install] | [-remove] | [-console] | [-help]\n", kServiceName);
        print("-install   Registers service with Service Control Manager.\n");
        print("-remove    Unregisters service from Service Control Manager.\n");
        print("-console   Run the application in console mode.\n");
        print("-help      Display this message. Try -help <cmd name> for command details.\n");
    }
    std::fflush(stdout);
}

bool WDXAdminService::installService(const std::string& name, const std::string& display,
                                     const std::string& description)
{
    std::string program;
    int error = 0;
    if (!zqFsExecutablePath(program, &error)) {
        std::printf("Unable to install %s - %s\n", display.c_str(), errorText(error).c_str());
        return false;
    }
    const std::string unitDir = zqServiceUnitDir();
    if (!zqServiceManagerPresent(unitDir)) {
        std::printf("OpenSCManager failed - %s\n", errorText(ENOENT).c_str());
        return false;
    }
    zqServiceUnit unit;
    unit.name = name;
    unit.description = display;
    unit.comment = description;
    unit.program = program;
    unit.stopTimeoutSeconds = 60;
    // The account that owns the program, not the all-powerful one.
    unit.user = zqServiceFileOwner(program);
    unit.notify = true;
    if ((error = zqServiceWriteUnit(unitDir, unit)) != 0) {
        std::printf("CreateService failed - %s\n", errorText(error).c_str());
        return false;
    }
    if (zqServiceManagerRunning())
        zqServiceCtl({"daemon-reload"});
    std::printf("Executable path : \"%s\".\n", program.c_str());
    std::printf("%s installed.\n", display.c_str());
    return true;
}

bool WDXAdminService::removeService(const std::string& name)
{
    const std::string unitDir = zqServiceUnitDir();
    if (!zqServiceManagerPresent(unitDir)) {
        std::printf("OpenSCManager failed - %s\n", errorText(ENOENT).c_str());
        return false;
    }
    int error = zqServiceUnitExists(unitDir, name);
    if (error != 0) {
        std::printf("OpenService failed - %s\n", errorText(error).c_str());
        return false;
    }
    const std::string unit = name + ".service";
    if (zqServiceManagerRunning() && zqServiceCtl({"is-active", "--quiet", unit}) == 0) {
        std::printf("Stopping %s.", name.c_str());
        std::fflush(stdout);
        const int rc = zqServiceCtl({"stop", unit});
        std::printf(rc == 0 ? "\n%s stopped.\n" : "\n%s failed to stop.\n", name.c_str());
    }
    if ((error = zqServiceRemoveUnit(unitDir, name)) != 0) {
        std::printf("DeleteService failed - %s\n", errorText(error).c_str());
        return false;
    }
    if (zqServiceManagerRunning())
        zqServiceCtl({"daemon-reload"});
    ZQServerConfig::RemoveConfPath(ZQString(name.c_str()));
    std::printf("%s removed.\n", name.c_str());
    return true;
}

bool WDXAdminService::selectConfigFile(const std::vector<std::string>& args)
{
    std::string path;
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] != "-conf")
            continue;
        if (i + 1 < args.size())
            path = args[i + 1];
        else
            DiagnosticLogger::Instance()->log(ErrorMessage(kEntryFacility, int(0xC0000475)));
        break;
    }
    if (path.empty())
        path = getEnv(ZQLocaleString("ZQ_CONF_FILE")).c_str();
    if (path.empty())
        path = ZQServerConfig::GetDefConfPath().toMultiByte().c_str();
    if (path.empty()) {
        DiagnosticLogger::Instance()->log(ErrorMessage(258, int(0xC0000475)));
        return true;
    }
    if (!zqPlatformSetEnv("ZQ_CONF_FILE", path.c_str()))
        DiagnosticLogger::Instance()->log(ErrorMessage(kEntryFacility, int(0xC0000475)));
    return true;
}

int WDXAdminService::runServer(const std::vector<std::string>& args)
{
    if (!reportStatus(START_PENDING, 0, 10000))
        return 0;
    selectConfigFile(args);
    std::function<int(int, char**, const WDXServiceHooks::Started&)> run;
    {
        std::lock_guard<std::mutex> g(g_hooksMutex);
        run = hooks().run;
    }
    if (!reportStatus(START_PENDING, 0, 10000))
        return 0;
    if (!run) {
        DiagnosticLogger::Instance()->log(ErrorMessage(kEntryFacility, int(0xC00003F0),
                                                       ZQString(u"runServer"),
                                                       ZQString(u"no administration server in this program")));
        reportFailure(ENOENT);
        g_exitCode.store(-1);
        return -1;
    }
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (std::string& a : copy)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    // Running is reported once the server's listeners accept; a server
    // that ends without having come up reports the failure instead.
    std::atomic<bool> told{false};
    const WDXServiceHooks::Started started = [&told](int error) {
        if (told.exchange(true))
            return;
        if (error == 0)
            reportStatus(RUNNING, 0, 0);
        else
            reportFailure(error);
    };
    const int code = run(int(copy.size()), argv.data(), started);
    if (!told.exchange(true))
        reportFailure(EIO);
    // The server's result is the service's exit code, in both modes.
    g_exitCode.store(code);
    return code;
}

void WDXAdminService::stopService()
{
    std::function<void()> stop;
    {
        std::lock_guard<std::mutex> g(g_hooksMutex);
        stop = hooks().stop;
    }
    if (stop)
        stop();
}

int WDXAdminService::main(int argc, char** argv)
{
    setProcessLocale();
    std::vector<std::string> args(argv, argv + argc);
    bool console = false;
    bool noStart = false;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "-install") {
            std::string name = kServiceName, display = kDisplayName;
            if (i + 1 < args.size())
                name = args[++i];
            if (i + 1 < args.size())
                display = args[++i];
            installService(name, display, kDescription);
            noStart = true;
        } else if (a == "-remove") {
            std::string name = kServiceName;
            if (i + 1 < args.size())
                name = args[++i];
            removeService(name);
            noStart = true;
        } else if (a == "-debug" || a == "-console") {
            console = true;
        } else if (a == "-conf") {
            if (i + 1 < args.size()) {
                if (!zqPlatformSetEnv("ZQ_CONF_FILE", args[++i].c_str()))
                    DiagnosticLogger::Instance()->log(ErrorMessage(kEntryFacility, int(0xC0000475)));
            } else {
                printUsage(nullptr);
                noStart = true;
            }
        } else if (a == "-help" || a == "/help" || a == "-?" || a == "/?") {
            printUsage(i + 1 < args.size() ? args[++i].c_str() : nullptr);
            noStart = true;
        }
    }
    std::fflush(stdout);
    if (console) {
        setConsoleMode(true);
        std::printf("Console mode : %s.\n", kDisplayName);
        std::fflush(stdout);
        zqWatchStopSignals(onStopSignal);
        return runServer(args);
    }
    if (noStart)
        return 0;
    // Run by the service manager: the program is the service process, its
    // states go to the notify socket and a stop arrives as SIGTERM.
    std::printf("%s -console  to run as a console application\n", kServiceName);
    std::fflush(stdout);
    zqWatchStopSignals(onServiceStopSignal);
    int code = 0;
    if (reportStatus(START_PENDING, 0, 10000))
        code = runServer(args);
    reportStatus(STOPPED, 0, 0);
    return code;
}
