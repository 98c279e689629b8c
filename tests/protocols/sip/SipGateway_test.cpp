// The SIP side of the gateway as a user sees it: KVRMain with KVRProtoSIP in
// mod/ against real peers on loopback (sipp, sipsak, kamailio), each started
// by the test on ports of its own.
#include <gtest/gtest.h>

#include <regex>

#include "protocols/sip/SipGatewayFixture.h"

using namespace sippeer;

namespace {

// Runs a gateway process and judges it from outside: by its status XML, its logs and console
// output, its exit, and what real SIP peers saw. String builders make the configuration and the
// sipp scenarios; since the SIP port is settled only when the gateway starts, the configuration is
// handed over as a function of the port. Peers whose ports appear in a profile are normally
// started first. This password is planted in profiles so that several tests can search logs and
// console output for it, which works only if the same constant is used on both sides.
const char kSentinel[] = "SENTINEL-pw-4242";
// Sent as the response of a made-up Digest header. It has the shape of a real one, 32 hex digits,
// and the first test expects the header in the log without this value.
const char kDigestResponse[] = "5ec0ffee5ec0ffee5ec0ffee5ec0ffee";

// Media ports of the suite's own, away from the shipped range that a gateway
// running on the machine may be using up.
std::string sipXml(int port, const std::string& profiles, const std::string& extra = "")
{
    // "extra" lands inside PLQMGConfig, so it takes settings such as pingTime; whole Profile
    // elements belong in "profiles". An empty "profiles" still yields a well-formed document.
    return "<SIPConfig><PLQMGConfig><SipPort>" + std::to_string(port) +
           "</SipPort><portLowerLimit>46000</portLowerLimit><portUpperLimit>48000</portUpperLimit>" + extra +
           "</PLQMGConfig><CodecList><codecID>G711u</codecID></CodecList><Profiles>" + profiles +
           "</Profiles></SIPConfig>";
}

std::string fixedProfile(const std::string& id, int peerPort)
{
    // The user name differs from the id: "alpha" gets the user "ualpha". Without doRegister the
    // gateway is not asked to register this profile, and the first test expects its status to be
    // NA.
    return "<Profile><profileID>" + id + "</profileID><userName>u" + id + "</userName><password>" + kSentinel +
           "</password><remoteSipHost>127.0.0.1:" + std::to_string(peerPort) + "</remoteSipHost></Profile>";
}

// One request of each kind outside a dialog, with the answer expected.
std::string outOfDialogScenario()
{
    // The steps run in this order inside one sipp call. Each request is followed by the one answer
    // it must get, so a new step needs its code here and nothing else.
    struct Step {
        const char* method;
        const char* code;
        const char* body;
    } steps[] = {{"OPTIONS", "200", ""}, {"INFO", "481", ""}, {"MESSAGE", "501", "hello"}, {"REGISTER", "404", ""}};
    std::string xml = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"outside a dialog\">\n";
    int cseq = 1;
    for (const Step& s : steps) {
        std::string body = s.body;
        xml += "<send><![CDATA[\n";
        xml += std::string(s.method) + " sip:gw@[remote_ip]:[remote_port] SIP/2.0\n";
        xml += "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n";
        xml += "From: <sip:tester@[local_ip]:[local_port]>;tag=[pid]T[call_number]\n";
        xml += "To: <sip:gw@[remote_ip]:[remote_port]>\n";
        xml += "Call-ID: [call_id]\n";
        // All requests share one Call-ID, so the sequence number has to grow: OPTIONS gets 1 and
        // REGISTER, the fourth, gets 4.
        xml += "CSeq: " + std::to_string(cseq++) + " " + s.method + "\n";
        xml += "Contact: <sip:tester@[local_ip]:[local_port]>\n";
        xml += "Max-Forwards: 70\n";
        // Only REGISTER carries credentials. They give the gateway's log a digest response to
        // mask; the expected answer is still 404.
        if (std::string(s.method) == "REGISTER")
            xml += "Authorization: Digest username=\"tester\", realm=\"KVR\", nonce=\"n1\", "
                   "uri=\"sip:gw@[remote_ip]\", response=\"" + std::string(kDigestResponse) + "\"\n";
        if (!body.empty())
            xml += "Content-Type: text/plain\n";
        // sipp replaces [len] with the length of the body it sends, so the body can change without
        // counting it here.
        xml += "Content-Length: [len]\n\n" + body + "\n]]></send>\n";
        xml += "<recv response=\"" + std::string(s.code) + "\"/>\n";
    }
    return xml + "</scenario>\n";
}

std::string optionsAnswerScenario()
{
    // The [last_...] keywords copy the headers of the request just received, which ties the answer
    // to its transaction. The To header gets a tag, as a final answer outside a dialog must have
    // one.
    return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"answers OPTIONS\">\n"
           "<recv request=\"OPTIONS\"/>\n<send><![CDATA[\nSIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n"
           "[last_To:];tag=[pid]U[call_number]\n[last_Call-ID:]\n[last_CSeq:]\nContent-Length: 0\n\n]]></send>\n"
           "</scenario>\n";
}

// Times (seconds since the epoch) of the OPTIONS requests in a sipp message
// trace.
std::vector<double> optionsTimes(const fs::path& trace)
{
    // Each stamp in the trace is first stored as a negative time, meaning undecided, and is turned
    // positive once its message proves to be a received OPTIONS. With a ping received at 100.0 and
    // its answer sent at 100.1 the list becomes 100.0, -100.1, and only 100.0 is returned.
    std::vector<double> times;
    std::istringstream in(readWhole(trace));
    std::string line, stamp;
    bool received = false;
    // Matches the separator line above each message: at least ten dashes, a space, the date, then
    // a time whose seconds have a fraction.
    std::regex when(R"(-{10,} (\d+)-(\d+)-(\d+) (\d+):(\d+):(\d+\.\d+))");
    while (std::getline(in, line)) {
        std::smatch m;
        if (std::regex_search(line, m, when)) {
            stamp = line;
            received = false;
            std::tm t{};
            // tm counts years from 1900 and months from 0. With tm_isdst at -1, mktime itself
            // finds out whether summer time applies to the local time given.
            t.tm_year = std::stoi(m[1]) - 1900;
            t.tm_mon = std::stoi(m[2]) - 1;
            t.tm_mday = std::stoi(m[3]);
            t.tm_hour = std::stoi(m[4]);
            t.tm_min = std::stoi(m[5]);
            double seconds = std::stod(m[6]);
            t.tm_sec = static_cast<int>(seconds);
            t.tm_isdst = -1;
            double base = static_cast<double>(std::mktime(&t));
            // mktime knows whole seconds only, so the fraction is added back: for 9.25 tm_sec is 9
            // and 0.25 remains. Without it, intervals between pings could be off by almost a
            // second.
            times.push_back(-(base + seconds - t.tm_sec));
            continue;
        }
        // The direction stands on a line between the stamp and the message itself. The flag is
        // cleared at each stamp, so it never carries over to a message that was sent.
        if (line.rfind("UDP message received", 0) == 0)
            received = true;
        // Only a request line starts with the method; "CSeq: 1 OPTIONS" in an answer does not
        // match. The test for a negative time makes one stamp count once.
        if (received && line.rfind("OPTIONS ", 0) == 0 && !times.empty() && times.back() < 0) {
            times.back() = -times.back();
            received = false;
        }
    }
    std::vector<double> out;
    // What is still negative belongs to other messages, such as the answers sent.
    for (double t : times) {
        if (t > 0)
            out.push_back(t);
    }
    return out;
}

std::string statusOf(Gateway& gateway)
{
    std::string out = gateway.command("getPluginStatus_sip");
    size_t start = out.find("<Status>");
    size_t end = out.find("</Status>");
    // The command's output can hold other console text around the document, so only the part from
    // the opening to the closing tag is kept; 9 is the length of "</Status>". A missing tag gives
    // an empty string.
    return start == std::string::npos || end == std::string::npos ? std::string()
                                                                   : out.substr(start, end + 9 - start);
}

class SipGatewayTest : public SipGatewayFixture {
protected:
    // The gateway on a SIP port of its own (m_port), answering on it.
    std::unique_ptr<Gateway> startGateway(const std::function<std::string(int)>& sip,
                                          const std::function<kvrtest::PortHolder(const Gateway&)>& others = nullptr)
    {
        // "sip" makes the configuration for the port it is given, so it must use its parameter for
        // the SIP port. ASSERT macros can't be used in a function that returns a value; a failure
        // is recorded here and the caller has to assert the pointer before using it.
        std::string error;
        std::unique_ptr<Gateway> gateway = startGatewayOnFreePort(m_install, m_port, sip, error, others);
        EXPECT_TRUE(gateway) << error;
        return gateway;
    }
};

} // namespace

