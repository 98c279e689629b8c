// Calls through the gateway beside calls straight between two sipp
// instances, in the same run: sipp's own caller (INVITE, ACK, BYE) at rising
// rates, either into the gateway, whose workflow bridges each call to a sipp
// answering side through a profile, or into that answering side directly.
// Prints, for each path, the highest rate (calls/s) held with no failed call
// and the ratio gateway / direct (goal: 500 calls/s through the gateway, a
// ratio of 0.67), and the stack loop's lag p99 at the gateway's rate (from
// the plug-in status).
//
// Then the overload row: sipp offers 1,000 calls/s for 20 s (calls of 1 s);
// every INVITE must get 200 or 503 within 2 s, no call may fail (the 503s
// are acknowledged and end the call), and right after the flood the gateway
// must hold 100 calls/s again.
//
// Needs KVR_MAIN_EXE, KVR_SIP_PLUGIN, KVR_TEST_CODEC and KVR_SOURCE_DIR
// (defaults: this build's) and sipp on the PATH; everything on 127.0.0.1.
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>

#include "protocols/sip/SipPeerTestSupport.h"
#include "bench/sip_bridge_bench.h"
#include "platform/zqEnvironment.h"
#include "protocols/sip/toolkit/LoadMeter.h"

using namespace sippeer;

namespace {

const int kRates[] = {25, 50, 100, 200, 300, 400, 500, 600, 750, 1000, 1250, 1500};
const int kSeconds = 3;

// sipp's caller at rate toward port: true when every call succeeded.
bool calls(const fs::path& dir, int port, int rate)
{
    int count = rate * kSeconds;
    std::string cmd = "timeout 90 sipp -sn uac -s echo -r " + std::to_string(rate) + " -m " + std::to_string(count) +
                      " -l " + std::to_string(rate * 4) + " -i 127.0.0.1 -p " + std::to_string(freePort()) +
                      " -mp " + std::to_string(freePort()) + " -timeout 60s -timeout_error -nostdin -trace_err "
                      "-error_file " + (dir / ("errors-" + std::to_string(port) + ".log")).string() +
                      " 127.0.0.1:" + std::to_string(port) + " >/dev/null";
    return run(cmd) == 0;
}

// The answering side for the whole run (answers every call, any number).
std::unique_ptr<Process> answerer(const fs::path& dir, int port)
{
    return std::make_unique<Process>(std::vector<std::string>{"sipp", "-sn", "uas", "-i", "127.0.0.1", "-p",
                                                              std::to_string(port), "-mp", std::to_string(freePort()),
                                                              "-aa", "-nostdin"},
                                     dir / ("uas-" + std::to_string(port) + ".out"));
}

// The value of <name>...</name> in text, or -1.
double element(const std::string& text, const std::string& name)
{
    size_t at = text.find("<" + name + ">");
    if (at == std::string::npos)
        return -1;
    return std::atof(text.c_str() + at + name.size() + 2);
}

// sipp's caller: INVITE, then either 503 (acknowledged, the call ends) or
// 200, ACK, 1 s, BYE. RTD 1 times the final answer, 200 or 503.
const char* kOverloadScenario = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="overload">
  <send retrans="500" start_rtd="1">
    <![CDATA[
      INVITE sip:[service]@[remote_ip]:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: sipp <sip:sipp@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]
      To: [service] <sip:[service]@[remote_ip]:[remote_port]>
      Call-ID: [call_id]
      CSeq: 1 INVITE
      Contact: sip:sipp@[local_ip]:[local_port]
      Max-Forwards: 70
      Content-Type: application/sdp
      Content-Length: [len]

      v=0
      o=user1 53655765 2353687637 IN IP[local_ip_type] [local_ip]
      s=-
      c=IN IP[media_ip_type] [media_ip]
      t=0 0
      m=audio [media_port] RTP/AVP 0
      a=rtpmap:0 PCMU/8000

    ]]>
  </send>
  <recv response="100" optional="true"/>
  <recv response="180" optional="true"/>
  <recv response="183" optional="true"/>
  <recv response="503" optional="true" rtd="1" next="refused"/>
  <recv response="200" rtd="1" rrs="true"/>
  <send>
    <![CDATA[
      ACK [next_url] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: sipp <sip:sipp@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]
      To: [service] <sip:[service]@[remote_ip]:[remote_port]>[peer_tag_param]
      Call-ID: [call_id]
      CSeq: 1 ACK
      Contact: sip:sipp@[local_ip]:[local_port]
      Max-Forwards: 70
      Content-Length: 0

    ]]>
  </send>
  <pause milliseconds="1000"/>
  <send retrans="500">
    <![CDATA[
      BYE [next_url] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: sipp <sip:sipp@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]
      To: [service] <sip:[service]@[remote_ip]:[remote_port]>[peer_tag_param]
      Call-ID: [call_id]
      CSeq: 2 BYE
      Contact: sip:sipp@[local_ip]:[local_port]
      Max-Forwards: 70
      Content-Length: 0

    ]]>
  </send>
  <recv response="200" crlf="true" next="done"/>
  <label id="refused"/>
  <send>
    <![CDATA[
      ACK sip:[service]@[remote_ip]:[remote_port] SIP/2.0
      [last_Via:]
      [last_From:]
      [last_To:]
      Call-ID: [call_id]
      CSeq: 1 ACK
      Max-Forwards: 70
      Content-Length: 0

    ]]>
  </send>
  <label id="done"/>
</scenario>
)";

struct Flood {
    long offered = 0, finalAnswers = 0, failed = -1;
    double slowestMs = 0; // the slowest final answer
};

