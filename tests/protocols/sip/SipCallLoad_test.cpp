// The gateway under calls as an operator runs it: reloads given on the
// console and through kvrCommand while sipp calls, callers answered 503
// with Retry-After at once when the gateway has no leg for them, and
// outgoing calls to a host on the default profile whatever case sip.xml
// gives its name. KVRMain with KVRProtoSIP and KVRControlHttp against sipp
// on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>

#include "control/plqmg_control_http/common/ControlHttpTestSupport.h"
#include "protocols/sip/SipGatewayFixture.h"

using namespace sippeer;

namespace {

std::string sipXml(int port, const std::string& profiles, const std::string& settings = "")
{
    return "<SIPConfig><PLQMGConfig><SipPort>" + std::to_string(port) +
           "</SipPort><infoTime>0</infoTime><pingTime>0</pingTime>" + settings + "</PLQMGConfig><CodecList><codecID>G711u</codecID>"
           "<codecID>G711a</codecID></CodecList><Profiles>" +
           profiles + "</Profiles></SIPConfig>";
}

std::string profile(const std::string& id, const std::string& user, const std::string& host)
{
    return "<Profile><profileID>" + id + "</profileID><userName>" + user + "</userName><remoteSipHost>" + host +
           "</remoteSipHost><context>default</context></Profile>";
}

// echo answers; ring waits unanswered; bridge is bridged to a peer that
// never answers; an originated leg hangs up once answered.
const char kWorkflow[] = R"(<Workflow><ContextList>
<Context name="default">
  <Condition variable="destNum" value="echo.*"><AppNode app="echo" args="" sequence="1"/></Condition>
  <Condition variable="destNum" value="ring.*"><AppNode app="wait" args="30" sequence="1"/></Condition>
  <Condition variable="destNum" value="bridge.*"><AppNode app="bridge" args="sip|1@silent" sequence="1"/></Condition>
</Context>
<Context name="outctx">
  <Condition variable="destNum" value=".*"><AppNode app="hangup" args="200" sequence="1"/></Condition>
</Context>
</ContextList></Workflow>)";

// INVITE and its final answer, code, with nothing before it but what
// optional lists; the answer's Retry-After is kept in [$retry].
std::string refusedScenario(const std::string& code, bool provisionalAllowed)
{
    std::string optional = provisionalAllowed ? "<recv response=\"100\" optional=\"true\"/>\n"
                                                "<recv response=\"180\" optional=\"true\"/>\n"
                                              : "";
    return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"refused\">\n"
           "<send retrans=\"500\"><![CDATA[\n"
           "INVITE sip:[service]@[remote_ip]:[remote_port] SIP/2.0\n"
           "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
           "From: <sip:tester@[local_ip]:[local_port]>;tag=[pid]T[call_number]\n"
           "To: <sip:[service]@[remote_ip]:[remote_port]>\n"
           "Call-ID: [call_id]\nCSeq: 1 INVITE\nContact: <sip:tester@[local_ip]:[local_port]>\nMax-Forwards: 70\n"
           "Content-Type: application/sdp\nContent-Length: [len]\n\n"
           "v=0\no=user1 53655765 2353687637 IN IP4 [local_ip]\ns=-\nc=IN IP4 [media_ip]\nt=0 0\n"
           "m=audio [media_port] RTP/AVP 0\na=rtpmap:0 PCMU/8000\n]]></send>\n" +
           optional + "<recv response=\"" + code +
           "\"><action><ereg regexp=\"Retry-After: *[0-9]+\" search_in=\"msg\" check_it=\"false\" "
           "assign_to=\"retry\"/></action></recv>\n"
           "<send><![CDATA[\nACK sip:[service]@[remote_ip]:[remote_port] SIP/2.0\n[last_Via:]\n[last_From:]\n"
           "[last_To:]\n[last_Call-ID:]\nCSeq: 1 ACK\nMax-Forwards: 70\nContent-Length: 0\n\n]]></send>\n"
           "<nop><action><log message=\"retry=[$retry]\"/></action></nop>\n"
           "</scenario>\n";
}

// A UAS that answers one INVITE and takes the BYE.
const std::string kAnsweringUas =
    sippAnsweringUas("answering uas", "[pid]U", "uas",
                     "v=0\no=uas 1 1 IN IP4 [local_ip]\ns=-\nc=IN IP4 [local_ip]\nt=0 0\nm=audio [media_port] RTP/AVP 0\n"
                     "a=rtpmap:0 PCMU/8000\n");

class SipCallLoadTest : public SipGatewayFixture {
protected:
    const char* workflow() const override { return kWorkflow; }
    void TearDown() override
    {
        if (m_gateway) {
            m_gateway->send("shutdown\n");
            int code = -1;
            EXPECT_TRUE(m_gateway->wait(60000, code));
        }
    }

