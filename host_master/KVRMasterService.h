// The master service: the command line of KVRMaster, installation of the
// service "KVR" (a systemd unit), the service body that loads the server
// configuration, sets up logging and runs the supervisor (MasterMonitor),
// and its stop control.
//
// Service mode ("-start" or no argument) and console mode ("-console") run
// the same service body on the main thread in the foreground; SIGTERM and
// SIGINT are the stop control, handled on a thread of their own. Lines
// are reported through the diagnostic logger as information messages
// (facility 258); outside service mode they are also shown on standard
// error.
//
// Threads: KVRMasterMain on the main thread. StopService may run on the
// signal thread, on the queue's receiver thread (the gateway asked for the
// stop) and on the service thread (supervision ended); its stop steps run
// once, one caller at a time, and a later caller returns once they are
// done.
#ifndef KVR_HOST_MASTER_KVRMASTERSERVICE_H
#define KVR_HOST_MASTER_KVRMASTERSERVICE_H

class ZQServerConfig;

// Service control codes.
enum {
    KVR_SERVICE_CONTROL_STOP = 1,
    KVR_SERVICE_CONTROL_INTERROGATE = 4,
    KVR_SERVICE_CONTROL_SHUTDOWN = 5,
};

// Service states.
enum {
    KVR_SERVICE_STOPPED = 1,
    KVR_SERVICE_START_PENDING = 2,
    KVR_SERVICE_STOP_PENDING = 3,
    KVR_SERVICE_RUNNING = 4,
};

// The program: the first argument selects the action. The exit code.
int KVRMasterMain(int argc, char** argv);

// True when another master runs (the "Already Running" line is printed);
// else this process holds the single-instance lock from now on.
bool checkSingleInstance();
// Write or remove the unit of the service; false, with a logged line, on
// failure.
bool installService();
bool uninstallService();
// 0 once the service reports stopped, 1460 when it did not within
// timeoutMs.
unsigned long stopServiceAndWait(unsigned long timeoutMs);
// The service body; returns when the service has stopped.
void ServiceMain(unsigned long argc, char** argv);
void ServiceCtrlHandler(unsigned long code);
void StopService(unsigned long code);
// The logging settings of the server configuration, to the diagnostic
// logger.
void configureLogging(ZQServerConfig& config);

// The service's current state and exit code.
unsigned long kvrServiceState();
unsigned long kvrServiceExitCode();

#endif
