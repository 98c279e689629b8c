/*
 * Drives KVRPluginManager through start, lookup, reload and shutdown with real shared libraries,
 * and its command, file-format and audio-dump tables with objects made here. Each test copies the
 * libraries it needs into a temporary directory; they call back into the exported kvrTestPlugin
 * functions, which record events, run a hook set by the test or block. The tests compare the
 * recorded order with the manager's results and log lines. The manager and these globals outlive a
 * single test, so SetUp clears the events and TearDown shuts the manager down. What a manager
 * reads when it is first made is checked in a child process.
 */
#include "core/PLQMGPlugins.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "PLQMGUtils/ZQConfig.h"
#include "PLQMGUtils/ZQMBString.h"
#include "core/PLQMGBuffer.h"
#include "core/PLQMGCallLeg.h"
#include "platform/zqFileReplace.h"
#include "tests/WaitSupport.h"
#include "tests/core/LogCapture.h"

namespace fs = std::filesystem;

namespace {
// Guards g_events, because a test may read the list while the manager starts plug-ins on another
// thread.
std::mutex g_eventsMutex;
std::vector<std::string> g_events;
} // namespace

// The test plug-ins report what happens to them here.
extern "C" __attribute__((visibility("default"))) void kvrTestPluginEvent(const char* text)
{
    std::lock_guard<std::mutex> lock(g_eventsMutex);
    g_events.push_back(text);
}

// Set by a test: what the test plug-ins' reload and unload do besides
// reporting.
std::function<void(IkvrPluginManager*)> g_onReload;
// Both hooks are set before the reload or shutdown they are for and go back to nullptr afterwards.
// Their lambdas hold references to locals of the test, so a hook left set would run in a later
// test with dangling references.
std::function<void(IkvrPluginManager*)> g_onUnload;

// C linkage and default visibility let a library loaded at run time find this function in the test
// program by its plain name. The plug-in waits in here for as long as the hook runs.
extern "C" __attribute__((visibility("default"))) void kvrTestPluginReloading(IkvrPluginManager* manager)
{
    if (g_onReload)
        g_onReload(manager);
}

extern "C" __attribute__((visibility("default"))) void kvrTestPluginUnloading(IkvrPluginManager* manager)
{
    if (g_onUnload)
        g_onUnload(manager);
}

namespace {
std::mutex g_blockMutex;
std::condition_variable g_blockChanged;
// Guarded by g_blockMutex. It stays true once the blocking test has ended.
bool g_blockReleased = false;
} // namespace

// A plug-in built to block waits here in its registerPlugins until the
// test lets it go.
extern "C" __attribute__((visibility("default"))) void kvrTestPluginBlock()
{
    std::unique_lock<std::mutex> lock(g_blockMutex);
    // The predicate covers spurious wake-ups and a release that came before the wait began, when
    // no notification would arrive any more.
    g_blockChanged.wait(lock, [] { return g_blockReleased; });
}

namespace {

std::string mb(const ZQString& s)
{
    // The temporary multi-byte string lives until the end of this statement, long enough for
    // std::string to copy its text.
    return s.toMultiByte().c_str();
}

// Returns a copy taken under the lock, so the caller can compare it while plug-ins go on
// reporting. The prefix must stand at the start: "load:" selects "load:full" but not
// "unload:full".
std::vector<std::string> events(const std::string& prefix = "")
{
    std::lock_guard<std::mutex> lock(g_eventsMutex);
    std::vector<std::string> selected;
    for (const std::string& e : g_events)
        if (e.compare(0, prefix.size(), prefix) == 0)
            selected.push_back(e);
    return selected;
}

bool contains(const std::vector<std::string>& list, const std::string& item)
{
    for (const std::string& e : list)
        if (e == item)
            return true;
    return false;
}

// Takes the configuration's own mutex, as the table is shared with the code under test. The value
// stays after the test, since TearDown does not remove it; a test that depends on CONF therefore
// sets it itself.
void defineSymbol(const char* name, const std::string& value)
{
    ZQMutexLock lock(ZQConfig::m_mutex);
    ZQConfig::m_symbols[ZQString(name)] = ZQString(value.c_str());
}

// Linux lists the path of each mapped file in /proc/self/maps, so a library that was really
// unloaded is no longer found there. The match is by substring, which is why callers pass the full
// path with the test's own directory.
bool isMapped(const std::string& path)
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find(path) != std::string::npos)
            return true;
    return false;
}