    void setLegLimit(int limit)
    {
        fs::path conf = m_install.root() / "conf" / "plqmg.xml";
        std::string text = readWhole(conf);
        size_t at = text.find("<maxCallLegs>");
        ASSERT_NE(at, std::string::npos);
        size_t end = text.find("</maxCallLegs>", at);
        text.replace(at, end - at, "<maxCallLegs>" + std::to_string(limit));
        writeWhole(conf, text);
    }

    // The control plug-in in mod/: the gateway's administration listens on a
    // loopback port picked for each start (m_adminPort).
    void withAdministration()
    {
        const char* plugin = std::getenv("KVR_CONTROL_PLUGIN");
        ASSERT_NE(plugin, nullptr);
        fs::copy_file(plugin, m_install.root() / "mod" / "KVRControlHttp.so");
        m_admin = true;
    }

    // The gateway on a SIP port and, with administration, an administration
    // port, both picked free for it: started again on new ones when another
    // process took one of them first.
    void startGateway(const std::string& profiles, const std::string& settings = "")
    {
        std::string error;
        m_gateway = startGatewayOnFreePort(
            m_install, m_port,
            [&](int port) {
                if (m_admin) {
                    m_adminPort = kvrtest::freeLoopbackPort();
                    kvrtest::writeAdminConf(m_install.root() / "conf", m_adminPort);
                }
                return sipXml(port, profiles, settings);
            },
            error, m_admin ? [this](const Gateway& gateway) { return adminListener(gateway); }
                           : std::function<kvrtest::PortHolder(const Gateway&)>());
        ASSERT_TRUE(m_gateway) << error;
    }

    // Who listens on m_adminPort once the gateway opened its administration
    // listener. A server that cannot listen on its port says so and listens
    // on port 2222 instead.
    kvrtest::PortHolder adminListener(const Gateway& gateway)
    {
        return gatewayTcpListener(m_install, gateway, m_adminPort, kvrtest::lostPortLine(m_adminPort));
    }

    bool sipAnswers(int timeoutMs)
    {
        return waitFor(timeoutMs, [&] {
            return run("sipsak -H 127.0.0.1 -s sip:probe@127.0.0.1:" + std::to_string(m_port) + " >/dev/null") == 0;
        });
    }

    // sipp as a caller of the gateway, to its end; its exit code (0: every
    // call passed). scenario empty: sipp's own caller.
    int sippClient(const std::string& scenario, const std::string& service, std::string& out,
                   const std::string& extra = "-m 1")
    {
        // Callers may run on several threads at once: each takes its own number.
        const int n = ++m_runs;
        fs::path file = m_install.root() / ("uac-" + std::to_string(n) + ".xml");
        std::string sf = scenario.empty() ? std::string("-sn uac") : "-sf " + file.string();
        if (!scenario.empty())
            writeWhole(file, scenario);
        fs::path log = m_install.root() / ("uac-" + std::to_string(n) + ".log");
        // sipp binds its ports itself; one taken before it does makes it run
        // again on others (the traces are the last run's).
        int rc = runSippOnFreePorts("rm -f " + log.string() + " " + log.string() + ".msg; timeout 90 sipp " + sf +
                                        " -s " + service + " -i 127.0.0.1 -timeout 60s -timeout_error -nostdin " +
                                        "-trace_msg -message_file " + (log.string() + ".msg") +
                                        " -trace_logs -log_file " + log.string() + " " + extra + " 127.0.0.1:" +
                                        std::to_string(m_port),
                                    &out, true);
        out += readWhole(log.string() + ".msg") + readWhole(log);
        return rc;
    }

    int legCount()
    {
        std::string out = m_gateway->command("countlegs sip");
        size_t digit = out.find_first_of("0123456789");
        return digit == std::string::npos ? -1 : std::stoi(out.substr(digit));
    }

    // The SIP status document's Load element.
    std::string load()
    {
        std::string out = m_gateway->command("getPluginStatus_sip");
        size_t start = out.find("<Load>");
        size_t end = out.find("</Load>");
        return start == std::string::npos || end == std::string::npos ? out : out.substr(start, end + 7 - start);
    }

    bool m_admin = false;
    int m_adminPort = 0;
    std::atomic<int> m_runs{0};
    std::unique_ptr<Gateway> m_gateway;
};

} // namespace