TEST_F(SipGatewayTest, AnswersRequestsOutsideADialogAndReportsStatus)
{
    // Nothing is started on this port. The profile is there to be listed in the status, not to be
    // reached.
    int silentPeer = freePort();
    // SIP over TCP as well: the gateway's own listener on the SIP port.
    std::unique_ptr<Gateway> started = startGateway([&](int port) {
        return sipXml(port, fixedProfile("alpha", silentPeer), "<debugSIP>true</debugSIP><tcpEnable>true</tcpEnable>");
    }, [&](const Gateway& gateway) {
        return gatewayTcpListener(m_install, gateway, m_port, "TCP address 127.0.0.1 could not be bound");
    });
    ASSERT_TRUE(started);
    Gateway& gateway = *started;

    std::string out;
    // sipsak sends an OPTIONS request here and exits with 0 on a good answer. The first run goes
    // over UDP, the second over TCP to the same port number.
    EXPECT_EQ(run("sipsak -H 127.0.0.1 -v -s sip:someone@127.0.0.1:" + std::to_string(m_port), &out), 0) << out;
    EXPECT_NE(out.find("200"), std::string::npos) << out;
    EXPECT_EQ(run("sipsak -H 127.0.0.1 -v -E tcp -s sip:someone@127.0.0.1:" + std::to_string(m_port), &out), 0) << out;
    EXPECT_NE(out.find("200"), std::string::npos) << out;

    fs::path scenario = m_install.root() / "ood.xml";
    writeWhole(scenario, outOfDialogScenario());
    // sipp fails the call when an answer has a code other than the one the scenario waits for, so
    // exit code 0 covers all four steps. Its own 20 s limit ends it before the outer 60 s one,
    // with an error exit.
    EXPECT_EQ(runSippOnFreePorts("timeout 60 sipp -sf " + scenario.string() +
                                     " -m 1 -l 1 -i 127.0.0.1 -timeout 20s -timeout_error -nostdin 127.0.0.1:" +
                                     std::to_string(m_port),
                                 &out),
              0)
        << out;

    std::string status = statusOf(gateway);
    ASSERT_FALSE(status.empty()) << gateway.output();
    fs::path doc = m_install.root() / "status.xml";
    writeWhole(doc, status);
    // Well-formedness comes first, because the XPath query below means nothing on a document that
    // does not parse.
    EXPECT_EQ(run("xmllint --noout " + doc.string(), &out), 0) << out << status;
    EXPECT_EQ(run("xmllint --xpath 'string(/Status/Registrations/Profiles/Profile/ProfileID)' " + doc.string(), &out),
              0);
    // xmllint ends its output with a line break, which would spoil the comparison with the bare
    // id.
    EXPECT_EQ(out.substr(0, out.find('\n')), "alpha");
    EXPECT_NE(status.find("<RegistrationStatus>NA</RegistrationStatus>"), std::string::npos) << status;

    // Reloading while SIP runs: the log check further down, that "SIP Stack not Initialized" is
    // absent, covers this command.
    gateway.command("reload");
    auto begin = Clock::now();
    gateway.send("shutdown\n");
    int code = -1;
    ASSERT_TRUE(gateway.wait(60000, code)) << gateway.output();
    EXPECT_EQ(code, 0) << gateway.output();
    // A lower bound, not a limit: a shut-down that ends in under 5000 ms fails. The clock is
    // started before the command is sent, so the time it takes to arrive counts too.
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin).count(), 5000);
    EXPECT_NE(gateway.output().find("Shutdown Completed"), std::string::npos);

    // Read after the process has ended, so that lines written during the shut-down are searched as
    // well.
    std::string logs = m_install.logs();
    EXPECT_NE(logs.find("OPTIONS sip:"), std::string::npos) << "the stack log traces messages with debugSIP";
    EXPECT_EQ(logs.find("SIP Stack not Initialized"), std::string::npos);
    EXPECT_EQ(logs.find(kSentinel), std::string::npos);
    // This positive check gives the next one its meaning: the header was logged, so the absent
    // response was masked and not merely never written.
    EXPECT_NE(logs.find("Authorization: Digest username=\"tester\""), std::string::npos);
    EXPECT_EQ(logs.find(kDigestResponse), std::string::npos) << "the stack log masks digest responses";
    EXPECT_EQ(gateway.output().find(kSentinel), std::string::npos);
}

