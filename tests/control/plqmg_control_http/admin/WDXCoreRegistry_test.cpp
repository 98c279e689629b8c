/*
 * Checks how an application's Process settings decide which core process serves it, and how the
 * registry keeps track of those processes. A loader or an Application.xml supplies the settings;
 * the scope rules turn them into a record of scope, distribution and process count, and a suffix
 * drawn from that record completes the core's identifier. The later tests follow a core from
 * pending to registered to removed, and switch virtual hosts on and off through their files.
 * Injected loaders, clocks and log sinks make the results repeatable.
 */
#include "control/plqmg_control_http/admin/WDXCoreRegistry.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "PLQMGUtils/DiagnosticLogger.h"
#include "PLQMGUtils/ZQConfig.h"
#include "PLQMGUtils/ZQFileUtil.h"
#include "control/plqmg_control_http/util/ZQStreamUrl.h"
#include "tests/PLQMGUtils/ConfigTestSupport.h"
#include "tests/control/plqmg_control_http/admin/AdminConfTree.h"
#include "tests/WaitSupport.h"

namespace {

std::string s(const ZQString& z)
{
    return z.toMultiByte().c_str();
}

// Applications whose configuration is the Process element given per name;
// "missing" has none.
WDXCoreRegistry::AppLoader processLoader(std::map<std::string, std::string> apps)
{
    // The map is captured by value, since the loader outlives this call. Returning false means
    // that the application has no readable configuration.
    return [apps](const ZQString&, const ZQString& app, ZQConfigNodePtr& out) {
        auto it = apps.find(s(app));
        if (it == apps.end())
            return false;
        // An empty entry becomes an Application element without Process, which exercises the
        // defaults; that differs from a name not in the map, where loading fails.
        out = ZQConfig::processString(ZQString(("<Application>" + it->second + "</Application>").c_str()));
        return bool(out);
    };
}

// An identifier reads vhost:app|inst>suffix. A wider scope blanks the parts below it but keeps the
// separators, so each form can still be parsed.
TEST(WDXCoreId, IdentifiersKindsAndOrder)
{
    const ZQString v(u"vh"), a(u"app"), i(u"inst"), x(u"_3");
    EXPECT_EQ("vh:app|inst>_3", s(WDXCoreId::forScope(SCOPE_INSTANCE, v, a, i, x)));
    EXPECT_EQ("vh:app|>_3", s(WDXCoreId::forScope(SCOPE_APP, v, a, i, x)));
    EXPECT_EQ("vh:|>_3", s(WDXCoreId::forScope(SCOPE_VHOST, v, a, i, x)));
    EXPECT_EQ(":|>_3", s(WDXCoreId::forScope(SCOPE_ADAPTOR, v, a, i, x)));

    // With two bars the last one divides application from instance, so "app|in|st" becomes
    // "app|in" and "st".
    WDXCoreInfo p = WDXCoreId::parse(ZQString(u"vh:app|in|st>_7"));
    EXPECT_EQ("vh", s(p.parts[0]));
    EXPECT_EQ("app|in", s(p.parts[1]));
    EXPECT_EQ("st", s(p.parts[2]));
    EXPECT_EQ("_7", s(p.parts[3]));
    EXPECT_EQ(CORE_FOUND, p.state);
    // Suffixes are ordered by number: 2 comes before 10, although as text "_10" would sort before
    // "_2".
    EXPECT_TRUE(WDXCoreId::lessBySuffix(WDXCoreId::parse(ZQString(u"a:|>_2")), WDXCoreId::parse(ZQString(u"a:|>_10"))));
    // Only the part from the underscore on is compared, without regard to case. Texts without an
    // underscore name no slot, so even two equal ones do not match.
    EXPECT_TRUE(WDXCoreId::sameSlot(ZQString(u"5_Ab"), ZQString(u"_ab")));
    EXPECT_FALSE(WDXCoreId::sameSlot(ZQString(u"ab"), ZQString(u"ab")));

    // Scope words are singular: "inst" gives 2, but "instances" is unknown as a scope and falls
    // back to 4, the value of "vhost". Distribution words work in both forms, as "vhost" and
    // "vhosts" both give 4, and an empty one gives 0.
    const struct { const char16_t* text; int scope; int dist; } kinds[] = {
        {u"ADAPTOR", 5, 0}, {u"vhost", 4, 4}, {u"Application", 3, 3}, {u"inst", 2, 2},
        {u"clients", 4, 1}, {u"", 4, 0}, {u"vhosts", 4, 4}, {u"instances", 4, 2},
    };
    for (const auto& k : kinds) {
        EXPECT_EQ(k.scope, WDXCoreId::scopeKind(ZQString(k.text))) << s(ZQString(k.text));
        EXPECT_EQ(k.dist, WDXCoreId::distributeKind(ZQString(k.text))) << s(ZQString(k.text));
    }
}

// Works through the rules from the configured text to the record, then from the record to the
// suffix, and last with server settings that override what the application asks for.
TEST(WDXCoreRegistry, ScopeRules)
{
    WDXCoreRegistry reg(ZQString(u"/nonexistent"), ZQString(u"ad"), {},
                        processLoader({
                            {"inst4", "<Process><Scope>inst</Scope><Distribute numprocs=\"4\">insts</Distribute></Process>"},
                            {"appcl", "<Process><Scope>app</Scope><Distribute numprocs=\"3\">clients</Distribute></Process>"},
                            {"roll", "<Process><LifeTime><RollOver>60</RollOver></LifeTime></Process>"},
                            {"none", ""},
                            {"vh2", "<Process><Scope>vhost</Scope><Distribute numprocs=\"2\">apps</Distribute></Process>"},
                        }));
    // A distribution counts as finer when its number is below that of the scope. For inst4 both
    // are 2, so the distribution is dropped and 4 processes become 1; for appcl, clients (1) is
    // below app (3), so it stays with 3 processes. A roll-over without MaxCores yields a limit of
    // 1. "Registry" is not known to the loader and still gets a record with application scope.
    struct Case { const char16_t* app; bool ok; int scope, dist, procs, maxCores; } cases[] = {
        // A distribution not finer than the scope is dropped; one instance stays in one process.
        {u"inst4", true, SCOPE_INSTANCE, DISTRIBUTE_DEFAULT, 1, 0},
        {u"appcl", true, SCOPE_APP, DISTRIBUTE_CLIENTS, 3, 0},
        {u"roll", true, SCOPE_VHOST, DISTRIBUTE_DEFAULT, 0, 1},
        {u"none", true, SCOPE_VHOST, DISTRIBUTE_DEFAULT, 0, 0},
        {u"vh2", true, SCOPE_VHOST, DISTRIBUTE_APPS, 2, 0},
        {u"Registry", true, SCOPE_APP, DISTRIBUTE_DEFAULT, 0, 0},
        {u"missing", false, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(s(ZQString(c.app)));
        WDXProcessScopeRecord rec;
        ASSERT_EQ(c.ok, reg.getProcessScope(ZQString(u"vh"), ZQString(c.app), rec));
        if (!c.ok)
            continue;
        EXPECT_EQ(c.scope, rec.scope);
        EXPECT_EQ(c.dist, rec.distribute);
        EXPECT_EQ(c.procs, rec.numProcs);
        EXPECT_EQ(c.maxCores, rec.maxCores);
    }

    // Suffixes: clients round-robin; a roll-over period names the period; a
    // hash by vhost and application is stable.
    ZQString sfx;
    std::string seen;
    // Three processes and four calls: the fourth wraps around to _0. The arguments are the same
    // each time, so the registry itself keeps the counter.
    for (int k = 0; k < 4; ++k) {
        ASSERT_TRUE(reg.getProcessSuffix(ZQString(u"vh"), ZQString(u"appcl"), ZQString(u"i"), ZQString(), sfx));
        seen += s(sfx) + ",";
    }
    EXPECT_EQ("_0,_1,_2,_0,", seen);
    // A fixed clock makes the period predictable: 600 divided by the roll-over of 60 is period 10,
    // hence "_10_".
    reg.setClock([] { return int64_t(600); });
    ASSERT_TRUE(reg.getProcessSuffix(ZQString(u"vh"), ZQString(u"roll"), ZQString(u"i"), ZQString(), sfx));
    EXPECT_EQ("_10_", s(sfx));
    ASSERT_TRUE(reg.getProcessSuffix(ZQString(u"vh"), ZQString(u"none"), ZQString(u"i"), ZQString(), sfx));
    // With neither roll-over nor distribution the suffix is empty, yet the call succeeds; an empty
    // suffix is not a failure.
    EXPECT_EQ("", s(sfx));
    ZQString h1, h2;
    // Distribution by applications leaves the instance out of the hash, so "a" and "b" must land
    // in the same process.
    ASSERT_TRUE(reg.getProcessSuffix(ZQString(u"vh"), ZQString(u"vh2"), ZQString(u"a"), ZQString(), h1));
    ASSERT_TRUE(reg.getProcessSuffix(ZQString(u"vh"), ZQString(u"vh2"), ZQString(u"b"), ZQString(), h2));
    EXPECT_EQ(s(h1), s(h2));
    // The hash is taken over "vh|vh2" and reduced modulo the 2 configured processes, so the suffix
    // is _0 or _1.
    EXPECT_EQ("_" + std::to_string(hashString("vh|vh2") % 2), s(h1));
    EXPECT_FALSE(reg.getProcessSuffix(ZQString(u"vh"), ZQString(u"missing"), ZQString(), ZQString(), sfx));

    // Adaptor scope forced by the server setting, one process.
    WDXProcessSettings forced;
    // This setting wins over the application's own configuration, which asks for application scope
    // and 3 processes.
    forced.serverProcess = 1;
    WDXCoreRegistry one(ZQString(u"/nonexistent"), ZQString(u"ad"), forced, processLoader({{"appcl", "<Process><Scope>app</Scope><Distribute numprocs=\"3\">clients</Distribute></Process>"}}));
    WDXProcessScopeRecord rec;
    ASSERT_TRUE(one.getProcessScope(ZQString(u"vh"), ZQString(u"appcl"), rec));
    EXPECT_EQ(SCOPE_ADAPTOR, rec.scope);
    EXPECT_EQ(1, rec.numProcs);
    // Instance scope not permitted: virtual-host scope.
    WDXProcessSettings noInst;
    noInst.allowInstanceScope = false;
    WDXCoreRegistry vh(ZQString(u"/nonexistent"), ZQString(u"ad"), noInst, processLoader({{"i", "<Process><Scope>instance</Scope></Process>"}}));
    ASSERT_TRUE(vh.getProcessScope(ZQString(u"vh"), ZQString(u"i"), rec));
    EXPECT_EQ(SCOPE_VHOST, rec.scope);
}

// The texts logged while it is registered.
struct TextSink : DiagnosticLoggerSink {
    // Guards lines, as log calls may come from another thread than the one that calls take.
    std::mutex m;
    std::vector<std::string> lines;
    void write(const ZQString&, const char16_t* text, short) override
    {
        std::lock_guard<std::mutex> g(m);
        lines.push_back(ZQString(text).toMultiByte().c_str());
    }
    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> g(m);
        std::vector<std::string> out;
        // Swapping empties the stored list, so a later take returns only what was logged since.
        out.swap(lines);
        return out;
    }
};

// The rules' warnings: each setting that the rules change is reported, and
// only in a process of kind 3 (a core); the gateway's administration
// process (kind 4) stays quiet.
TEST(WDXCoreRegistry, MessagesOnlyInACoreProcess)
{
    // "split" has no entry in the table of cases below; it needs instance scope to be permitted
    // and is checked at the end.
    const std::map<std::string, std::string> apps = {
        {"inst", "<Process><Scope>instance</Scope></Process>"},
        {"app", "<Process><Scope>app</Scope></Process>"},
        {"coarse", "<Process><Scope>app</Scope><Distribute>vhosts</Distribute></Process>"},
        {"roll", "<Process><LifeTime><RollOver>60</RollOver><MaxCores>2</MaxCores></LifeTime></Process>"},
        {"split", "<Process><Scope>inst</Scope><Distribute numprocs=\"3\">insts</Distribute></Process>"},
        {"quiet", "<Process><Scope>app</Scope><Distribute numprocs=\"3\">clients</Distribute></Process>"},
    };
    struct Case {
        const char* app;
        std::vector<std::string> lines;
    };
    // "coarse" gives two lines because the rules run in order: the scope first falls back to
    // vhost, and only then is vhosts found to be no finer than it. For "quiet" the scope changes
    // too, but clients stays finer than vhost, so nothing is said about the distribution.
    const Case cases[] = {
        {"inst", {"Instance scope is not permitted for vh:inst; virtual host scope is used."}},
        {"app", {"Application scope is not permitted for vh:app; virtual host scope is used."}},
        {"coarse",
         {"Application scope is not permitted for vh:coarse; virtual host scope is used.",
          "Setting Application/Process/Distribute value vhosts changed to default to be compatible with vhost."}},
        {"roll",
         {"Setting Application/Process/MaxCores value 2: rolling over plqcore processes even though distribution is "
          "not set to clients"}},
        {"quiet", {"Application scope is not permitted for vh:quiet; virtual host scope is used."}},
    };
    for (int kind : {3, 4}) {
        WDXProcessSettings settings;
        settings.allowInstanceScope = false;
        settings.allowAppScope = false;
        settings.processKind = kind;
        // A new registry for each kind starts with an empty cache. With a shared one the second
        // round would get cached records and log nothing, whatever the kind.
        WDXCoreRegistry reg(ZQString(u"/nonexistent"), ZQString(u"ad"), settings, processLoader(apps));
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.app) + " in a process of kind " + std::to_string(kind));
            // The raw pointer is kept to call take later, while the smart pointer is what gets
            // registered.
            auto* sink = new TextSink;
            DiagnosticLoggerSinkPtr held(sink);
            // The sink is registered only around the two lookups, so the lines compared below
            // belong to this one application.
            const int index = DiagnosticLogger::Instance()->registerSystemSink(held);
            WDXProcessScopeRecord rec;
            EXPECT_TRUE(reg.getProcessScope(ZQString(u"vh"), ZQString(c.app), rec));
            // A cached record is returned without a second report.
            EXPECT_TRUE(reg.getProcessScope(ZQString(u"vh"), ZQString(c.app), rec));
            DiagnosticLogger::Instance()->unregisterSystemSink(index);
            EXPECT_EQ(kind == 3 ? c.lines : std::vector<std::string>(), sink->take());
        }
    }
    // Instance scope permitted: a distribution by instances is not finer
    // than it, and a count of processes for one instance is reset to 1;
    // both are reported.
    WDXProcessSettings core;
    core.processKind = 3;
    WDXCoreRegistry reg(ZQString(u"/nonexistent"), ZQString(u"ad"), core, processLoader(apps));
    auto* sink = new TextSink;
    DiagnosticLoggerSinkPtr held(sink);
    const int index = DiagnosticLogger::Instance()->registerSystemSink(held);
    WDXProcessScopeRecord rec;
    EXPECT_TRUE(reg.getProcessScope(ZQString(u"vh"), ZQString(u"split"), rec));
    DiagnosticLogger::Instance()->unregisterSystemSink(index);
    // The configured count of 3 is corrected in the record itself, not only reported.
    EXPECT_EQ(1, rec.numProcs);
    // The order matters in this comparison: the distribution is reported before the process count.
    EXPECT_EQ((std::vector<std::string>{
                  "Setting Application/Process/Distribute value insts changed to default to be compatible with inst.",
                  "Setting Application/Process/Scope.numprocs value 3 changed to 1, to prevent app inst getting split "
                  "among multiple processes"}),
              sink->take());
}

