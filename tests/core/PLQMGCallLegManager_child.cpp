// The gateway side of the shutdown test: argv[1] is the master's pid,
// argv[2] "stop", "restart" (both with two live legs) or "idle" (none); or
// "stuck": a stop with a leg that never ends, because a controller keeps
// its use, which must leave the plug-ins loaded and exit cleanly.
// Exit code 0 when every check held, else the bits of the failed ones.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "PLQMGUtils/DiagnosticLogger.h"
#include "core/KVRMainLoop.h"
#include "core/PLQMGCallLeg.h"
#include "core/PLQMGCallLegManager.h"
#include "core/KVRRuntime.h"
#include "core/PLQMGPlugins.h"
#include "tests/core/TextSinkTestSupport.h"
#include "tests/core/plugins/TestProtocol.h"
#include "tests/core/plugins/TestProtocolRuntime.h"

namespace {

// A "test" leg launched into SENDRECV, once its thread has run its first
// two slots: 0 and its uuid, else the exit code of the failure.
int launchLeg(ZQString& uuid)
{
    using namespace std::chrono_literals;
    KVRCause cause = KVR_CAUSE_NONE;
    KVRCallLeg* leg = KVRCallLegManager::getInstance()->request(ZQString(u"test"), cause);
    if (leg == nullptr)
        return 66;
    leg->setCallerProfile(new KVRCallerProfile());
    leg->setFlag(ORIGINATED);
    uuid = leg->getuuid();
    leg->setState(CS_SENDRECV);
    if (leg->launch() != 0 || !TestProtocol::instance().waitSlots(uuid, 2, 10s))
        return 67;
    return 0;
}

int stopWithAStuckLeg(TextSink* sink)
{
    KVRCallLegManager* manager = KVRCallLegManager::getInstance();
    ZQString uuid;
    if (int failed = launchLeg(uuid))
        return failed;
    // The controller's hold, never given back: the leg cannot be deleted.
    static KVRCallLegUse* held = new KVRCallLegUse(manager->locateAndUse(uuid));
    if (!*held)
        return 68;
    manager->setHangupAllWait(1500);
    KVRRuntime::getInstance()->destroy();
    int failed = 0;
    if (sink->count(u"Plug-ins left loaded: 1 call legs still running at shutdown") != 1)
        failed |= 1;
    // The protocol's factory is still registered: nothing was unloaded.
    KVRCallLeg* probe = KVRPluginManager::getInstance()->getNewCallLeg(ZQString(u"test"));
    if (probe == nullptr)
        failed |= 2;
    delete probe;
    // The leg's thread is still waiting in its clean-up while the process
    // exits.
    return failed;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
        return 64;
    using namespace std::chrono_literals;
    KVRShutdownControl* control = KVRShutdownControl::getInstance(std::atoi(argv[1]));
    std::string error;
    if (!startTestProtocolRuntime(error))
        return 65;
    bool restart = std::strcmp(argv[2], "restart") == 0;
    bool withLegs = std::strcmp(argv[2], "idle") != 0;
    TextSink* sink = new TextSink;
    DiagnosticLogger::Instance()->registerSystemSink(DiagnosticLoggerSinkPtr(sink));
    if (std::strcmp(argv[2], "stuck") == 0)
        std::exit(stopWithAStuckLeg(sink));
    KVRCallLegManager* manager = KVRCallLegManager::getInstance();

    int failed = 0;
    if (withLegs) {
        for (int i = 0; i < 2; ++i) {
            ZQString uuid;
            if (int launchFailed = launchLeg(uuid))
                return launchFailed;
        }
    }
    if (!manager->setToShutDown(restart))
        failed |= 1;
    if (withLegs) {
        const char16_t* line = u"KVR is in Deactivated state, cannot create new call leg";
        size_t lines = sink->count(line);
        KVRCause cause = KVR_CAUSE_NONE;
        if (manager->request(ZQString(u"test"), cause) != nullptr || cause != KVR_CAUSE_SERVICE_UNAVAILABLE)
            failed |= 2;
        if (sink->count(line) != lines + 1)
            failed |= 4;
        // Nothing has been asked of the master while legs are live.
        if (control->isShutdown())
            failed |= 8;
        manager->hangupAllLegs(KVR_CAUSE_SYSTEM_SHUTDOWN);
    }
    // The master answers every request with the stop message.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!control->isShutdown() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    if (!control->isShutdown())
        failed |= 16;
    KVRShutdownControl::stopQueueIfMade();
    return failed;
}