// A module directory of its own for each test; the manager is shut down
// after each, which empties its tables.
class PluginManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        {
            // The shutdown in the previous TearDown also reports unloads and releases, so the list
            // has to be emptied here.
            std::lock_guard<std::mutex> lock(g_eventsMutex);
            g_events.clear();
        }
        // mkdtemp writes the final name over the six X characters, so this must be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/kvr-mod-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_dir = pattern;
        const char* built = std::getenv("KVR_TEST_PLUGIN_DIR");
        ASSERT_NE(built, nullptr);
        m_built = built;
        m_manager = KVRPluginManager::getInstance();
    }
    void TearDown() override
    {
        // A test that has already shut the manager down does so a second time here, so shutdown
        // must also work on an empty manager.
        m_manager->shutdown();
        fs::remove_all(m_dir);
    }

    // The name given in "as" is what the manager sees: it decides the start order and appears in
    // the log, while the events keep the module's own name.
    void install(const std::string& module, const std::string& as = "")
    {
        fs::copy_file(m_built + "/" + module + ".so", m_dir + "/" + (as.empty() ? module + ".so" : as));
    }
    void writeFile(const std::string& name, const std::string& text)
    {
        std::ofstream(m_dir + "/" + name) << text;
    }
    // Gives 0 when all went well, 1 when the directory or a library cannot be loaded, or the
    // result of the loader that failed.
    KVRStatus start() { return m_manager->initPlugins(ZQString(m_dir.c_str())); }

    std::string m_dir;
    std::string m_built;
    KVRPluginManager* m_manager = nullptr;
};

TEST_F(PluginManagerTest, ScanSkipsLibraryWithoutEntryAndRegistersTheOthers)
{
    install("KVRTestNoEntry");
    install("KVRTestFull");
    writeFile("notes.txt", "not a module, not looked at");
    LogCapture log;
    ASSERT_EQ(start(), 0);
    // A library without the entry point costs one log line; the start still succeeds and the next
    // library is used.
    EXPECT_EQ(log.count("Cannot locate the symbol registerPlugins"), 1);
    EXPECT_EQ(events(), (std::vector<std::string>{"register:full", "load:full"}));

    KVRCallLeg* leg = m_manager->getNewCallLeg(ZQString("test"));
    ASSERT_NE(leg, nullptr);
    // The leg has to go before TearDown unloads the library that made it. The codec pointer below
    // is a local of the test body, so it too is gone by then.
    delete leg;
    KVRCodecPtr codec = m_manager->getNewCodec(ZQString("testcodec"));
    ASSERT_NE(codec.Ptr(), nullptr);
    EXPECT_EQ(mb(codec->getCodecName()), "testcodec");
    // Names are compared with regard to case: the factory is registered as "test", so "Test" finds
    // nothing.
    EXPECT_EQ(m_manager->getNewCallLeg(ZQString("Test")), nullptr);
    EXPECT_EQ(m_manager->getNewCodec(ZQString("nothing")).Ptr(), nullptr);
}

TEST_F(PluginManagerTest, LibraryWhoseRegistrationThrowsIsLoggedByNameAndTheStartGoesOnWithoutIt)
{
    install("KVRTestThrows");
    install("KVRTestAlpha");
    LogCapture log;
    ASSERT_EQ(start(), 0);
    EXPECT_EQ(log.count("Plug-in KVRTestThrows.so: registerPlugins threw (registration refused)"), 1);
    // Nothing it registered before it threw is used: its factories and
    // loader are released, never started, and its commands are gone.
    EXPECT_EQ(m_manager->getNewCallLeg(ZQString("test")), nullptr);
    EXPECT_EQ(m_manager->getNewCodec(ZQString("testcodec")).Ptr(), nullptr);
    EXPECT_EQ(m_manager->getCmdInterface(ZQString("testcmd")), nullptr);
    // The releases come in the same order as at shutdown, codec factory, leg factory, loader, but
    // without an unload, since the loader was never started. They are finished before the next
    // library registers.
    EXPECT_EQ(events(), (std::vector<std::string>{"register:throws", "release-codec-factory:throws",
                                                  "release-leg-factory:throws", "release:throws", "register:alpha",
                                                  "load:alpha"}));
}