// The inter-process adaptor's distribution key: the process suffix that an
// application's Application.xml gives, per adaptor scope.
TEST(WDXCoreRegistry, DistributionKeyOfTheIpcAdaptor)
{
    // Here the settings come from real files below the tree instead of an injected loader, and the
    // call goes through the protocol object.
    admintest::AdminConfTree tree;
    tree.mkdirs("site1/Alpha/spread");
    kvrtest::writeFile(tree.conf() + "/site1/Alpha/spread/Application.xml",
                       "<Application><Process><Scope>app</Scope><Distribute numprocs=\"3\">clients</Distribute>"
                       "</Process></Application>");
    kvrtest::writeFile(tree.conf() + "/site1/Alpha/Application.xml", "<Application/>");
    WDXAdminIpcProtocol ipc(ZQString(tree.conf().c_str()));
    std::string seen;
    // All four calls use the same protocol object, so its rules and their round-robin counter last
    // from one call to the next: _0, _1, _2 and again _0.
    for (int k = 0; k < 4; ++k)
        seen += s(ipc.getDistributionKey(ZQString(u"site1"), ZQString(u"Alpha"), ZQString(u"spread"), ZQString(u"i"))) +
                ",";
    EXPECT_EQ("_0,_1,_2,_0,", seen);
    // The virtual host's own Application.xml: one process, no key; an
    // unknown adaptor or a refused name: no key either.
    EXPECT_EQ("", s(ipc.getDistributionKey(ZQString(u"site1"), ZQString(u"Alpha"), ZQString(u"plain"), ZQString())));
    EXPECT_EQ("", s(ipc.getDistributionKey(ZQString(u"nosuch"), ZQString(u"Alpha"), ZQString(u"spread"), ZQString())));
    EXPECT_EQ("", s(ipc.getDistributionKey(ZQString(u".."), ZQString(u"Alpha"), ZQString(u"spread"), ZQString())));
}