TEST_F(SipGatewayTest, BrokenSipXmlLeavesTheGatewayRunningWithoutSip)
{
    // The text stops after SipPort, with PLQMGConfig and SIPConfig left open, so it can't be
    // parsed. The gateway is then started directly, because startGateway is meant for one that
    // answers on its SIP port.
    m_install.writeSip("<SIPConfig><PLQMGConfig><SipPort>" + std::to_string(m_port) + "</SipPort>");
    Gateway gateway(m_install);
    ASSERT_TRUE(gateway.started());
    // The console prompt is the sign of readiness here, since no SIP answer can serve as one.
    ASSERT_TRUE(gateway.waitOutput("KVR@", 30000)) << gateway.output();
    std::string status = statusOf(gateway);
    // "<Profiles" has no closing bracket, so it matches an empty element as well as an opening
    // tag. "<Profile>" below has one and therefore can't match "<Profiles>".
    EXPECT_NE(status.find("<Profiles"), std::string::npos) << gateway.output();
    EXPECT_EQ(status.find("<Profile>"), std::string::npos) << status;
    gateway.command("reload");
    // The log line shows that the reload reached the SIP side and was turned down there.
    EXPECT_TRUE(waitFor(10000, [&] {
        return m_install.logs().find("SIP Stack not Initialized, not reloading") != std::string::npos;
    })) << m_install.logs();
    // The exit code must differ from 0: the port named in the broken file is not served.
    EXPECT_NE(run("sipsak -H 127.0.0.1 -s sip:probe@127.0.0.1:" + std::to_string(m_port) + " >/dev/null"), 0);

    auto begin = Clock::now();
    gateway.send("shutdown\n");
    int code = -1;
    ASSERT_TRUE(gateway.wait(60000, code)) << gateway.output();
    EXPECT_EQ(code, 0);
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin).count(), 5000);
}

