// Console commands for the control plug-in's gateway tests, as a plug-in
// module KVRMain loads from its mod/ folder:
//   "testblock <seconds>"  returns after the seconds (15 by default), for a
//                          command still running when the gateway stops;
//   "testbusy <seconds>"   keeps one thread of the gateway busy for the
//                          seconds and returns at once;
//   "testsecret <text>"    does nothing; its arguments are marked secret.
// Unload waits for the busy thread and keeps the library mapped while a
// "testblock" still runs in it.
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "PLQMGUtils/ZQMBString.h"
#include "core/IkvrPluginManager.h"
#include "core/KVRLogger.h"

namespace {

std::atomic<int> g_blocked{0};
std::atomic<bool> g_stopBusy{false};
std::mutex g_busyLock;
std::thread g_busy;

int secondsOf(const ZQString& arguments, int fallback)
{
    const std::string text = arguments.toMultiByte().c_str();
    try {
        return text.empty() ? fallback : std::stoi(text);
    } catch (...) {
        return fallback;
    }
}

KVRStatus testBlock(KVRCallLeg*, const ZQString& arguments, std::vector<ZQString>& output)
{
    ++g_blocked;
    KVRLogger::getInstance()->log(CORE, INFO, "testblock started\n");
    std::this_thread::sleep_for(std::chrono::seconds(secondsOf(arguments, 15)));
    output.push_back(ZQString(u"testblock done"));
    --g_blocked;
    return 0;
}

KVRStatus testBusy(KVRCallLeg*, const ZQString& arguments, std::vector<ZQString>& output)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(secondsOf(arguments, 10));
    std::lock_guard<std::mutex> guard(g_busyLock);
    if (g_busy.joinable())
        g_busy.join();
    g_busy = std::thread([end] {
        volatile unsigned long spin = 0;
        while (!g_stopBusy.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < end)
            spin = spin + 1;
    });
    output.push_back(ZQString(u"testbusy started"));
    return 0;
}

KVRStatus testSecret(KVRCallLeg*, const ZQString&, std::vector<ZQString>& output)
{
    output.push_back(ZQString(u"testsecret done"));
    return 0;
}

class Loader : public KvrPluginLoaderBase {
public:
    int unload(IkvrPluginManager*) override
    {
        g_stopBusy.store(true);
        {
            std::lock_guard<std::mutex> guard(g_busyLock);
            if (g_busy.joinable())
                g_busy.join();
        }
        return g_blocked.load() != 0 ? 1 : 0;
    }
};

} // namespace

void registerPlugins(IkvrPluginManager* manager)
{
    manager->addCommandNode(ZQString(u"testblock"), testBlock, ZQString(u"blocks for seconds"), ZQString(u"seconds"));
    manager->addCommandNode(ZQString(u"testbusy"), testBusy, ZQString(u"keeps a thread busy"), ZQString(u"seconds"));
    manager->addCommandNode(ZQString(u"testsecret"), testSecret, ZQString(u"takes a secret"), ZQString(u"text"));
    manager->setCommandArgumentsSecret(ZQString(u"testsecret"));
    manager->registerPluginLoader(new Loader());
}
