// The service entry of the administration server: the command line of an
// administration server run as a program of its own ("-install",
// "-remove", "-console", "-debug", "-conf", "-help"), installing and
// removing its service (a systemd unit in the unit folder, KVR_UNIT_DIR),
// choosing the configuration file and running the server until a stop.
//
// No start-up path of the gateway calls it: the plug-in runs the server on
// its control thread. The server itself and its stop request belong to the
// plug-in's root and come in through WDXServiceHooks (by default those of
// the plug-in's own administration server).
//
// The unit runs the program as the account that owns the program file
// (User=), never as the all-powerful account. It is a Type=notify unit: the
// service states go to systemd through the notify socket (start pending
// with EXTEND_TIMEOUT_USEC= for its wait, READY=1 once the server's
// listeners accept, STOPPING=1 on a stop, a STATUS= line for each state
// with its check point), and the unit's stop is SIGTERM, which is the stop
// control. A server that does not come up reports STATUS= with ERRNO=
// instead of READY=1, and the process ends with the server's result.
//
// Threads: the entry on the program's first thread; the stop signal on the
// signal watch thread.
#ifndef KVR_CONTROL_HTTP_ADMIN_WDXADMINSERVICE_H
#define KVR_CONTROL_HTTP_ADMIN_WDXADMINSERVICE_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct WDXServiceHooks {
    // Called once by the server: 0 once its listeners accept, else the
    // errno value that kept it from coming up.
    using Started = std::function<void(int error)>;
    // Runs the administration server (the root's main) until it stops;
    // its exit code.
    std::function<int(int argc, char** argv, const Started& started)> run;
    // Raises the root's stop request.
    std::function<void()> stop;
};

class WDXAdminService {
public:
    static const char* const kServiceName;   // "PLQAdmin"
    static const char* const kDisplayName;   // "Palqen Administration Server"
    static const char* const kDescription;   // "Administrative service for Norhaven Palqen"

    static void setHooks(const WDXServiceHooks& hooks);
    // The hooks of the plug-in's own administration server (the ones set
    // until setHooks replaces them).
    static WDXServiceHooks serverHooks();

    // The entry: options left to right; the exit code of the process (the
    // server's result when it ran).
    static int main(int argc, char** argv);
    static void printUsage(const char* topic);
    static bool installService(const std::string& name, const std::string& display, const std::string& description);
    static bool removeService(const std::string& name);
    // Sets ZQ_CONF_FILE from "-conf <path>" among args, else keeps the
    // variable, else the default file beside the program.
    static bool selectConfigFile(const std::vector<std::string>& args);
    static int runServer(const std::vector<std::string>& args);
    static void stopService();
    // The last reported service state and its exit code (the server's).
    static int lastExitCode();

    // Service states as reported (the service control manager's numbers).
    enum State { STOPPED = 1, START_PENDING = 2, STOP_PENDING = 3, RUNNING = 4, PAUSED = 7 };
    // Reports a state to the service manager: nothing in console mode;
    // true when sent or when no manager listens (no NOTIFY_SOCKET); false
    // (logged) when the send failed. Pending states carry the next check
    // point (1, 2, 3 ... over the process), running and stopped 0.
    static bool reportStatus(int state, int exitCode, int waitHintMs);
    // The control handler: 1 stop (stopService, stop pending with 60 s),
    // 2 pause (paused), 3 continue (running), 4 interrogate (the state
    // again); anything else reports the state unchanged.
    static void serviceCtrl(int control);
    // The notify message of a report (without sending it).
    static std::string statusMessage(int state, uint32_t checkPoint, int waitHintMs);
    // The notify message of a server that did not come up.
    static std::string failureMessage(int error);
    // The process's charset from its environment (see zqSetProcessLocale).
    static void setProcessLocale();
    // Prints "Installed Palqen Admin Server service(s).\n" and a line
    // "\t <unit>.\n" per unit file in the unit folder whose name begins with
    // the service's name and ends in ".service", in name order. True.
    static bool listInstalledServices(const std::string& name = kServiceName);
    static void setConsoleMode(bool on);
};

#endif
