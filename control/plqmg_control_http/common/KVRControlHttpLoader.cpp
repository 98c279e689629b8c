#include "control/plqmg_control_http/common/KVRControlHttpLoader.h"

#include <atomic>

#include "PLQMGUtils/ZQConditionSignal.h"
#include "PLQMGUtils/ZQThread.h"
#include "PLQMGUtils/ZQThreadOnlyMutex.h"
#include "control/plqmg_control_http/admin/root/WDXAdminServerEntry.h"
#include "control/plqmg_control_http/common/KVRAdminHandlerFactory.h"
#include "control/plqmg_control_http/util/ZQTrackedThread.h"
#include "core/KVRLogger.h"

namespace {

// The plug-in's own state, one set per loaded copy of the library. A
// static: it goes when the library is unloaded, which the core does only
// after unload has seen every thread of the plug-in end.
struct LoaderState {
    // Written only by the control thread; read by unload.
    std::atomic<int> done{0};
    std::atomic<bool> controlStarted{false};
    std::atomic<bool> registrationStarted{false};
    std::atomic<bool> unloading{false};
    std::atomic<KVRControlHttpLoader::ThreadBody> registrationBody{nullptr};
    // unload waits on doneSignal for the control thread; the registration
    // thread waits on unloadSignal. Each has one waiter, as the auto-reset
    // signal wants.
    ZQThreadOnlyMutex doneMutex{false};
    ZQConditionSignal doneSignal;
    ZQThreadOnlyMutex unloadMutex{false};
    ZQConditionSignal unloadSignal;
};

LoaderState& loader()
{
    static LoaderState s;
    return s;
}

// The start arguments the two threads are filed under in the thread
// registry, so unload can tell when each has left its body.
char g_controlGroup;
char g_registrationGroup;

void logError(const char* text)
{
    KVRLogger::getInstance()->log(CONTROL, ERROR, text);
}

int registrationThread(void* /*argument*/)
{
    KVRControlHttpLoader::ThreadBody body = loader().registrationBody.load();
    try {
        if (body != nullptr)
            body(nullptr);
    } catch (...) {
        logError("http request thread ended by an exception\n");
    }
    return 0;
}

} // namespace

int httpControlThread(void* /*argument*/)
{
    LoaderState& s = loader();
    s.done.store(0);
    try {
        // A stop that came before the server was built leaves nothing to
        // run: unload is already waiting.
        if (!WDXRoot::stopRequested()) {
            WDXRoot* server = createAdminServer();
            if (s.registrationBody.load() != nullptr) {
                if (zqCreateThread(0, registrationThread, &g_registrationGroup, 0) == 0)
                    logError("cannot create http request thread!!!\n");
                else
                    s.registrationStarted.store(true);
            }
            if (server != nullptr) {
                int result = server->main(0, nullptr);
                if (result != 0 && server->noAdministrator())
                    KVRLogger::getInstance()->log(CONTROL, WARNING,
                                                  "No administrator is configured in http.xml: HTTP administration is "
                                                  "off\n");
                else if (result != 0)
                    logError("Error loading HTTP plugin, check config(http.xml)\n");
                // main has joined the server's threads; whatever a failed
                // start-up left running goes with the server.
                delete server;
            }
        }
    } catch (...) {
        logError("http control thread ended by an exception\n");
    }
    WDXRoot::requestStop();
    {
        ZQMutexLock lock(s.doneMutex);
        s.done.store(1);
        s.doneSignal.signalCondition();
    }
    return 0;
}

int KVRControlHttpLoader::load(IkvrPluginManager* /*manager*/)
{
    try {
        // The dispatch reaches the gateway methods from the first request on.
        registerGatewayHandlers();
        if (zqCreateThread(0, httpControlThread, &g_controlGroup, 0) == 0)
            logError("cannot create http control thread!!!\n");
        else
            loader().controlStarted.store(true);
    } catch (...) {
        logError("cannot create http control thread!!!\n");
    }
    return 0;
}

int KVRControlHttpLoader::unload(IkvrPluginManager* /*manager*/)
{
    LoaderState& s = loader();
    try {
        {
            ZQMutexLock lock(s.unloadMutex);
            s.unloading.store(true);
            s.unloadSignal.signalCondition();
        }
        WDXRoot::requestStop();
        if (s.controlStarted.load()) {
            {
                ZQMutexLock lock(s.doneMutex);
                while (s.done.load() != 1)
                    s.doneSignal.waitForCondition(s.doneMutex, 1000L);
            }
            WDXRoot::waitThreadGone(&g_controlGroup);
        }
        if (s.registrationStarted.load())
            WDXRoot::waitThreadGone(&g_registrationGroup);
    } catch (...) {
        logError("http control plugin unload failed\n");
        return 1;
    }
    // A pool, listener, scheduler or monitor thread that did not end may
    // still run this library's code: it must stay mapped. So must it while
    // an engine, listener or scheduler thread that signalled its end has not
    // yet left the library's code.
    if (!zqTrackedThreadsGone(10000))
        WDXRoot::noteUndrained();
    if (WDXRoot::undrained()) {
        logError("http control plugin: threads still running, the library stays loaded\n");
        return 1;
    }
    return 0;
}

void KVRControlHttpLoader::setRegistrationThreadBody(ThreadBody body)
{
    loader().registrationBody.store(body);
}

bool KVRControlHttpLoader::waitForUnload(long milliseconds)
{
    LoaderState& s = loader();
    ZQMutexLock lock(s.unloadMutex);
    if (!s.unloading.load() && milliseconds != 0)
        s.unloadSignal.waitForCondition(s.unloadMutex, milliseconds);
    bool unloading = s.unloading.load();
    // The signal is auto-reset: pass it on so a later wait wakes too.
    if (unloading)
        s.unloadSignal.signalCondition();
    return unloading;
}

bool KVRControlHttpLoader::unloadRequested()
{
    return loader().unloading.load();
}

int KVRControlHttpLoader::controlThreadDone()
{
    return loader().done.load();
}

void KVRControlHttpLoader::resetForTests()
{
    LoaderState& s = loader();
    s.done.store(0);
    s.controlStarted.store(false);
    s.registrationStarted.store(false);
    s.unloading.store(false);
    WDXRoot::resetProcessStateForTests();
}