TEST_F(SipGatewayTest, KeepAliveFollowsTheProfileAndItsPeer)
{
    // The peers hold their ports before the gateway's profiles name them.
    fs::path scenario = m_install.root() / "uas.xml";
    writeWhole(scenario, optionsAnswerScenario());
    fs::path trace = m_install.root() / "uas-messages.log";
    // Returns a starter for startOnFreePorts, once for each peer. The trace and output paths are
    // copied into it because they differ from peer to peer; the scenario is taken by reference and
    // has to outlive the starter.
    auto sippAnswering = [&](const fs::path& messages, const fs::path& output) {
        return [&scenario, messages, output](const std::vector<int>& ports) {
            return std::make_unique<Process>(
                std::vector<std::string>{"sipp", "-sf", scenario.string(), "-i", "127.0.0.1", "-p",
                                         std::to_string(ports[0]), "-nostdin", "-trace_msg", "-message_file",
                                         messages.string()},
                output);
        };
    };
    // The size of the vector says how many ports are wanted; afterwards it holds the ones the peer
    // was started on.
    std::vector<int> peerPorts(1);
    auto peer = startOnFreePorts(peerPorts, m_install.root() / "uas.out",
                                 sippAnswering(trace, m_install.root() / "uas.out"));
    ASSERT_TRUE(peer) << readWhole(m_install.root() / "uas.out");
    const int peerPort = peerPorts[0];

    // Used twice: for the first start and later to bring the same profile back.
    auto withPeer = [&](int port) {
        return sipXml(port, fixedProfile("watched", peerPort), "<pingTime>2</pingTime>");
    };
    std::unique_ptr<Gateway> started = startGateway(withPeer);
    ASSERT_TRUE(started);
    Gateway& gateway = *started;

    // Four pings give at least three intervals. Each must lie between 1.6 and 2.4 s: pings at 10.0
    // and 12.1 are 2.1 apart and pass.
    ASSERT_TRUE(waitFor(15000, [&] { return optionsTimes(trace).size() >= 4; })) << readWhole(trace);
    std::vector<double> times = optionsTimes(trace);
    for (size_t i = 1; i < times.size(); ++i)
        EXPECT_NEAR(times[i] - times[i - 1], 2.0, 0.4) << i;
    EXPECT_TRUE(waitFor(5000, [&] { return statusOf(gateway).find("<Availability>Up<") != std::string::npos; }));

    // A reload that removes the profile stops its pings.
    // Reloaded without it, another peer's pings time the window.
    fs::path steadyTrace = m_install.root() / "steady-messages.log";
    std::vector<int> steadyPorts(1);
    auto steady = startOnFreePorts(steadyPorts, m_install.root() / "steady.out",
                                   sippAnswering(steadyTrace, m_install.root() / "steady.out"));
    ASSERT_TRUE(steady) << readWhole(m_install.root() / "steady.out");
    // The file gets the port the gateway already uses, so that the reload changes the profile and
    // leaves the SIP port alone.
    m_install.writeSip(sipXml(m_port, fixedProfile("steady", steadyPorts[0]), "<pingTime>2</pingTime>"));
    gateway.command("reload");
    // The first ping of the reloaded configuration: a ping to the removed
    // peer already under way has gone out by then.
    ASSERT_TRUE(waitFor(15000, [&] { return !optionsTimes(steadyTrace).empty(); })) << readWhole(steadyTrace);
    // Taken only after the steady peer was pinged. Counted earlier, a last ping to the removed
    // peer could still arrive and break the equality below.
    size_t before = optionsTimes(trace).size();
    // Two more of its 2 s pings: two periods without one to the removed peer.
    const size_t steadyBefore = optionsTimes(steadyTrace).size();
    ASSERT_TRUE(waitFor(15000, [&] { return optionsTimes(steadyTrace).size() >= steadyBefore + 2; }));
    EXPECT_EQ(optionsTimes(trace).size(), before);
    EXPECT_EQ(statusOf(gateway).find("watched"), std::string::npos);

    // Back again: pinged again; with its peer gone it turns Down.
    m_install.writeSip(withPeer(m_port));
    gateway.command("reload");
    // The first peer has run all along and its trace only grows, so any count above "before" is a
    // new ping.
    ASSERT_TRUE(waitFor(6000, [&] { return optionsTimes(trace).size() > before; }));
    EXPECT_TRUE(waitFor(5000, [&] { return statusOf(gateway).find("<Availability>Up<") != std::string::npos; }));
    // Ending the peer leaves the pings unanswered. With SIP's default timers a request other than
    // INVITE can take 32 s to be given up, which is why the wait is so much longer than the 2 s
    // period.
    peer.reset();
    EXPECT_TRUE(waitFor(50000, [&] { return statusOf(gateway).find("<Availability>Down<") != std::string::npos; }))
        << statusOf(gateway);
    gateway.send("shutdown\n");
    int code = -1;
    EXPECT_TRUE(gateway.wait(60000, code));
}

TEST_F(SipGatewayTest, KamailioDispatcherFindsTheGatewayActive)
{
    // No profile is configured at all: the OPTIONS probes have to be answered without one.
    std::unique_ptr<Gateway> started = startGateway([](int port) { return sipXml(port, ""); });
    ASSERT_TRUE(started);
    Gateway& gateway = *started;

    fs::path dir = m_install.root() / "kamailio";
    fs::create_directory(dir);
    std::string ctl = "unix:" + (dir / "ctl.sock").string();
    writeWhole(dir / "dispatcher.list", "1 sip:127.0.0.1:" + std::to_string(m_port) + " 0\n");
    // kamailio binds its port itself; one taken before it does makes it
    // start again on another.
    std::vector<int> kamPorts(1);
    // The configuration is written inside the starter because the port appears in it twice, in the
    // listen line and in the probe's From address. A further try on another port thus gets a
    // matching file.
    auto kamailio = startOnFreePorts(kamPorts, dir / "kamailio.out", [&](const std::vector<int>& ports) {
        const int kamPort = ports[0];
        // Probing mode 1 probes the destination all the time, not only after a failure, so "AP"
        // shows that it is active and probed. The route merely answers 404, as no call is to pass
        // through this kamailio.
        writeWhole(dir / "kamailio.cfg",
                   "#!KAMAILIO\n"
                   "debug=2\nlog_stderror=yes\nchildren=1\nauto_aliases=no\n"
                   "listen=udp:127.0.0.1:" + std::to_string(kamPort) + "\n"
                   "mpath=\"/usr/lib/x86_64-linux-gnu/kamailio/modules/\"\n"
                   "loadmodule \"kex.so\"\nloadmodule \"tm.so\"\nloadmodule \"sl.so\"\nloadmodule \"pv.so\"\n"
                   "loadmodule \"ctl.so\"\nloadmodule \"dispatcher.so\"\n"
                   "modparam(\"ctl\", \"binrpc\", \"" + ctl + "\")\n"
                   "modparam(\"dispatcher\", \"list_file\", \"" + (dir / "dispatcher.list").string() + "\")\n"
                   "modparam(\"dispatcher\", \"ds_ping_interval\", 1)\n"
                   "modparam(\"dispatcher\", \"ds_probing_mode\", 1)\n"
                   "modparam(\"dispatcher\", \"ds_ping_from\", \"sip:dispatcher@127.0.0.1:" + std::to_string(kamPort) +
                       "\")\n"
                   "request_route {\n    sl_send_reply(\"404\", \"Not Here\");\n}\n");
        return std::make_unique<Process>(
            std::vector<std::string>{"kamailio", "-f", (dir / "kamailio.cfg").string(), "-DD", "-E", "-Y",
                                     dir.string(), "-P", (dir / "kamailio.pid").string()},
            dir / "kamailio.out", dir);
    });
    ASSERT_TRUE(kamailio) << readWhole(dir / "kamailio.out");
    std::string list;
    // Until kamailio serves its control socket kamcmd fails, which counts as not yet active. With
    // a single destination listed, any "FLAGS: AP" is the gateway's.
    bool active = waitFor(20000, [&] {
        if (run("kamcmd -s " + ctl + " dispatcher.list", &list) != 0)
            return false;
        return list.find("FLAGS: AP") != std::string::npos;
    });
    EXPECT_TRUE(active) << list << readWhole(dir / "kamailio.out");
    gateway.send("shutdown\n");
    int code = -1;
    EXPECT_TRUE(gateway.wait(60000, code));
}