// A reload waits for the stack thread; the stack thread's INVITEs ask the
// plug-in manager about codecs meanwhile. Under calls, every reload must
// end, SIP must go on answering and no call may fail.
TEST_F(SipCallLoadTest, ReloadsWhileCallsComeInEndAndNoCallFails)
{
    withAdministration();
    // Shedding for load stays out of it (a busy machine may slow new calls
    // past the default limit): a frozen stack shows as reloads and SIP
    // that do not answer.
    // Its media ports lie outside the shipped range, which the other SIP
    // suites running beside it use: up to 400 calls at once would leave
    // them too few.
    ASSERT_NO_FATAL_FAILURE(startGateway(profile("default", "default", "127.0.0.1"),
                                         "<maxStackLag>10000</maxStackLag><portLowerLimit>20000</portLowerLimit>"
                                         "<portUpperLimit>30000</portUpperLimit>"));
    std::string sippOut;
    int sippCode = -1;
    // 300 calls a second for 30 s, each held 200 ms; a third of the rate
    // under AddressSanitizer and a sixth under ThreadSanitizer, whose
    // gateways run about three and six times slower (the reloads meet
    // INVITEs either way).
#if defined(__SANITIZE_THREAD__)
    const std::string rate = "-r 50 -m 1500";
#elif defined(__SANITIZE_ADDRESS__)
    const std::string rate = "-r 100 -m 3000";
#else
    const std::string rate = "-r 300 -m 9000";
#endif
    std::thread calls([&] { sippCode = sippClient("", "echo", sippOut, rate + " -d 200 -l 400"); });
    EXPECT_TRUE(waitFor(10000, [&] { return legCount() > 0; }));
    std::vector<double> seconds;
    // The ten reloads are spread over the calls, one every 2 s: the console
    // reloads 4 s apart, since a console line after 5 s of quiet gets no
    // prompt after its output.
    const auto firstReload = std::chrono::steady_clock::now();
    for (int i = 0; i < 10 && !HasFailure(); ++i) {
        std::this_thread::sleep_until(firstReload + std::chrono::milliseconds(2000 * i));
        auto start = std::chrono::steady_clock::now();
        if (i % 2 == 0) {
            std::string out = m_gateway->command("reload", 10000);
            EXPECT_NE(out.find("KVR@"), std::string::npos) << "console reload " << i << " gave no prompt";
        } else {
            std::string reply;
            int rc = run("curl -s --max-time 10 -u admin:adminpw 'http://127.0.0.1:" + std::to_string(m_adminPort) +
                             "/admin/kvrCommand?command=reload'",
                         &reply);
            EXPECT_EQ(rc, 0) << "kvrCommand reload " << i << ": " << reply;
        }
        seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        EXPECT_LT(seconds.back(), 5.0) << "reload " << i;
        EXPECT_TRUE(sipAnswers(5000)) << "no SIP answer after reload " << i;
    }
    if (HasFailure())
        m_gateway.reset(); // stops it: the calls end too
    calls.join();
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(sippCode, 0) << sippOut.substr(0, 4000) << load();
    EXPECT_EQ(m_install.logs().find("Reloading DLL"), std::string::npos);
    EXPECT_TRUE(waitFor(20000, [&] { return legCount() == 0; })) << legCount() << " legs left\n"
                                                                  << m_gateway->command("listlegs");
}

// With no leg left for it, a caller hears 503 with Retry-After and nothing
// before it; a bridged call whose outgoing leg cannot be had hears 503,
// never SIP's 417.
TEST_F(SipCallLoadTest, CallersTheGatewayHasNoLegForAreAnswered503)
{
    setLegLimit(1);
    ASSERT_NO_FATAL_FAILURE(startGateway(profile("default", "default", "127.0.0.1") +
                                         profile("silent", "gw", "127.0.0.1:" + std::to_string(freePort()))));
    std::string out;
    // One leg: the incoming one; the bridge gets none.
    EXPECT_EQ(sippClient(refusedScenario("503", true), "bridge", out), 0) << out << m_install.logs();
    EXPECT_EQ(out.find("SIP/2.0 417"), std::string::npos) << out;
    EXPECT_NE(out.find("retry=Retry-After: 1"), std::string::npos) << out;
    ASSERT_TRUE(waitFor(15000, [&] { return legCount() == 0; }));

    // The one leg held by a call; the next caller is refused at once.
    std::string heldOut;
    int heldCode = -1;
    std::thread held([&] { heldCode = sippClient("", "echo", heldOut, "-m 1 -d 4000"); });
    EXPECT_TRUE(waitFor(10000, [&] { return legCount() == 1; }));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sippClient(refusedScenario("503", false), "echo", out), 0) << out;
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 2.0);
    EXPECT_NE(out.find("retry=Retry-After: 1"), std::string::npos) << out;
    held.join();
    EXPECT_EQ(heldCode, 0) << heldOut;
    std::string status = load();
    EXPECT_NE(status.find("<LegLimit>1</LegLimit>"), std::string::npos) << status;
    EXPECT_NE(status.find("<OutgoingLeg>1</OutgoingLeg>"), std::string::npos) << status;
}

