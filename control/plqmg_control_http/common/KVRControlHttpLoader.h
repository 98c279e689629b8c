// The control plug-in's loader and control thread. load starts the control
// thread, which builds the administration server, starts the registration
// thread and runs the server's main until a stop is requested. unload raises
// the stop and returns only when every thread of the plug-in has ended:
// the control thread (and with it every thread of the server, which its
// shutdown joins) and the registration thread. The server is deleted by the
// control thread once main has returned. The core unloads the library
// right after unload answers 0, so no code of the plug-in may run after it
// returns 0; when something did not end (a command pool that did not drain,
// a listener, scheduler or monitor thread that did not stop) unload answers
// 1 and the core keeps the library mapped.
//
// The registration thread (the gateway's announcement to a remote HTTP
// server) is handed in through setRegistrationThreadBody; it waits for its
// pauses and transfers through waitForUnload, which wakes as soon as unload
// begins.
//
// Threads: load and unload on the core's thread (under the plug-in
// manager's registry lock); the control and registration threads of their
// own. Every entry point ends in a catch-all: no exception leaves the
// plug-in.
#ifndef KVR_CONTROL_HTTP_COMMON_KVRCONTROLHTTPLOADER_H
#define KVR_CONTROL_HTTP_COMMON_KVRCONTROLHTTPLOADER_H

#include "core/IkvrPluginManager.h"

class KVRControlHttpLoader : public KvrPluginLoaderBase {
public:
    KVRControlHttpLoader() = default;
    ~KVRControlHttpLoader() override = default;
    // Starts the control thread; 0 in every case (a thread that cannot
    // start is logged and the gateway goes on without administration).
    int load(IkvrPluginManager* manager) override;
    // Requests the stop and waits for the control and registration
    // threads; 0. Returns at once when no control thread was started.
    int unload(IkvrPluginManager* manager) override;

    // The registration thread's body, started by the control thread beside
    // the server (null: no registration thread). Set before load.
    typedef int (*ThreadBody)(void* argument);
    static void setRegistrationThreadBody(ThreadBody body);
    // Waits up to milliseconds (-1 without limit) for unload to begin; true
    // when it has (at once when it already had).
    static bool waitForUnload(long milliseconds);
    static bool unloadRequested();
    // 1 once the control thread has left the server's main, else 0.
    static int controlThreadDone();
    // Tests only: back to the state of a freshly loaded library.
    static void resetForTests();
};

// The control thread's body.
int httpControlThread(void* argument);

#endif