namespace {

std::string registeringProfile(const std::string& id, int serverPort, const std::string& password)
{
    // The id doubles as the user name, so profile "reg" shows up at the registrar as sip:reg@.
    // doRegister makes the gateway the registering side here, in contrast to the dynamic profiles
    // further down.
    return "<Profile><profileID>" + id + "</profileID><userName>" + id + "</userName><password>" + password +
           "</password><doRegister>1</doRegister><sipDomain>127.0.0.1</sipDomain><remoteSipHost>127.0.0.1:" +
           std::to_string(serverPort) + "</remoteSipHost></Profile>";
}

// kamailio as a registrar. Started at once, it binds a port picked free
// for it (port()), again on another when the port is taken before it binds
// it; started later, on the port given (false when another process took
// it).
class Kamailio {
public:
    // Each port that is tried is written to the configuration before the process is spawned, so
    // port() ends up naming the one in use. A constructor can't report failure; check started()
    // afterwards.
    Kamailio(const fs::path& dir, const std::string& password, int nonceExpire)
        : m_dir(dir), m_password(password), m_nonceExpire(nonceExpire)
    {
        fs::create_directories(dir);
        std::vector<int> ports(1);
        m_process = startOnFreePorts(ports, m_dir / "kamailio.out", [&](const std::vector<int>& picked) {
            configure(picked[0]);
            return spawn();
        });
        waitControl();
    }
    // Only writes the configuration. port() is valid at once and can go into a gateway's profile,
    // while started() stays false until start() has succeeded.
    Kamailio(const fs::path& dir, int port, const std::string& password, int nonceExpire)
        : m_dir(dir), m_password(password), m_nonceExpire(nonceExpire)
    {
        fs::create_directories(dir);
        configure(port);
    }
    bool start()
    {
        // Uses exactly the port fixed by the constructor, since a gateway may already name it;
        // there is no move to another one.
        m_process = startOnPorts({m_port}, m_dir / "kamailio.out", [&](const std::vector<int>&) { return spawn(); });
        waitControl();
        return started();
    }
    int port() const { return m_port; }
    void stop() { m_process.reset(); }
    // False both before any start and after stop(), as there is no process then.
    bool started() const { return m_process && m_process->started(); }
    std::string ctl() const { return "unix:" + (m_dir / "ctl.sock").string(); }
    std::string dump() const
    {
        std::string out;
        run("kamcmd -s " + ctl() + " ul.dump", &out);
        return out;
    }
    std::string output() const { return readWhole(m_dir / "kamailio.out"); }
    // The registrar's count of accepted REGISTERs (-1 when not read).
    int acceptedRegisters() const
    {
        std::string out;
        run("kamcmd -s " + ctl() + " stats.get_statistics accepted_regs", &out);
        // The number follows the equals sign, and atoi skips the blank: "accepted_regs = 3" gives
        // 3. Returning -1 keeps an unread counter apart from a true 0.
        const size_t equals = out.find('=');
        return equals == std::string::npos ? -1 : std::atoi(out.c_str() + equals + 1);
    }

private:
    // The port is remembered together with the file it is written into, so the two can't drift
    // apart when several ports are tried.
    void configure(int port)
    {
        m_port = port;
        writeWhole(m_dir / "kamailio.cfg", kamailioRegistrar(m_dir, port, m_password, m_nonceExpire));
    }
    std::unique_ptr<Process> spawn() const
    {
        return std::make_unique<Process>(
            std::vector<std::string>{"kamailio", "-f", (m_dir / "kamailio.cfg").string(), "-DD", "-E", "-Y",
                                     m_dir.string(), "-P", (m_dir / "kamailio.pid").string()},
            m_dir / "kamailio.out", m_dir);
    }
    // Polls for up to 10 s until the control socket answers, so that dump() and the counters can
    // be used right after a start. Without a process it returns at once, and callers learn of that
    // from started().
    void waitControl() const
    {
        if (m_process)
            waitFor(10000, [&] { return run("kamcmd -s " + ctl() + " core.version >/dev/null") == 0; });
    }