// An application's file is read with no lock of the adaptor, its scope or
// its rules held: while one thread's read waits on Application.xml (a pipe
// that no one has written yet), calls that take all three locks go through.
TEST(WDXCoreRegistry, ApplicationFileIsReadWithoutTheLocks)
{
    admintest::AdminConfTree tree;
    tree.mkdirs("site1/Alpha/slow");
    const std::string pipe = tree.conf() + "/site1/Alpha/slow/Application.xml";
    // Reading from a pipe blocks until a writer has opened it and supplied data or closed it. This
    // holds the reader thread inside the file read for as long as the test wants.
    ASSERT_EQ(0, ::mkfifo(pipe.c_str(), 0600));
    WDXAdminIpcProtocol ipc(ZQString(tree.conf().c_str()));
    // Written by the reader thread and looked at here only after join, so it needs no lock.
    std::string key = "unset";
    std::thread reader([&] {
        key = s(ipc.getDistributionKey(ZQString(u"site1"), ZQString(u"Alpha"), ZQString(u"slow"), ZQString(u"i")));
    });
    // The reader has the pipe open once a writer can open it.
    int writer = -1;
    EXPECT_TRUE(kvrtest::waitUntil("the reader at the pipe", [&] {
        // A non-blocking open for writing fails while nobody has the pipe open for reading.
        // Success therefore proves that the reader has reached the file, and the wait simply
        // retries until then.
        writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return writer >= 0;
    }, std::chrono::seconds(20)));
    // Atomic because this thread polls it while the other one may be setting it.
    std::atomic<bool> through{false};
    std::thread other([&] {
        // Runs in its own thread, so that a lock held during the read would show as a timeout
        // below instead of blocking the test's main thread at this point.
        ipc.getDistributionKey(ZQString(u"site1"), ZQString(u"Alpha"), ZQString(u"registry"), ZQString());
        std::vector<IAdminCoreSessionPtr> sessions;
        ipc.getCoreSessions(ZQString(u"site1"), ZQString(u"Alpha"), ZQString(u"slow"), ZQString(u"i"), ZQString(),
                            sessions);
        through.store(true);
    });
    // This must be checked before anything is written to the pipe. Once the read can finish, its
    // locks would be released anyway and the check would prove nothing.
    EXPECT_TRUE(kvrtest::waitUntil("calls beside the read", [&] { return through.load(); },
                                   std::chrono::seconds(10)));
    const std::string xml = "<Application><Process><Scope>app</Scope><Distribute numprocs=\"2\">clients</Distribute>"
                            "</Process></Application>";
    if (writer >= 0) {
        // The text is far smaller than a pipe's buffer, so one write takes it whole. The close
        // that follows gives the reader its end of file.
        EXPECT_EQ(ssize_t(xml.size()), ::write(writer, xml.data(), xml.size()));
        ::close(writer);
    }
    reader.join();
    other.join();
    // Two processes are configured, so the first key is _0 and the next _1. No writer is left by
    // then, so opening the pipe again would block; that the next call returns shows that it used
    // the kept settings.
    EXPECT_EQ("_0", key);
    // What was read is kept: the next key comes without a read.
    EXPECT_EQ("_1", s(ipc.getDistributionKey(ZQString(u"site1"), ZQString(u"Alpha"), ZQString(u"slow"), ZQString(u"i"))));
}