TEST_F(PluginManagerTest, RegistrationThatDoesNotReturnIsNamedInTheLogUntilItDoes)
{
    install("KVRTestBlocks");
    install("KVRTestAlpha");
    {
        std::lock_guard<std::mutex> lock(g_blockMutex);
        // Needed when the test runs more than once in a process, because the end of each run
        // leaves the flag true.
        g_blockReleased = false;
    }
    // The first warning after 50 ms, then every 100 ms (10 s and 30 s in
    // the gateway).
    KVRPluginManager::setRegistrationWarnings(50, 100);
    LogCapture log;
    const std::string warning = "Plug-in KVRTestBlocks.so: registerPlugins has not returned after";
    // Written by the starter thread and read only after the join, so it needs no lock. The value
    // -1 would show that start() never gave a result.
    KVRStatus result = -1;
    std::thread starter([&] { result = start(); });
    // Two warnings prove that the report repeats: they are due after about 50 and 150 ms, and the
    // long limit only allows for a slow machine. This must not be an ASSERT: returning here would
    // destroy a joinable thread, which ends the program, and leave the plug-in blocked.
    EXPECT_TRUE(kvrtest::waitUntil("two warnings", [&] { return log.count(warning) >= 2; }, std::chrono::seconds(20)));
    // Still waiting: the library after it has not been looked at.
    EXPECT_EQ(events(), std::vector<std::string>{"register:blocks"});
    {
        std::lock_guard<std::mutex> lock(g_blockMutex);
        g_blockReleased = true;
    }
    g_blockChanged.notify_all();
    starter.join();
    // The setting is static and would carry over to later tests, so the gateway's values are put
    // back.
    KVRPluginManager::setRegistrationWarnings(10000, 30000);
    EXPECT_EQ(result, 0);
    // Loaders start only after the last registration, and by file name: KVRTestBlocks.so registers
    // first here, yet KVRTestAlpha.so is loaded before it.
    EXPECT_EQ(events(), (std::vector<std::string>{"register:blocks", "register:alpha", "load:alpha", "load:blocks"}));
    const std::vector<short> levels = log.levelsOf(warning);
    EXPECT_GE(levels.size(), 2u);
    for (short level : levels)
        EXPECT_EQ(level, KVRLogger::traceLevel(WARNING));
    // A registration that returns in time is not reported.
    EXPECT_EQ(log.count("Plug-in KVRTestAlpha.so: registerPlugins"), 0);
}

TEST_F(PluginManagerTest, ShutdownReleasesFactoriesThenLoadersAndForgetsEverything)
{
    install("KVRTestFull");
    ASSERT_EQ(start(), 0);
    ASSERT_NE(m_manager->getCmdInterface(ZQString("testcmd")), nullptr);
    EXPECT_EQ(m_manager->shutdown(), 0);
    // The factories go while the loader is still running; the loader is then unloaded and released
    // last, before the library itself is closed.
    EXPECT_EQ(events(), (std::vector<std::string>{"register:full", "load:full", "release-codec-factory:full",
                                                  "release-leg-factory:full", "unload:full", "release:full"}));
    EXPECT_FALSE(isMapped(m_dir + "/KVRTestFull.so"));
    // Nothing that pointed into the library can be found any more.
    EXPECT_EQ(m_manager->getNewCallLeg(ZQString("test")), nullptr);
    EXPECT_EQ(m_manager->getNewCodec(ZQString("testcodec")).Ptr(), nullptr);
    EXPECT_EQ(m_manager->getCmdInterface(ZQString("testcmd")), nullptr);
    // 6 is the status of a command that cannot be found. The same command gives 0 while its
    // library is loaded.
    EXPECT_EQ(m_manager->execute("testcmd", nullptr, nullptr), 6);
}