    fs::path m_dir;
    std::string m_password;
    int m_nonceExpire;
    int m_port = -1;
    std::unique_ptr<Process> m_process;
};

} // namespace

TEST_F(SipGatewayTest, RegistersWithKamailioRefreshesAndUnregisters)
{
    // Nonces live 3 s, shorter than the gateway's refresh period, so every refresh comes with a
    // nonce that has run out.
    Kamailio kamailio(m_install.root() / "kamailio", kSentinel, 3);
    ASSERT_TRUE(kamailio.started()) << kamailio.output();
    std::unique_ptr<Gateway> started = startGateway([&](int port) {
        return sipXml(port, registeringProfile("reg", kamailio.port(), kSentinel),
                      "<registrationExpiration>4</registrationExpiration>");
    });
    ASSERT_TRUE(started);
    Gateway& gateway = *started;

    // Includes the gateway's own SIP port, so a binding that points anywhere else is not accepted.
    std::string contact = "sip:reg@127.0.0.1:" + std::to_string(m_port);
    EXPECT_TRUE(waitFor(20000, [&] { return kamailio.dump().find(contact) != std::string::npos; }))
        << kamailio.dump() << kamailio.output();
    // Polled as well: the registrar can hold the binding a moment before the gateway has handled
    // the answer.
    EXPECT_TRUE(waitFor(5000, [&] { return statusOf(gateway).find("<RegistrationStatus>Registered<") !=
                                           std::string::npos; }))
        << statusOf(gateway);
    // Refreshes every 3.6 s across nonces that expire after 3 s: two more
    // REGISTERs accepted by kamailio.
    const int accepted = kamailio.acceptedRegisters();
    EXPECT_TRUE(waitFor(20000, [&] { return kamailio.acceptedRegisters() >= accepted + 2; }))
        << accepted << " then " << kamailio.acceptedRegisters() << "\n" << kamailio.output();
    EXPECT_NE(kamailio.dump().find(contact), std::string::npos) << kamailio.dump();
    EXPECT_NE(statusOf(gateway).find("<RegistrationStatus>Registered<"), std::string::npos);
    std::string logs = m_install.logs();
    // A fresh challenge for an old nonce is part of normal refreshing and must not be logged as a
    // failed registration.
    EXPECT_EQ(logs.find("Too many errors Registering Profile"), std::string::npos);
    EXPECT_EQ(logs.find("Registration failed for profile"), std::string::npos) << logs;

    gateway.send("shutdown\n");
    int code = -1;
    ASSERT_TRUE(gateway.wait(60000, code)) << gateway.output();
    // kamailio is still running at this point, so its table can be asked after the gateway has
    // gone.
    EXPECT_EQ(kamailio.dump().find(contact), std::string::npos) << "un-registered at shut-down";
    EXPECT_EQ(m_install.logs().find(kSentinel), std::string::npos);
    EXPECT_EQ(gateway.output().find(kSentinel), std::string::npos);
}

namespace {

// INVITEs offering G.711 alone, which no plug-in in mod/ makes: each is
// answered 488 and ACKed.
std::string refusedInvites()
{
    // The provisional 100 is optional because it may or may not be seen before the 488. The ACK
    // repeats the last Via, and with it the branch: for an answer other than 2xx it belongs to the
    // INVITE's own transaction.
    return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"refused invites\">\n"
           "<send><![CDATA[\nINVITE sip:[service]@[remote_ip]:[remote_port] SIP/2.0\n"
           "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
           "From: <sip:caller@[local_ip]:[local_port]>;tag=[pid]T[call_number]\n"
           "To: <sip:[service]@[remote_ip]:[remote_port]>\nCall-ID: [call_id]\nCSeq: 1 INVITE\n"
           "Contact: <sip:caller@[local_ip]:[local_port]>\nMax-Forwards: 70\nContent-Type: application/sdp\n"
           "Content-Length: [len]\n\nv=0\no=user1 1 1 IN IP4 [local_ip]\ns=-\nc=IN IP4 [media_ip]\nt=0 0\n"
           "m=audio [media_port] RTP/AVP 0\na=rtpmap:0 PCMU/8000\n]]></send>\n"
           "<recv response=\"100\" optional=\"true\"/>\n<recv response=\"488\"/>\n"
           "<send><![CDATA[\nACK sip:[service]@[remote_ip]:[remote_port] SIP/2.0\n[last_Via:]\n[last_From:]\n"
           "[last_To:]\n[last_Call-ID:]\nCSeq: 1 ACK\nMax-Forwards: 70\nContent-Length: 0\n\n]]></send>\n"
           "</scenario>\n";
}

} // namespace

