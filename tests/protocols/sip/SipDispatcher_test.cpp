// Three gateways behind kamailio's dispatcher. Each gateway runs under its
// own master in a network namespace the test makes (with a sipp answering
// side on that namespace's loopback, to which the gateway bridges every
// call); kamailio, the calling sipp and the far ends of the three veth
// links live in a fourth namespace of the test, so nothing touches the
// host's network. kamailio probes the gateways with OPTIONS every second.
// Calls spread over the three; a gateway killed outright (its master held
// meanwhile) is marked inactive and the calls after that complete on the
// other two; once its master has started it again it takes calls again.
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "protocols/sip/SipPeerTestSupport.h"

using namespace sippeer;

namespace {

// Builds a small network out of namespaces, puts a SIP proxy in front of several gateway nodes and
// checks that calls follow the proxy's view of which nodes are alive. A node's constructor lays
// its veth link into the hub namespace, so the hub's holder has to run first, and a node may be
// used only once its ready flag is true. The spread of calls is read from the statistics file of
// each node's answering sipp; those totals keep growing, so the phases compare differences.
// Signals to one node's master and gateway drive the state changes that the proxy reports over its
// control socket.
const int kGateways = 3;
const int kSipPort = 5060;
const int kUasPort = 5070;

std::string subnet(int i)
{
    return "10.45." + std::to_string(i + 1) + ".";
}

// A process holding a new network namespace with its loopback up.
std::unique_ptr<Process> holder(const fs::path& dir, const std::string& name)
{
    // unshare and the shell both replace themselves by exec, so the pid of this Process stays the
    // one inside the new namespace, which nsenter and "ip ... netns" need.
    return std::make_unique<Process>(
        std::vector<std::string>{"unshare", "-n", "sh", "-c", "ip link set lo up && exec sleep 600"},
        dir / (name + ".out"));
}

// Only the network namespace is entered, so file paths and sockets named by a path stay the
// host's. The prefix covers one simple command: in "ip link show lo | grep", the grep runs
// outside.
std::string in(pid_t ns, const std::string& command)
{
    return "nsenter -t " + std::to_string(ns) + " -n " + command;
}

// The total of calls sipp's statistics file last counted (-1: not known).
long callsCreated(const fs::path& stats)
{
    std::istringstream text(readWhole(stats));
    std::string header, line, last;
    if (!std::getline(text, header))
        return -1;
    // A row is added at each statistics interval, so the last non-empty one holds the newest
    // totals.
    while (std::getline(text, line)) {
        if (!line.empty())
            last = line;
    }
    // A header without a row means nothing was counted yet, which is reported as -1 and not as 0
    // calls.
    if (last.empty())
        return -1;
    std::vector<std::string> names, values;
    std::string field;
    std::istringstream h(header), v(last);
    while (std::getline(h, field, ';'))
        names.push_back(field);
    while (std::getline(v, field, ';'))
        values.push_back(field);
    // The column is found by its name, not by a fixed position: header "A;TotalCallCreated" with
    // row "x;12" gives 12. Bounding the index by both sizes keeps a row shorter than the header
    // from being read past its end.
    for (size_t i = 0; i < names.size() && i < values.size(); ++i) {
        if (names[i] == "TotalCallCreated")
            return std::atol(values[i].c_str());
    }
    return -1;
}

// The kernel lists children by thread; the main thread's id equals the pid, hence the pid twice in
// the path. Grandchildren are not in the list.
std::vector<int> childrenOf(pid_t pid)
{
    std::vector<int> out;
    std::istringstream list(readWhole("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
    int child;
    while (list >> child)
        out.push_back(child);
    return out;
}

class GatewayNode {
public:
    // A constructor can't return a result, so each failure ends it early with ready left false;
    // the test asserts ready before it uses the node.
    GatewayNode(int index, pid_t hub, int callerLimit) : m_index(index)
    {
        ready = install.ready() && std::getenv("KVR_MASTER_EXE") != nullptr && std::getenv("KVR_TEST_CODEC");
        if (!ready)
            return;
        fs::path root = install.root();
        fs::copy_file(std::getenv("KVR_MASTER_EXE"), root / "KVRMaster");
        fs::copy_file(std::getenv("KVR_TEST_CODEC"), root / "mod" / "TestCodec.so");
        // The condition matches any destination number, so whatever number kamailio passes on is
        // bridged to 1000 at the profile "uas".
        writeWhole(root / "conf" / "workflow.xml",
                   "<Workflow><ContextList><Context name=\"default\"><Condition variable=\"destNum\" value=\".*\">"
                   "<AppNode app=\"bridge\" args=\"sip|1000@uas\" sequence=\"1\"/></Condition></Context>"
                   "</ContextList></Workflow>");
        // The default profile names the hub end of this node's link, the address from which
        // kamailio's requests arrive. All nodes can share the same SIP and media ports because
        // each has its own namespace.
        install.writeSip("<SIPConfig><PLQMGConfig><SipPort>" + std::to_string(kSipPort) +
                         "</SipPort><pingTime>0</pingTime><infoTime>0</infoTime><portLowerLimit>20000"
                         "</portLowerLimit><portUpperLimit>40000</portUpperLimit></PLQMGConfig><CodecList>"
                         "<codecID>G711u</codecID></CodecList><Profiles><Profile><profileID>default</profileID>"
                         "<userName>default</userName><remoteSipHost>" + subnet(index) + "1</remoteSipHost>"
                         "</Profile><Profile><profileID>uas</profileID><userName>gw</userName><password>pw"
                         "</password><remoteSipHost>127.0.0.1:" + std::to_string(kUasPort) +
                         "</remoteSipHost></Profile></Profiles></SIPConfig>");
        (void)callerLimit;
        ns = holder(root, "ns");
        std::string link = "kvrgw" + std::to_string(index);
        pid_t own = ns->pid();
        ready = ns->started() &&
                waitFor(5000, [&] { return run(in(own, "ip link show lo") + " | grep -q UP") == 0; }) &&
                run(in(hub, "ip link add " + link + " type veth peer name eth0 netns " + std::to_string(own))) == 0 &&
                run(in(hub, "ip addr add " + subnet(index) + "1/24 dev " + link)) == 0 &&
                run(in(hub, "ip link set " + link + " up")) == 0 &&
                run(in(own, "ip addr add " + subnet(index) + "2/24 dev eth0")) == 0 &&
                run(in(own, "ip link set eth0 up")) == 0;
        if (!ready)
            return;
        // With "-fd 1" the statistics are written every second to the file that answered() reads.
        // This side is launched before the master, so the bridge target is not left until after
        // the gateway.
        uas = std::make_unique<Process>(
            std::vector<std::string>{"nsenter", "-t", std::to_string(own), "-n", "sipp", "-sn", "uas", "-i",
                                     "127.0.0.1", "-p", std::to_string(kUasPort), "-mp", "30000", "-aa", "-nostdin",
                                     "-trace_stat", "-fd", "1", "-stf", (root / "uas-stats.csv").string()},
            root / "uas.out", root);
        startMaster();
    }
    void startMaster()
    {
        fs::path root = install.root();
        // nsenter execs the program, so this pid is the master's own; gateway() and the signals
        // sent by the test rely on that. The prefix holds the test's pid and the node's index and
        // so differs between the masters and between concurrent runs.
        master = std::make_unique<Process>(
            std::vector<std::string>{"nsenter", "-t", std::to_string(ns->pid()), "-n", (root / "KVRMaster").string(),
                                     "-console"},
            root / "master.out", root,
            std::vector<std::string>{"KVR_RUN_DIR=" + (root / "run").string(),
                                     "KVR_OBJECT_PREFIX=sipds" + std::to_string(::getpid()) + "_" +
                                         std::to_string(m_index) + "_"});
    }
    // The gateway process under the master (0 while there is none).
    int gateway() const
    {
        // Read anew on each call, with the first child taken as the gateway. A killed child stays
        // a child until the master has waited for it, so the old pid can still be returned for a
        // while.
        std::vector<int> children = master ? childrenOf(master->pid()) : std::vector<int>();
        return children.empty() ? 0 : children[0];
    }
    // A running total since the answering sipp started, or -1 before its first row.
    long answered() const { return callsCreated(install.root() / "uas-stats.csv"); }
    std::string address() const { return subnet(m_index) + "2"; }

    // Members are destroyed in reverse: the master goes first, then the answering sipp, then the
    // namespace holder, and last the installation whose tree they write to.
    Installation install;
    bool ready = false;
    std::unique_ptr<Process> ns;
    std::unique_ptr<Process> uas;
    std::unique_ptr<Process> master;

private:
    int m_index;
};

class SipDispatcherTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::getenv("KVR_MAIN_EXE") == nullptr || std::getenv("KVR_SIP_PLUGIN") == nullptr ||
            std::getenv("KVR_MASTER_EXE") == nullptr || std::getenv("KVR_TEST_CODEC") == nullptr)
            GTEST_SKIP() << "KVR_MAIN_EXE, KVR_SIP_PLUGIN, KVR_MASTER_EXE or KVR_TEST_CODEC is not set";
        // Being root is not enough where a container forbids new namespaces, so one is really made
        // here.
        if (::geteuid() != 0 || run("unshare -n true") != 0 || run("command -v kamailio sipp nsenter ip") != 0)
            GTEST_SKIP() << "needs root, network namespaces, kamailio, sipp, nsenter and ip";
    }
};