// The last row of sipp's statistics file, by column name.
std::string statistic(const fs::path& file, const std::string& name)
{
    std::istringstream text(readWhole(file));
    std::string header, line, last;
    std::getline(text, header);
    while (std::getline(text, line))
        if (!line.empty())
            last = line;
    std::istringstream h(header), v(last);
    std::string n, value;
    while (std::getline(h, n, ';') && std::getline(v, value, ';')) {
        if (n == name)
            return value;
    }
    return std::string();
}

Flood flood(const fs::path& dir, int port, int rate, int seconds)
{
    Flood f;
    writeWhole(dir / "overload.xml", kOverloadScenario);
    fs::path stats = dir / "overload-stats.csv";
    std::string cmd = "cd " + dir.string() + " && timeout 120 sipp -sf overload.xml -s 1000 -r " +
                      std::to_string(rate) + " -m " + std::to_string(rate * seconds) + " -l " +
                      std::to_string(rate * 4) + " -i 127.0.0.1 -p " + std::to_string(freePort()) + " -mp " +
                      std::to_string(freePort()) + " -recv_timeout 10000 -nostdin -trace_stat -stf " +
                      stats.string() + " -fd 1 -trace_rtt -rtt_freq 1 -trace_err -error_file " +
                      (dir / "overload-errors.log").string() + " 127.0.0.1:" + std::to_string(port) + " >/dev/null";
    (void)run(cmd);
    f.offered = std::atol(statistic(stats, "TotalCallCreated").c_str());
    f.failed = std::atol(statistic(stats, "FailedCall(C)").c_str());
    for (const auto& entry : fs::directory_iterator(dir)) {
        std::string name = entry.path().filename().string();
        if (name.rfind("overload_", 0) != 0 || name.find("_rtt.csv") == std::string::npos)
            continue;
        std::istringstream rows(readWhole(entry.path()));
        std::string row;
        while (std::getline(rows, row)) {
            // Date_ms;response_time_ms;rtd_no
            std::vector<std::string> cells;
            std::istringstream r(row);
            std::string cell;
            while (std::getline(r, cell, ';'))
                cells.push_back(cell);
            if (cells.size() < 3 || cells[0].empty() || !std::isdigit(static_cast<unsigned char>(cells[0][0])))
                continue;
            f.slowestMs = std::max(f.slowestMs, std::atof(cells[1].c_str()));
            ++f.finalAnswers;
        }
    }
    return f;
}

int highestRate(const fs::path& dir, int port)
{
    int held = 0;
    for (int rate : kRates) {
        if (!calls(dir, port, rate))
            break;
        held = rate;
    }
    return held;
}

} // namespace

int main()
{
    sipbench::useThisBuild();
    Installation install;
    int gatewayPort = freePort();
    int uasPort = freePort();
    if (!sipbench::prepareBridgingGateway(install, "SipCalls_bench", gatewayPort, uasPort))
        return 1;
    std::unique_ptr<Process> uas = answerer(install.root(), uasPort);
    Gateway gateway(install);
    if (!gateway.started() || !gateway.waitOutput("KVR@", 30000) ||
        !waitFor(20000, [&] {
            return run("sipsak -H 127.0.0.1 -s sip:probe@127.0.0.1:" + std::to_string(gatewayPort) + " >/dev/null") == 0;
        })) {
        std::printf("SipCalls_bench: the gateway did not start\n%s\n", gateway.output().c_str());
        return 1;
    }
    int throughGateway = highestRate(install.root(), gatewayPort);
    // The lag at that rate: a fresh run once the window holds nothing else.
    std::this_thread::sleep_for(std::chrono::seconds(siptk::kLagWindowSeconds + 1));
    bool again = throughGateway > 0 && calls(install.root(), gatewayPort, throughGateway);
    std::string status = gateway.command("getPluginStatus_sip");
    double lagP99 = element(status, "StackLagP99Ms");
    double lagMax = element(status, "StackLagMaxMs");

    std::this_thread::sleep_for(std::chrono::seconds(siptk::kLagWindowSeconds + 1));
    Flood overload = flood(install.root(), gatewayPort, 1000, 20);
    double refusedByStatus = element(gateway.command("getPluginStatus_sip"), "RefusedInvites");
    bool recovered = calls(install.root(), gatewayPort, 100);
    gateway.send("shutdown\n");
    int code = -1;
    gateway.wait(60000, code);

    int directPort = freePort();
    std::unique_ptr<Process> direct = answerer(install.root(), directPort);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    int straight = highestRate(install.root(), directPort);

    std::printf("calls held with no failure: gateway (bridged to sipp) %d calls/s, sipp to sipp %d calls/s\n",
                throughGateway, straight);
    std::printf("ratio gateway / direct: %.2f (goal 500 calls/s through the gateway, ratio 0.67)\n",
                straight > 0 ? static_cast<double>(throughGateway) / straight : 0.0);
    std::printf("stack loop lag at %d calls/s%s: p99 %.1f ms, max %.1f ms\n", throughGateway,
                again ? "" : " (the repeat run failed)", lagP99, lagMax);
    std::printf("overload, 1000 calls/s offered for 20 s: %ld INVITEs, %ld final answers (%.0f of them 503), "
                "%ld failed calls, slowest final answer %.0f ms (goal: an answer to each, none failed, all "
                "within 2000 ms)\n",
                overload.offered, overload.finalAnswers, refusedByStatus, overload.failed, overload.slowestMs);
    std::printf("after the flood: 100 calls/s %s\n", recovered ? "held at once" : "FAILED");
    return 0;
}
