// The service entry of the administration server: the command line of an
// administration server run as a program of its own ("-install",
// "-remove", "-console", "-debug", "-conf", "-help"), installing and
// removing its service (a systemd unit in the unit folder, KVR_UNIT_DIR),
// choosing the configuration file and running the server until a stop.
//
// No start-up path of the gateway calls it: the plug-in runs the server on
// its control thread. The server itself and its stop request belong to the
// plug-in's root and come in through WDXServiceHooks.
//
// The unit runs the program as the account that owns the program file
// (User=), never as the all-powerful account.
//
// Threads: the entry on the program's first thread; the stop signal on the
// signal watch thread.
#ifndef KVR_CONTROL_HTTP_ADMIN_WDXADMINSERVICE_H
#define KVR_CONTROL_HTTP_ADMIN_WDXADMINSERVICE_H

#include <functional>
#include <string>
#include <vector>

struct WDXServiceHooks {
    // Runs the administration server (the root's main) until it stops;
    // its exit code.
    std::function<int(int argc, char** argv)> run;
    // Raises the root's stop request.
    std::function<void()> stop;
};

class WDXAdminService {
public:
    static const char* const kServiceName;   // "PLQAdmin"
    static const char* const kDisplayName;   // "Palqen Administration Server"
    static const char* const kDescription;   // "Administrative service for Norhaven Palqen"

    static void setHooks(const WDXServiceHooks& hooks);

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
};

#endif