// "readme.so.txt" only contains ".so" and still counts as a module, unlike "notes.txt" in the
// first test. The plain text in it cannot be loaded, which ends the start with 1.
TEST_F(PluginManagerTest, FileNamedLikeAModuleThatIsNoLibraryAbortsTheStart)
{
    install("KVRTestAlpha");
    writeFile("readme.so.txt", "plain text");
    LogCapture log;
    EXPECT_EQ(start(), 1);
    EXPECT_EQ(log.count("Error Loading Plugin " + m_dir + "/readme.so.txt, Aborting"), 1);
    // The good library is not started either: no loader runs until the whole directory has been
    // read without error.
    EXPECT_TRUE(events("load:").empty());
}

TEST_F(PluginManagerTest, MissingModuleDirectoryFails)
{
    LogCapture log;
    EXPECT_EQ(m_manager->initPlugins(ZQString((m_dir + "/absent").c_str())), 1);
    EXPECT_EQ(log.count("Error Loading Plugins from directory " + m_dir + "/absent"), 1);
}

TEST_F(PluginManagerTest, LoadersStartInCaseSensitiveOrderOfFileNames)
{
    install("KVRTestAlpha", "b.so");
    install("KVRTestBeta", "Z.so");
    install("KVRTestNoLoader", "a.so");
    install("KVRTestFull", "A.so");
    ASSERT_EQ(start(), 0);
    // Capital letters sort before small ones, so the files come as A, Z, a, b: full, beta, the
    // module without a loader, alpha. The third has nothing to start and leaves no event. Without
    // regard to case, alpha would come before beta.
    EXPECT_EQ(events("load:"), (std::vector<std::string>{"load:full", "load:beta", "load:alpha"}));

    EXPECT_EQ(m_manager->reload(), 0);
    EXPECT_EQ(events("reload:"), (std::vector<std::string>{"reload:full", "reload:beta", "reload:alpha"}));
}

// A loader's reload may wait for a thread of its own (the SIP stack
// thread) that asks the manager for codecs meanwhile: the reload must not
// hold the lock those lookups take.
TEST_F(PluginManagerTest, AReloadWaitingForAThreadThatAsksForCodecsEnds)
{
    install("KVRTestFull", "full.so");
    ASSERT_EQ(start(), 0);
    bool answered = false;
    bool made = false;
    bool known = false;
    std::thread other;
    // Runs inside the plug-in's reload. It hands the lookups to a second thread and waits for
    // them, which can end only if that thread gets its answers while the reload is still in
    // progress.
    g_onReload = [&](IkvrPluginManager* manager) {
        // manager is captured by value because it is a parameter of the hook: after a timeout the
        // hook returns while the thread may still be using it. The flags are locals of the test
        // and live until after the join.
        std::packaged_task<void()> ask([&, manager] {
            known = manager->hasCodecFactory(ZQString("testcodec")) && !manager->hasCodecFactory(ZQString("none"));
            made = static_cast<bool>(manager->getNewCodec(ZQString("testcodec")));
        });
        // The future must be taken before the task is moved into the thread.
        std::future<void> done = ask.get_future();
        other = std::thread(std::move(ask));
        // A limited wait turns a deadlock into a failed check: after 5 s the hook returns, the
        // reload ends, and the other thread can finish and be joined.
        answered = done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    };
    EXPECT_EQ(m_manager->reload(), 0);
    g_onReload = nullptr;
    // Not joinable if the reload never reached the hook. The join comes before known and made are
    // read, as the thread may still write them after a timeout.
    if (other.joinable())
        other.join();
    EXPECT_TRUE(answered) << "the other thread's codec lookups waited for the reload";
    EXPECT_TRUE(known);
    EXPECT_TRUE(made);
}