// The stack thread answers INVITEs while the plug-ins shut down: each asks
// the core for codecs, which must not wait for the shutdown that waits for
// this thread to send the un-registration. A plug-in unloaded before the SIP
// plug-in holds the shutdown until an INVITE has reached the stack thread,
// so that one is under way whenever the SIP plug-in's unload begins.
TEST_F(SipGatewayTest, UnregistersAtShutdownWhileInvitesArrive)
{
    const char* gate = std::getenv("KVR_TEST_UNLOAD_GATE");
    if (gate == nullptr)
        GTEST_SKIP() << "KVR_TEST_UNLOAD_GATE is not set";
    // Copied before the gateway is started, so that it is in mod/ along with the SIP plug-in.
    fs::copy_file(gate, m_install.root() / "mod" / "KVRAwaitsInvite.so");
    Kamailio kamailio(m_install.root() / "kamailio", kSentinel, 30);
    ASSERT_TRUE(kamailio.started()) << kamailio.output();
    std::unique_ptr<Gateway> started = startGateway([&](int port) {
        return sipXml(port,
                      registeringProfile("reg", kamailio.port(), kSentinel) +
                          "<Profile><profileID>default</profileID><userName>default</userName>"
                          "<remoteSipHost>127.0.0.1</remoteSipHost></Profile>",
                      "<pingTime>0</pingTime><registrationExpiration>600</registrationExpiration>");
    });
    ASSERT_TRUE(started);
    Gateway& gateway = *started;
    const std::string contact = "sip:reg@127.0.0.1:" + std::to_string(m_port);
    ASSERT_TRUE(waitFor(20000, [&] { return kamailio.dump().find(contact) != std::string::npos; }))
        << kamailio.dump() << kamailio.output();

    // 200 INVITEs a second until the test ends.
    const fs::path scenario = m_install.root() / "invites.xml";
    writeWhole(scenario, refusedInvites());
    // Two ports are wanted: the first for sipp's signalling, the second for its media.
    std::vector<int> ports(2);
    std::unique_ptr<Process> caller = startOnFreePorts(ports, m_install.root() / "invites.out",
        [&](const std::vector<int>& picked) {
            // A million calls at 200 a second would last 5000 s, so the caller can't run out of
            // calls before the gateway has shut down.
            return std::make_unique<Process>(
                std::vector<std::string>{"sipp", "-sf", scenario.string(), "-s", "echo", "-r", "200", "-m",
                                         "1000000", "-i", "127.0.0.1", "-p", std::to_string(picked[0]), "-mp",
                                         std::to_string(picked[1]), "-nostdin",
                                         "127.0.0.1:" + std::to_string(m_port)},
                m_install.root() / "invites.out");
        }, 10000, sippHeld);
    ASSERT_TRUE(caller);
    // The shut-down is sent only after one INVITE was demonstrably refused; before that, the
    // caller might not have got through yet.
    ASSERT_TRUE(waitFor(20000, [&] {
        return m_install.logs().find("with 488: no codec of the offer can be made now") != std::string::npos;
    })) << m_install.logs();

    gateway.send("shutdown\n");
    int code = -1;
    ASSERT_TRUE(gateway.wait(60000, code)) << gateway.output();
    EXPECT_EQ(kamailio.dump().find(contact), std::string::npos)
        << "no un-registration reached the registrar\n" << kamailio.dump();
}

TEST_F(SipGatewayTest, WrongPasswordEndsAfterTenChallengesAndFailuresAreRetried)
{
    // This registrar knows the right password; only the profile "wrong" is given another one.
    Kamailio kamailio(m_install.root() / "kamailio", kSentinel, 30);
    ASSERT_TRUE(kamailio.started()) << kamailio.output();
    // "later" registers with a server that is not there yet: it starts after
    // the gateway's first attempt has failed, on a port named before. When
    // another process takes that port first, the gateway, which names it,
    // starts again with a new one (three starts at most), its logs cleared.
    std::unique_ptr<Kamailio> later;
    std::unique_ptr<Gateway> started;
    // A round begins by ending the previous gateway, and only then are its logs removed. Otherwise
    // the wait below could find the retry message of the round before and start the late registrar
    // too soon.
    for (int attempt = 0; attempt < 3 && !(later && later->started()); ++attempt) {
        started.reset();
        std::error_code ec;
        fs::remove_all(m_install.root() / "logs", ec);
        const int laterPort = freePort();
        // Each round has its own directory, so files of a registrar that failed to start don't mix
        // with the next one's.
        later = std::make_unique<Kamailio>(m_install.root() / ("kamailio-later" + std::to_string(attempt)), laterPort,
                                           kSentinel, 30);
        started = startGateway([&](int port) {
            return sipXml(port, registeringProfile("wrong", kamailio.port(), "not-the-password") +
                                    registeringProfile("later", laterPort, kSentinel));
        });
        ASSERT_TRUE(started);
        // This message marks the moment at which the first attempt has failed and the 30 s pause
        // has begun; the late registrar is started within that pause.
        ASSERT_TRUE(waitFor(40000, [&] {
            return m_install.logs().find("Registration of profile later is tried again in 30 seconds") !=
                   std::string::npos;
        })) << m_install.logs();
        later->start();
    }
    ASSERT_TRUE(later->started()) << later->output();
    Gateway& gateway = *started;

    EXPECT_NE(m_install.logs().find("Too many errors Registering Profile wrong, not trying anymore"),
              std::string::npos)
        << m_install.logs();
    // 40 s cover the 30 s pause plus the registration itself.
    EXPECT_TRUE(waitFor(40000, [&] { return later->dump().find("sip:later@127.0.0.1") != std::string::npos; }))
        << later->dump() << m_install.logs();
    std::string status = statusOf(gateway);
    size_t wrong = status.find("<ProfileID>wrong</ProfileID>");
    ASSERT_NE(wrong, std::string::npos) << status;
    // Both searches start at the profile's id. Equal positions mean that the first status after it
    // is UnRegistered; had "wrong" been registered and a later profile not, the positions would
    // differ.
    EXPECT_EQ(status.find("<RegistrationStatus>UnRegistered<", wrong),
              status.find("<RegistrationStatus>", wrong));
    std::string logs = m_install.logs();
    EXPECT_EQ(logs.find("Registration of profile wrong is tried again"), std::string::npos) << "not retried";
    EXPECT_EQ(kamailio.dump().find("sip:wrong@"), std::string::npos);
    gateway.send("shutdown\n");
    int code = -1;
    EXPECT_TRUE(gateway.wait(60000, code));
    EXPECT_EQ(m_install.logs().find(kSentinel), std::string::npos);
}