// Follows one core through its states: pending after the first getCore, found once registered, and
// gone after removal.
TEST(WDXCoreRegistry, LookupsRegisterAndLists)
{
    admintest::AdminConfTree tree;
    WDXCoreRegistry reg(ZQString(tree.conf().c_str()), ZQString(u"site1"), {},
                        processLoader({{"live", "<Process><Scope>inst</Scope></Process>"}}));
    int64_t clock = 1000;
    // The clock is captured by reference, so assigning to the variable moves the registry's time.
    reg.setClock([&clock] { return clock; });

    WDXCoreInfo missing = reg.getCore(ZQString(u"Alpha"), ZQString(u"gone"), ZQString(u"i"), true);
    EXPECT_EQ(CORE_APP_UNREADABLE, missing.state);
    EXPECT_EQ(CORE_NO_APP, reg.getCore(ZQString(u"Alpha"), ZQString(), ZQString(u"i"), true).state);
    // An age limit of -10 would list even an entry made at this very moment, so the empty list
    // shows that the two failed calls left nothing pending.
    EXPECT_TRUE(reg.listStale(-10).empty());

    // Slashes around the names are stripped before the key is built, so the plain names used below
    // reach the same core.
    WDXCoreInfo a = reg.getCore(ZQString(u"/Alpha/"), ZQString(u"/live"), ZQString(u"i1/"), true);
    EXPECT_EQ(CORE_NEW, a.state);
    EXPECT_EQ("Alpha:live|i1>", s(a.scopeKey));
    EXPECT_TRUE(reg.isPending(a));
    // Asking again while the core is pending still answers CORE_NEW; only registerCore changes
    // that.
    EXPECT_EQ(CORE_NEW, reg.getCore(ZQString(u"Alpha"), ZQString(u"live"), ZQString(u"i1"), true).state);

    // The pending entry dates from 1000 and is now 1000 old: above a limit of 500, below one of
    // 5000. The count of 1 also shows that the repeated getCore made no second entry.
    clock = 2000;
    EXPECT_EQ(1u, reg.listStale(500).size());
    EXPECT_TRUE(reg.listStale(5000).empty());

    // Registering takes the core off the pending list, and the next getCore returns it as found.
    reg.registerCore(a);
    EXPECT_FALSE(reg.isPending(a));
    WDXCoreInfo again = reg.getCore(ZQString(u"Alpha"), ZQString(u"live"), ZQString(u"i1"), true);
    EXPECT_EQ(CORE_FOUND, again.state);
    WDXCoreInfo found{ZQString(), ZQString(), ZQString(), ZQString()};
    EXPECT_TRUE(reg.find(ZQString(u"Alpha"), ZQString(u"live"), ZQString(u"i1"), ZQString(), found));
    // find only looks: an instance that was never registered gives false, and no new core is
    // announced.
    EXPECT_FALSE(reg.find(ZQString(u"Alpha"), ZQString(u"live"), ZQString(u"i2"), ZQString(), found));

    // Cores can be registered straight from a parsed identifier, without a getCore before it.
    reg.registerCore(WDXCoreId::parse(ZQString(u"Alpha:other|x>")));
    reg.registerCore(WDXCoreId::parse(ZQString(u"Beta:live|x>")));
    // An empty argument matches anything, and case is ignored. Of the three cores, two belong to
    // Alpha, one of those is live, and live with instance x leaves only the one of Beta.
    EXPECT_EQ(3u, reg.listMatching(ZQString(), ZQString(), ZQString()).size());
    EXPECT_EQ(2u, reg.listMatching(ZQString(u"alpha"), ZQString(), ZQString()).size());
    EXPECT_EQ(1u, reg.listMatching(ZQString(u"ALPHA"), ZQString(u"LIVE"), ZQString()).size());
    EXPECT_EQ(1u, reg.listMatching(ZQString(), ZQString(u"live"), ZQString(u"x")).size());
    reg.removeCore(a);
    EXPECT_FALSE(reg.find(ZQString(u"Alpha"), ZQString(u"live"), ZQString(u"i1"), ZQString(), found));

    // A virtual host without its file gives state 0; an unknown one too.
    EXPECT_EQ(CORE_NEW, reg.lookup(ZQString(u"Alpha"), ZQString(u"x"), ZQString(), ZQString(), false).state);
    EXPECT_EQ(CORE_VHOST_OFF, reg.lookup(ZQString(u"Nowhere"), ZQString(u"x"), ZQString(), ZQString(), false).state);
    // An empty virtual host name is not treated as switched off, unlike the unknown name above.
    EXPECT_EQ(CORE_NEW, reg.lookup(ZQString(), ZQString(u"x"), ZQString(), ZQString(), false).state);
}