// INVITE, CANCEL as soon as it rings, then 200 for the CANCEL and 487.
std::string cancelAtOnceScenario()
{
    std::string s = refusedScenario("487", false);
    size_t recv = s.find("<recv response=\"487\"");
    s.insert(recv, "<recv response=\"100\" optional=\"true\"/>\n<recv response=\"180\"/>\n"
                   "<send><![CDATA[\nCANCEL sip:[service]@[remote_ip]:[remote_port] SIP/2.0\n[last_Via:]\n"
                   "[last_From:]\nTo: <sip:[service]@[remote_ip]:[remote_port]>\n[last_Call-ID:]\nCSeq: 1 CANCEL\n"
                   "Max-Forwards: 70\nContent-Length: 0\n\n]]></send>\n<recv response=\"200\"/>\n");
    return s;
}

// The thread (fourth field) of the first log line holding text.
std::string threadOf(const std::string& logs, const std::string& text)
{
    size_t at = logs.find(text);
    if (at == std::string::npos)
        return std::string();
    size_t start = logs.rfind('\n', at);
    std::string line = logs.substr(start == std::string::npos ? 0 : start + 1, at - start);
    std::vector<std::string> fields;
    std::stringstream in(line);
    for (std::string f; std::getline(in, f, '\t');)
        fields.push_back(f);
    return fields.size() > 3 ? fields[3] : std::string();
}

// An incoming call's gateway leg and its thread are made off the SIP stack
// thread; a call cancelled at once still ends with no leg left. The
// cancelled calls go where nothing answers them, so that the CANCEL finds
// them ringing however late it comes.
TEST_F(SipCallLoadTest, IncomingLegsAreMadeOffTheStackThread)
{
    fs::path conf = m_install.root() / "conf" / "plqmg.xml";
    std::string text = readWhole(conf);
    size_t at = text.find("<logLevel>INFO</logLevel>");
    ASSERT_NE(at, std::string::npos);
    writeWhole(conf, text.replace(at, 25, "<logLevel>DEBUG</logLevel>"));
    ASSERT_NO_FATAL_FAILURE(startGateway(profile("default", "default", "127.0.0.1")));
    std::string out;
    EXPECT_EQ(sippClient("", "echo", out, "-m 1 -d 200"), 0) << out;
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(sippClient(cancelAtOnceScenario(), "ring", out), 0) << out;
    EXPECT_TRUE(waitFor(15000, [&] { return legCount() == 0; })) << m_gateway->command("listlegs");
    std::string logs = m_install.logs();
    std::string stack = threadOf(logs, "SIP stack running on port");
    std::string made = threadOf(logs, "Allocated new Call Leg(sip)");
    ASSERT_FALSE(stack.empty());
    ASSERT_FALSE(made.empty()) << logs;
    EXPECT_NE(made, stack);
}

// sip|user@host: a host without a profile of its own is called on the
// default profile, whatever case sip.xml gives "default".
TEST_F(SipCallLoadTest, OutgoingCallsToAHostTakeTheDefaultProfileInAnyCase)
{
    ASSERT_NO_FATAL_FAILURE(startGateway(profile("Default", "default", "127.0.0.1")));
    fs::path uasFile = m_install.root() / "uas.xml";
    writeWhole(uasFile, kAnsweringUas);
    // The answerer on a SIP port and an -mp port picked free for it, picked
    // anew when another process took one before sipp bound it.
    const fs::path uasOut = m_install.root() / "uas.out";
    std::vector<int> uasPorts(2);
    std::unique_ptr<Process> uasPeer = startOnFreePorts(uasPorts, uasOut, [&](const std::vector<int>& p) {
        return std::make_unique<Process>(
            std::vector<std::string>{"sipp", "-sf", uasFile.string(), "-i", "127.0.0.1", "-p", std::to_string(p[0]),
                                     "-mp", std::to_string(p[1]), "-m", "2", "-nostdin", "-timeout", "30s",
                                     "-timeout_error"},
            uasOut);
    }, 10000, sippHeld);
    ASSERT_TRUE(uasPeer) << readWhole(m_install.root() / "uas.out");
    Process& uas = *uasPeer;
    // The host alone, then the host with the profile named in other case.
    const std::string host = "127.0.0.1:" + std::to_string(uasPorts[0]);
    m_gateway->command("createleg sip|1000@" + host + ",outctx");
    ASSERT_TRUE(waitFor(15000, [&] { return m_install.logs().find("Leg has been answered") != std::string::npos; }))
        << m_install.logs();
    m_gateway->command("createleg sip|1001@" + host + "@DEFAULT,outctx");
    int code = -1;
    EXPECT_TRUE(uas.wait(20000, code)) << readWhole(m_install.root() / "uas.out") << m_install.logs();
    EXPECT_EQ(code, 0) << readWhole(m_install.root() / "uas.out");
    EXPECT_EQ(m_install.logs().find("Default profile not configured"), std::string::npos);
}