// The dispatcher's view of one destination: its flags ("AP" active and
// probed, "IP" inactive), empty when not listed.
std::string flagsOf(const std::string& list, const std::string& address)
{
    size_t at = list.find("sip:" + address + ":");
    if (at == std::string::npos)
        return std::string();
    size_t flags = list.find("FLAGS: ", at);
    return flags == std::string::npos ? std::string() : list.substr(flags + 7, 2);
}

TEST_F(SipDispatcherTest, CallsSpreadOverThreeGatewaysAndAvoidAKilledOne)
{
    Installation hubTree;
    ASSERT_TRUE(hubTree.ready());
    fs::path dir = hubTree.root() / "hub";
    fs::create_directory(dir);
    std::unique_ptr<Process> hub = holder(dir, "hub");
    ASSERT_TRUE(hub->started());
    pid_t h = hub->pid();
    // The node constructors run ip inside the hub, so it has to be set up before the first of
    // them.
    ASSERT_TRUE(waitFor(5000, [&] { return run(in(h, "ip link show lo") + " | grep -q UP") == 0; }));

    std::array<std::unique_ptr<GatewayNode>, kGateways> gws;
    for (int i = 0; i < kGateways; ++i) {
        gws[i] = std::make_unique<GatewayNode>(i, h, 0);
        ASSERT_TRUE(gws[i]->ready) << "gateway " << i;
    }

    int kamPort = 5060;
    std::string ctl = "unix:" + (dir / "ctl.sock").string();
    std::string list;
    for (int i = 0; i < kGateways; ++i)
        list += "1 sip:" + gws[i]->address() + ":" + std::to_string(kSipPort) + " 0\n";
    writeWhole(dir / "dispatcher.list", list);
    // Loopback is for the calling sipp, the other addresses for the links. With mhomed=1 kamailio
    // picks the sending address by route, so each gateway sees its own subnet's ".1".
    std::string listen = "listen=udp:127.0.0.1:" + std::to_string(kamPort) + "\n";
    for (int i = 0; i < kGateways; ++i)
        listen += "listen=udp:" + subnet(i) + "1:" + std::to_string(kamPort) + "\n";
    // Algorithm "4" is round robin. Both thresholds are 1, so a single failed probe makes a
    // destination inactive and a single good one brings it back; fr_timer ends an unanswered probe
    // after 1000 ms. record_route keeps ACK and BYE passing through kamailio, where the has_totag
    // branch relays them.
    writeWhole(dir / "kamailio.cfg",
               "#!KAMAILIO\n"
               "debug=2\nlog_stderror=yes\nchildren=2\nauto_aliases=no\nmhomed=1\n" + listen +
               "mpath=\"/usr/lib/x86_64-linux-gnu/kamailio/modules/\"\n"
               "loadmodule \"kex.so\"\nloadmodule \"tm.so\"\nloadmodule \"sl.so\"\nloadmodule \"pv.so\"\n"
               "loadmodule \"rr.so\"\nloadmodule \"siputils.so\"\nloadmodule \"textops.so\"\n"
               "loadmodule \"ctl.so\"\nloadmodule \"dispatcher.so\"\n"
               "modparam(\"ctl\", \"binrpc\", \"" + ctl + "\")\n"
               "modparam(\"tm\", \"fr_timer\", 1000)\n"
               "modparam(\"dispatcher\", \"list_file\", \"" + (dir / "dispatcher.list").string() + "\")\n"
               "modparam(\"dispatcher\", \"ds_ping_interval\", 1)\n"
               "modparam(\"dispatcher\", \"ds_probing_mode\", 1)\n"
               "modparam(\"dispatcher\", \"ds_probing_threshold\", 1)\n"
               "modparam(\"dispatcher\", \"ds_inactive_threshold\", 1)\n"
               "modparam(\"dispatcher\", \"ds_ping_from\", \"sip:dispatcher@127.0.0.1\")\n"
               "request_route {\n"
               "    if (has_totag()) {\n"
               "        if (loose_route()) { t_relay(); exit; }\n"
               "        if (is_method(\"ACK\") && t_check_trans()) { t_relay(); }\n"
               "        exit;\n"
               "    }\n"
               "    if (is_method(\"ACK|CANCEL\")) { if (t_check_trans()) { t_relay(); } exit; }\n"
               "    if (!ds_select_dst(\"1\", \"4\")) { sl_send_reply(\"503\", \"No Gateway\"); exit; }\n"
               "    record_route();\n"
               "    t_relay();\n"
               "}\n");
    Process kamailio({"nsenter", "-t", std::to_string(h), "-n", "kamailio", "-f", (dir / "kamailio.cfg").string(),
                      "-DD", "-E", "-Y", dir.string(), "-P", (dir / "kamailio.pid").string()},
                     dir / "kamailio.out", dir);
    ASSERT_TRUE(kamailio.started());
    // The control socket is a file, so kamcmd works without entering the hub. A failed command
    // gives an empty list, in which no address is found, and the polling simply goes on.
    auto dispatcherList = [&] {
        std::string out;
        return run("kamcmd -s " + ctl + " dispatcher.list", &out) == 0 ? out : std::string();
    };
    // "except" is the index of a gateway to leave out; -1 leaves out none.
    auto allFlags = [&](const char* want, int except) {
        std::string now = dispatcherList();
        for (int i = 0; i < kGateways; ++i) {
            if (i != except && flagsOf(now, gws[i]->address()) != want)
                return false;
        }
        return true;
    };
    ASSERT_TRUE(waitFor(60000, [&] { return allFlags("AP", -1); }))
        << dispatcherList() << readWhole(dir / "kamailio.out") << readWhole(gws[0]->install.root() / "master.out");

    int callerPort = 5080;
    int round = 0;
    // count calls through kamailio; true when every one succeeded.
    auto calls = [&](int count) {
        // The round number goes into the error file's name, so the first use of calls() writes
        // errors-1.log. The assertions below name these files by number and depend on that order.
        ++round;
        return run(in(h, "timeout 120 sipp -sn uac -s 1000 -r 20 -m " + std::to_string(count) + " -l " +
                             std::to_string(count) + " -i 127.0.0.1 -p " + std::to_string(callerPort) + " -mp 31000" +
                             " -timeout 90s -timeout_error -nostdin -trace_err -error_file " +
                             (dir / ("errors-" + std::to_string(round) + ".log")).string() + " 127.0.0.1:" +
                             std::to_string(kamPort) + " >/dev/null")) == 0;
    };
    auto answeredBy = [&](std::array<long, kGateways>& out) {
        for (int i = 0; i < kGateways; ++i)
            out[i] = gws[i]->answered();
    };
    // Waits for exactly the total since the start, with a node that has no row yet counted as 0.
    // The last reading stays in "out" even on a time-out, for the failure message.
    auto settled = [&](std::array<long, kGateways>& out, long total) {
        // sipp writes its statistics every second.
        return waitFor(10000, [&] {
            answeredBy(out);
            long sum = 0;
            for (long n : out)
                sum += n < 0 ? 0 : n;
            return sum == total;
        });
    };

    // Spread over the three.
    ASSERT_TRUE(calls(30)) << readWhole(dir / "errors-1.log");
    std::array<long, kGateways> first{};
    ASSERT_TRUE(settled(first, 30)) << first[0] << " " << first[1] << " " << first[2];
    // Round robin should give each about 10 of the 30; the floor of 5 leaves room for uneven
    // turns.
    for (int i = 0; i < kGateways; ++i)
        EXPECT_GE(first[i], 5) << "gateway " << i << " took too few of the calls";

    // Kill gateway 0 outright while its master is held: inactive within the
    // probing interval (plus the probe's time-out), then every call
    // completes on the other two.
    int victim = gws[0]->gateway();
    ASSERT_GT(victim, 0);
    // The master is stopped before its child is killed; the other way round it could start a new
    // gateway before a probe had failed.
    ASSERT_EQ(::kill(gws[0]->master->pid(), SIGSTOP), 0);
    ASSERT_EQ(::kill(victim, SIGKILL), 0);
    auto killed = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitFor(10000, [&] { return flagsOf(dispatcherList(), gws[0]->address()) == "IP"; }))
        << dispatcherList();
    double toInactive = std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
    EXPECT_LT(toInactive, 4.0) << "marked inactive within the 1 s probe interval and the 1 s probe time-out";
    EXPECT_TRUE(allFlags("AP", 0));
    ASSERT_TRUE(calls(30)) << readWhole(dir / "errors-2.log");
    std::array<long, kGateways> second{};
    ASSERT_TRUE(settled(second, 60));
    EXPECT_EQ(second[0], first[0]) << "no call reached the killed gateway";
    // Differences of running totals: from 10 and 10 to 25 and 25 gives 15 + 15 = 30.
    EXPECT_EQ(second[1] - first[1] + second[2] - first[2], 30);

    // The master, let go, starts the gateway again; it is probed active and
    // takes calls again.
    ASSERT_EQ(::kill(gws[0]->master->pid(), SIGCONT), 0);
    // A different pid is required because the killed one may still be listed until the master has
    // collected it.
    ASSERT_TRUE(waitFor(60000, [&] {
        int now = gws[0]->gateway();
        return now != 0 && now != victim && allFlags("AP", -1);
    })) << dispatcherList() << readWhole(gws[0]->install.root() / "master.out");
    ASSERT_TRUE(calls(30)) << readWhole(dir / "errors-3.log");
    std::array<long, kGateways> third{};
    ASSERT_TRUE(settled(third, 90));
    EXPECT_GE(third[0] - second[0], 5) << "the restarted gateway takes calls again";
}

} // namespace