// The same at shutdown: the SIP unload waits for its stack thread to send
// the un-registrations while that thread asks for codecs. The factories are
// gone by then, so the answers are "none", but they come.
TEST_F(PluginManagerTest, AnUnloadWaitingForAThreadThatAsksForCodecsEnds)
{
    install("KVRTestFull", "full.so");
    ASSERT_EQ(start(), 0);
    bool answered = false;
    // These three start as true so that a false at the end must come from a lookup that really
    // ran.
    bool known = true;
    bool made = true;
    bool leg = true;
    std::thread other;
    g_onUnload = [&](IkvrPluginManager* manager) {
        std::packaged_task<void()> ask([&, manager] {
            known = manager->hasCodecFactory(ZQString("testcodec"));
            made = static_cast<bool>(manager->getNewCodec(ZQString("testcodec")));
            leg = manager->getNewCallLeg(ZQString("test")) != nullptr;
        });
        std::future<void> done = ask.get_future();
        other = std::thread(std::move(ask));
        answered = done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    };
    EXPECT_EQ(m_manager->shutdown(), 0);
    g_onUnload = nullptr;
    if (other.joinable())
        other.join();
    EXPECT_TRUE(answered) << "the other thread's lookups waited for the unload";
    EXPECT_FALSE(known);
    EXPECT_FALSE(made);
    EXPECT_FALSE(leg);
    // Both factories are released before the unload begins, which is why the lookups made during
    // it find nothing.
    EXPECT_EQ(events(), (std::vector<std::string>{"register:full", "load:full", "release-codec-factory:full",
                                                  "release-leg-factory:full", "unload:full", "release:full"}));
    EXPECT_FALSE(isMapped(m_dir + "/full.so"));
}

TEST_F(PluginManagerTest, FailingLoaderAbortsTheStartWithItsResult)
{
    install("KVRTestLoadFails", "a.so");
    install("KVRTestAlpha", "b.so");
    LogCapture log;
    // The result is the loader's own error code, 3, not the general 1 of a library that cannot be
    // opened.
    EXPECT_EQ(start(), 3);
    EXPECT_EQ(log.count("Loading DLL a.so fails with error=3"), 1);
    // a.so comes first by name, and its failure keeps b.so from being started.
    EXPECT_EQ(events("load:"), std::vector<std::string>{"load:loadfails"});
}

TEST_F(PluginManagerTest, RefusedUnloadKeepsThatLibraryLoaded)
{
    install("KVRTestUnloadRefuses");
    install("KVRTestAlpha");
    ASSERT_EQ(start(), 0);
    // Created after the start, so it holds only what the shutdown logs.
    LogCapture log;
    m_manager->shutdown();
    EXPECT_EQ(log.count("Unloading DLL KVRTestUnloadRefuses.so fails with error=2"), 1);
    EXPECT_EQ(log.count("KVRTestAlpha.so plugin unloaded."), 1);
    // The refusal, error 2, does not stop the shutdown: this loader is still released and the
    // other plug-in is unloaded as usual. Only the library file stays mapped.
    EXPECT_TRUE(contains(events(), "release:unloadrefuses"));
    EXPECT_TRUE(contains(events(), "release:alpha"));
    EXPECT_TRUE(isMapped(m_dir + "/KVRTestUnloadRefuses.so"));
    EXPECT_FALSE(isMapped(m_dir + "/KVRTestAlpha.so"));
}