namespace {

std::string dynamicProfile(const std::string& id, const std::string& password)
{
    // No host and no doRegister: the profile waits for a phone to register with the gateway. An
    // empty password is allowed here and makes the "open" case of the next test.
    return "<Profile><profileID>" + id + "</profileID><userName>" + id + "</userName><password>" + password +
           "</password></Profile>";
}

// "name: value" of a line the registering client printed.
std::string clientValue(const std::string& out, const std::string& name)
{
    // Takes the first line holding the name: from "expires: 60" it returns "60". An unknown name
    // gives an empty string, and a last line without a line break is read to its end.
    size_t at = out.find(name + ": ");
    if (at == std::string::npos)
        return std::string();
    at += name.size() + 2;
    return out.substr(at, out.find('\n', at) - at);
}

} // namespace

TEST_F(SipGatewayTest, RegistrarChallengesChecksAndExpiresBindings)
{
    std::unique_ptr<Gateway> started = startGateway([](int port) {
        // The ping period of 1 s is short, so that pings can show up within the client's short
        // binding and their end can be seen soon after it.
        return sipXml(port, dynamicProfile("phone", kSentinel) + dynamicProfile("open", ""), "<pingTime>1</pingTime>");
    });
    ASSERT_TRUE(started);
    Gateway& gateway = *started;

    // sipp as a client: the challenge and the REGISTER with credentials.
    fs::path users = m_install.root() / "users.csv";
    // The first line tells sipp to read the users in order. Fields are split at semicolons, the
    // second being sipp's own authentication keyword with the credentials filled in.
    writeWhole(users, std::string("SEQUENTIAL\nphone;[authentication username=phone password=") + kSentinel + "]\n");
    // Without the variable, the paths of the scenario and of the client are taken relative to the
    // working directory.
    fs::path source = std::getenv("KVR_SOURCE_DIR") != nullptr ? fs::path(std::getenv("KVR_SOURCE_DIR"))
                                                                : fs::path(".");
    std::string out;
    EXPECT_EQ(runSippOnFreePorts("timeout 60 sipp -sf " + (source / "bench" / "sip_register.xml").string() +
                                     " -inf " + users.string() +
                                     " -m 1 -l 1 -i 127.0.0.1 -timeout 20s -timeout_error -nostdin -trace_msg "
                                     "-message_file " + (m_install.root() / "sipp.msg").string() + " 127.0.0.1:" +
                                     std::to_string(m_port),
                                 &out),
              0)
        << out << readWhole(m_install.root() / "sipp.msg");
    EXPECT_TRUE(waitFor(3000, [&] {
        return statusOf(gateway).find("<RegistrationStatus>Registered<") != std::string::npos;
    })) << statusOf(gateway);

    // The checks one by one, and a short binding with its pings.
    EXPECT_EQ(run("timeout 60 python3 " + (source / "tests/protocols/sip/sip_register_client.py").string() + " " +
                      std::to_string(m_port) + " phone " + kSentinel + " open",
                  &out),
              0)
        << out;
    // The output has one "name: value" line for each check. Two pairs are easy to mix up:
    // "retransmission" must get 200 while "replay" must get 403, and "wrong" and "open" are both
    // refused with 403 although only the latter has no password set.
    EXPECT_EQ(clientValue(out, "challenge"), "401") << out;
    EXPECT_EQ(clientValue(out, "realm"), "KVR");
    EXPECT_EQ(clientValue(out, "qop"), "auth");
    EXPECT_EQ(clientValue(out, "register"), "200");
    EXPECT_EQ(clientValue(out, "expires"), "60");
    EXPECT_NE(clientValue(out, "contact").find(";expires=60"), std::string::npos) << out;
    EXPECT_EQ(clientValue(out, "retransmission"), "200");
    EXPECT_EQ(clientValue(out, "replay"), "403");
    EXPECT_EQ(clientValue(out, "wrong"), "403");
    EXPECT_EQ(clientValue(out, "open"), "403");
    EXPECT_EQ(clientValue(out, "short"), "200");
    EXPECT_NE(clientValue(out, "pings while bound"), "0") << out;
    EXPECT_EQ(clientValue(out, "pings after expiry"), "0") << out;
    std::string status = statusOf(gateway);
    size_t phone = status.find("<ProfileID>phone</ProfileID>");
    ASSERT_NE(phone, std::string::npos) << status;
    // As with the refused profile above, equal positions show that the status belonging to "phone"
    // itself reads UnRegistered, now that its short binding has run out.
    EXPECT_EQ(status.find("<RegistrationStatus>UnRegistered<", phone), status.find("<RegistrationStatus>", phone))
        << status;

    gateway.send("shutdown\n");
    int code = -1;
    EXPECT_TRUE(gateway.wait(60000, code));
    // Collected after the exit. The last check expects the reason for the refusal of "open" to be
    // logged, so that it can be told from a wrong password.
    std::string logs = m_install.logs();
    EXPECT_EQ(logs.find(kSentinel), std::string::npos);
    EXPECT_EQ(gateway.output().find(kSentinel), std::string::npos);
    EXPECT_NE(logs.find("Profile open accepts registrations but has no password"), std::string::npos) << logs;
}