// The switch is the file name: Vhost.xml means on, Vhost.xml.disabled means off. Each call returns
// true only if it changed something, so repeating it gives false.
TEST(WDXCoreRegistry, VirtualHostSwitchesAndRefusedNames)
{
    admintest::AdminConfTree tree;
    WDXCoreRegistry reg(ZQString(tree.conf().c_str()), ZQString(u"site1"));
    const ZQString site(u"site1"), alpha(u"Alpha");
    const std::string dir = tree.conf() + "/site1/Alpha/";
    ASSERT_TRUE(reg.isSwitchedOn(site, alpha));
    EXPECT_FALSE(reg.switchOn(site, alpha));
    ASSERT_TRUE(reg.switchOff(site, alpha));
    EXPECT_FALSE(reg.isSwitchedOn(site, alpha));
    EXPECT_TRUE(plq::util::ZQFileUtil::fileExists(ZQString((dir + "Vhost.xml.disabled").c_str())));
    // The same registry sees the change at once, so the on or off state is not kept from the
    // earlier checks.
    EXPECT_EQ(CORE_VHOST_OFF, reg.lookup(alpha, ZQString(u"x"), ZQString(), ZQString(), false).state);
    EXPECT_FALSE(reg.switchOff(site, alpha));
    ASSERT_TRUE(reg.switchOn(site, alpha));
    EXPECT_TRUE(reg.isSwitchedOn(site, alpha));
    EXPECT_EQ(CORE_NEW, reg.lookup(alpha, ZQString(u"x"), ZQString(), ZQString(), false).state);

    // "Off" holds both files: switching off would overwrite the disabled one.
    EXPECT_FALSE(reg.switchOff(site, ZQString(u"Off")));

    // Names that would leave the tree are refused before any path is built.
    kvrtest::writeFile(tree.conf() + "/Vhost.xml", "<VirtualHost/>");
    // The explicit length of 6 keeps the null character inside the name; without it the string
    // would end after "Al". The empty name at the end must be refused too.
    const ZQString bad[] = {ZQString(u".."), ZQString(u"../site1"), ZQString(u"a/b"), ZQString(u"a\\b"),
                            ZQString(u"a..b"), ZQString(u"Al\0pha", 6), ZQString()};
    for (const ZQString& name : bad) {
        EXPECT_FALSE(reg.switchOff(site, name)) << s(name);
        // The adaptor name becomes part of the path as well, so the same names are tried in that
        // position.
        EXPECT_FALSE(reg.switchOff(name, alpha)) << s(name);
        EXPECT_FALSE(reg.isSwitchedOn(name, alpha)) << s(name);
    }
    // The refused calls must leave the real virtual host as it was.
    EXPECT_TRUE(reg.isSwitchedOn(site, alpha));
    EXPECT_TRUE(plq::util::ZQFileUtil::fileExists(ZQString((tree.conf() + "/Vhost.xml").c_str())));
}

} // namespace