TEST_F(PluginManagerTest, ExecuteRunsCommandsAndPrintsOutputOnSuccessOnly)
{
    install("KVRTestFull");
    ASSERT_EQ(start(), 0);
    // Null arguments reach the command as empty text, giving "testcmd got []". A command that
    // fails, testfail with 1, prints nothing, whereas an unknown name gives 6 and a message.
    // "TestCmd" shows that case counts here too.
    struct Case {
        const char* command;
        const char* arguments;
        KVRStatus status;
        const char* printed;
    } cases[] = {
        {"testcmd", "a,b", 0, "testcmd got [a,b]\nsecond line\n"},
        {"testcmd", nullptr, 0, "testcmd got []\nsecond line\n"},
        {"testfail", "x", 1, ""},
        {"TestCmd", nullptr, 6, "Command TestCmd not found\n"},
        {"nope", "1", 6, "Command nope not found\n"},
        {"gc", nullptr, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        // Each capture must be ended by GetCapturedStdout before the next one starts. The checks
        // in between are EXPECTs, so a failing case cannot leave a capture open.
        testing::internal::CaptureStdout();
        EXPECT_EQ(m_manager->execute(c.command, c.arguments, nullptr), c.status);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
    }
}

KVRStatus firstCommand(KVRCallLeg*, const ZQString&, std::vector<ZQString>&)
{
    return 0;
}
// The test compares only the addresses of these functions and never calls them. The different
// result gives this one a body unlike firstCommand's.
KVRStatus secondCommand(KVRCallLeg*, const ZQString&, std::vector<ZQString>&)
{
    return 7;
}
KVRStatus someApp(KVRCallLeg*, ZQString&)
{
    return 0;
}

TEST_F(PluginManagerTest, RecordsReplaceByExactNameAndListInNameOrder)
{
    // kvrB is added before kvrA so that a listing in order of insertion would differ from one in
    // order of names.
    m_manager->addCommandNode(ZQString("kvrB"), firstCommand, ZQString("Second"), ZQString());
    m_manager->addCommandNode(ZQString("kvrA"), firstCommand, ZQString("First"), ZQString("(x)"));
    m_manager->addCommandNode(ZQString("kvrA"), secondCommand, ZQString("Replaced"), ZQString("(y)"));
    m_manager->addAppNode(ZQString("echo"), someApp, ZQString("Echo audio"), ZQString("none"));

    // The second kvrA record took the place of the first, function and texts alike; the listing
    // below shows it once.
    EXPECT_EQ(m_manager->getCmdInterface(ZQString("kvrA"))->function, secondCommand);
    EXPECT_EQ(m_manager->getCmdInterface(ZQString("kvra")), nullptr);
    EXPECT_EQ(m_manager->getAppInterface(ZQString("echo"))->function, someApp);
    EXPECT_EQ(m_manager->getAppInterface(ZQString("Echo")), nullptr);

    std::vector<ZQString> output;
    // listCmds has to empty the vector first: this text must not show up among the four lines
    // expected below.
    output.push_back(ZQString("left over"));
    EXPECT_EQ(m_manager->listCmds(output), 0);
    std::vector<std::string> lines;
    for (const ZQString& line : output)
        lines.push_back(mb(line));
    EXPECT_EQ(lines, (std::vector<std::string>{"========= KVR Commands =========",
                                               "Command: kvrA\nDescription: Replaced\nArguments: (y)\n\n",
                                               "Command: kvrB\nDescription: Second\nArguments: \n\n",
                                               "====================================="}));
    m_manager->listApps(output);
    // The vector still held the four command lines; three entries, title, one node and closing
    // line, mean that listApps emptied it as well.
    ASSERT_EQ(output.size(), 3u);
    EXPECT_EQ(mb(output[0]), "========= KVR Application Nodes =========");
    EXPECT_EQ(mb(output[1]), "AppNode: echo\nDescription: Echo audio\nArguments: none\n\n");
}

int g_codecsMade = 0;
int g_factoriesReleased = 0;

// A factory that has no product to give. It counts calls in globals, so two instances add to the
// same numbers.
class NullCodecFactory : public KvrPluginFactory<KVRCodec> {
public:
    KVRCodec* create() override
    {
        ++g_codecsMade;
        return nullptr;
    }
    int destroy(KVRCodec* codec) override
    {
        delete codec;
        return 0;
    }
    // Must not delete the object: the test keeps its factories on the stack.
    void release() override { ++g_factoriesReleased; }
};

TEST_F(PluginManagerTest, LaterFactoryReplacesEarlierAndNullProductIsEmpty)
{
    NullCodecFactory first, second;
    g_codecsMade = g_factoriesReleased = 0;
    m_manager->registerCodecPluginFactory(ZQString("kvrnull"), &first);
    m_manager->registerCodecPluginFactory(ZQString("kvrnull"), &second);
    EXPECT_EQ(m_manager->getNewCodec(ZQString("kvrnull")).Ptr(), nullptr);
    EXPECT_EQ(g_codecsMade, 1);
    // Has to happen inside the test body. The shutdown in TearDown would come after both factories
    // are destroyed and call release on a dead object.
    m_manager->shutdown();
    // Only the factory in the table is released.
    EXPECT_EQ(g_factoriesReleased, 1);
}

int g_filesDestroyed = 0;

class TestFile : public KVRFile {
public:
    // A name with "bad" anywhere in it fails to open with 1; other names succeed without touching
    // the disk.
    KVRStatus doOpen(const ZQString& name, unsigned int) override { return name.indexOf(u"bad") >= 0 ? 1 : 0; }
    KVRStatus doClose() override { return 0; }
    KVRStatus doRead(void*, unsigned int* length) override
    {
        *length = 0;
        return 0;
    }
    KVRStatus doWrite(const void*, unsigned int*) override { return 0; }
    KVRStatus doReserved() override { return 0; }
    KVRStatus doFillGap(uint64_t) override { return 0; }
};

class TestFileFactory : public KvrPluginFactory<KVRFile> {
public:
    KVRFile* create() override { return new TestFile(); }
    // Counts the files that come back through the factory; one deleted directly by its user is not
    // counted.
    int destroy(KVRFile* file) override
    {
        ++g_filesDestroyed;
        delete file;
        return 0;
    }
    // The factory deletes itself, so it must be created with new and not used after its release.
    void release() override { delete this; }
};

TEST_F(PluginManagerTest, FileFormatIsTheTextAfterTheLastDotOfTheFileName)
{
    m_manager->registerFilePluginFactory(ZQString("wav"), new TestFileFactory());
    g_filesDestroyed = 0;
    // The dot is looked for in the file name only: "/tmp/dir.v1/clip" has one in a directory and
    // counts as having no format. Of several dots the last decides, so "a.b.wav" is "wav".
    struct Case {
        const char* name;
        bool opened;
        const char* logged;
        int times;
    } cases[] = {
        {"clip", false, "Invalid Format", 1},
        {"/tmp/dir.v1/clip", false, "Invalid Format", 1},
        {"/tmp/a.b/clip.mp3", false, "File Format mp3 not registered", 1},
        {"/tmp/take.2/a.b.wav", true, nullptr, 0},
        // Once by the file itself, once by the manager.
        {"/tmp/bad.wav", false, "Error opening file /tmp/bad.wav", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case keeps the counts apart.
        LogCapture log;
        KVRFile* file = m_manager->getNewFile(ZQString(c.name), 1);
        EXPECT_EQ(file != nullptr, c.opened);
        if (file != nullptr) {
            EXPECT_EQ(file->testFlag(1), 1u);
            delete file;
        }
        if (c.logged != nullptr) {
            EXPECT_EQ(log.count(c.logged), c.times);
        }
    }
    // The file that did not open went back to its plug-in.
    EXPECT_EQ(g_filesDestroyed, 1);
}

// Runs the child with the configuration directory, a dump duration and
// texts; its output lines.
std::vector<std::string> runChild(const std::string& conf, const std::string& duration,
                                  const std::vector<std::string>& texts)
{
    // A child is used because filters and duration have to be in place before the first
    // getInstance, which is long past in this process. Without the variable the shell looks for
    // the program by name in its search path.
    const char* child = std::getenv("KVR_PLUGINS_CHILD");
    std::string command = std::string(child != nullptr ? child : "PLQMGPlugins_child") + " '" + conf + "' '" +
                          duration + "'";
    // Single quotes keep the shell from changing a text, so the texts must not contain one
    // themselves.
    for (const std::string& t : texts)
        command += " '" + t + "'";
    std::vector<std::string> lines;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return lines;
    char buffer[1024];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        // fgets takes at most 1023 characters at a time, so a longer line would arrive as two
        // entries.
        std::string line(buffer);
        if (!line.empty() && line.back() == '\n')
            line.pop_back();
        lines.push_back(line);
    }
    // pclose waits for the child and returns its wait status; 0 means a normal exit with code 0.
    EXPECT_EQ(::pclose(pipe), 0);
    return lines;
}

TEST_F(PluginManagerTest, AudioDumpFiltersSurviveSaveAndLoad)
{
    // This directory does not exist, so the first save below has to fail.
    defineSymbol("CONF", m_dir + "/absent");
    // The filter list belongs to the shared manager, so the test starts by dropping whatever is in
    // it.
    m_manager->clearFilterUrls();
    EXPECT_TRUE(m_manager->AddAudioDumpConfig(ZQString("app"), ZQString()));
    // Refused as a duplicate: adding compares without regard to case, although selecting a dump
    // does regard it.
    EXPECT_FALSE(m_manager->AddAudioDumpConfig(ZQString("App"), ZQString()));
    EXPECT_TRUE(m_manager->AddAudioDumpConfig(ZQString("app"), ZQString("inst")));
    std::vector<std::string> filters;
    for (const ZQString& f : m_manager->getFilterUrls())
        filters.push_back(mb(f));
    // A filter is "/", the application, "/" and the instance; without an instance it ends in the
    // slash.
    EXPECT_EQ(filters, (std::vector<std::string>{"/app/", "/app/inst"}));
    EXPECT_FALSE(m_manager->saveFilterUrls());

    defineSymbol("CONF", m_dir);
    ASSERT_TRUE(m_manager->saveFilterUrls());
    std::ifstream in(m_dir + "/AudioDumpFilters.txt", std::ios::binary);
    std::stringstream saved;
    saved << in.rdbuf();
    EXPECT_EQ(saved.str(), "/app/\r\n/app/inst\r\n");
    EXPECT_TRUE(m_manager->clearFilterUrls());
    EXPECT_TRUE(m_manager->getFilterUrls().empty());

    // Empty lines are skipped; a line may end in a line feed alone.
    std::ofstream(m_dir + "/AudioDumpFilters.txt", std::ios::app | std::ios::binary) << "\r\n\n/extra/\n";
    // "-" makes the child leave the duration undefined. The list in this process is empty by now,
    // so the three filters can only come from the file.
    EXPECT_EQ(runChild(m_dir, "-", {}),
              (std::vector<std::string>{"filter:/app/", "filter:/app/inst", "filter:/extra/"}));
}

TEST_F(PluginManagerTest, SavingFiltersReplacesTheFileWholeAndTheListHandedOutIsACopy)
{
    defineSymbol("CONF", m_dir);
    m_manager->clearFilterUrls();
    ASSERT_TRUE(m_manager->AddAudioDumpConfig(ZQString("kept"), ZQString()));
    ASSERT_TRUE(m_manager->saveFilterUrls());
    std::vector<ZQString> copy = m_manager->getFilterUrls();
    ASSERT_TRUE(m_manager->AddAudioDumpConfig(ZQString("new"), ZQString()));
    EXPECT_EQ(copy.size(), 1u);

    // A write that fails half-way leaves the saved list as it was.
    for (ZQFileReplaceFault fault : {ZQ_REPLACE_FAIL_WRITE, ZQ_REPLACE_FAIL_SYNC, ZQ_REPLACE_FAIL_RENAME}) {
        SCOPED_TRACE(static_cast<int>(fault));
        zqFileReplaceInjectFault(fault);
        EXPECT_FALSE(m_manager->saveFilterUrls());
        // The fault is switched off before the checks, so that it cannot hit a later save.
        zqFileReplaceInjectFault(ZQ_REPLACE_NO_FAULT);
        std::ifstream in(m_dir + "/AudioDumpFilters.txt", std::ios::binary);
        std::stringstream saved;
        saved << in.rdbuf();
        EXPECT_EQ(saved.str(), "/kept/\r\n");
    }
    // Leaves no filters behind in the shared manager for later tests.
    m_manager->clearFilterUrls();
}

TEST_F(PluginManagerTest, DumpSelectionNeedsADurationAndAMatchingFilter)
{
    std::ofstream(m_dir + "/AudioDumpFilters.txt", std::ios::binary) << "/app/inst\r\n";
    const std::vector<std::string> texts = {"rtmp://host/app/inst/stream", "rtmp://host/other/", "/APP/INST"};
    // A filter matches anywhere in the text, with regard to case: "/app/inst" is found in the
    // first address but not in "/APP/INST". Durations 5 and -1 turn dumping on; 0 and a text that
    // is no number keep it off, even for the matching address.
    struct Case {
        const char* duration;
        std::vector<std::string> expected;
    } cases[] = {
        {"5", {"dump:rtmp://host/app/inst/stream=1", "dump:rtmp://host/other/=0", "dump:/APP/INST=0"}},
        {"-1", {"dump:rtmp://host/app/inst/stream=1", "dump:rtmp://host/other/=0", "dump:/APP/INST=0"}},
        {"0", {"dump:rtmp://host/app/inst/stream=0", "dump:rtmp://host/other/=0", "dump:/APP/INST=0"}},
        {"soon", {"dump:rtmp://host/app/inst/stream=0", "dump:rtmp://host/other/=0", "dump:/APP/INST=0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.duration);
        // The filter is read and printed whatever the duration is; the duration changes only the
        // dump answers after it.
        std::vector<std::string> expected = {"filter:/app/inst"};
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        EXPECT_EQ(runChild(m_dir, c.duration, texts), expected);
    }
}

} // namespace
