// Calls through the gateway beside calls straight between two sipp
// instances, in the same run: sipp's own caller (INVITE, ACK, 1 s, BYE) at
// rising rates, each step long enough (35 s) that the transactions a call
// leaves (kept 32 s) pile up as they do under sustained load. Three ladders,
// each to its own limit: the gateway with the benchmark's leg limit
// (kLegLimit: the rate is measured, not the limit), whose workflow bridges
// each call to a sipp answering side through a profile; the gateway with
// the shipped leg limit and media port range (conf/plqmg.xml's
// maxCallLegs, conf/sip.xml's ports); sipp calling sipp directly.
// Each step prints the offered and the sustained rate, the failed calls, the
// stack loop's lag p99 (the plug-in status's worst reading in the step) and the gateway's resident
// memory; the step that fails prints what failed: sipp's counters and the
// gateway's refusals (the status's Load and the log's leg-limit and
// allocation lines). At the end: the highest rate each path held with no
// failed call and the ratio gateway / sipp to sipp (goal: at least 500
// calls/s through the gateway and a ratio of at least 0.67).
// Each step also prints the CPU per call of the gateway, of its SIP stack
// loop (the status's StackBusyPercent, averaged) and of both sipp
// processes; the last line sets the stack loop's per call, which carries
// both sides of a bridged call on one thread, beside sipp's two processes.
//
// Then the overload row, on each gateway, once the ladder's transactions
// have ended: sipp offers 1,000 calls/s for
// 20 s; every INVITE must get a final answer (200 or 503) within 2 s, no
// call answered 200 may fail (the 503s are acknowledged and end the call),
// and right after the flood a probe of 100 calls/s for 5 s must pass.
//
// KVR_SIPCALLS_STEP_SECONDS sets another step length (a quick look; figures
// below 35 s are not the sustained ones); KVR_SIPCALLS_RATES ("600,700")
// runs only those steps on the raised gateway (with KVR_SIPCALLS_SHIPPED set,
// on the gateway as shipped), then its overload row. Needs KVR_MAIN_EXE,
// KVR_SIP_PLUGIN, KVR_TEST_CODEC and KVR_SOURCE_DIR (defaults: this build's)
// and sipp and sipsak on the PATH; everything on 127.0.0.1. Every gateway
// and sipp it starts ends with it, and its trees under /tmp are removed.
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "bench/RTMPLegMediaPacing.h"
#include "bench/sip_bridge_bench.h"
#include "protocols/sip/SipPeerTestSupport.h"

using sippeer::freePort;
using sippeer::readWhole;
using sippeer::waitFor;
using sippeer::writeWhole;
namespace fs = std::filesystem;

namespace {

const int kLegLimit = 50000;
const int kCallMs = 1000;
const int kDefaultStepSeconds = 35;
const std::vector<int> kGatewayRates = {100, 200, 300, 400, 500, 600, 700, 800, 1000, 1200, 1500, 2000, 2500, 3000};
const std::vector<int> kShippedRates = {10, 25, 50, 100, 200, 300, 400, 500, 600, 700, 800, 1000, 1200, 1500};
const std::vector<int> kDirectRates = {500, 1000, 2000, 3000, 4000, 5000, 6000, 8000, 10000, 12000, 15000};

// The rates of KVR_SIPCALLS_RATES, empty when it is not set.
std::vector<int> chosenRates()
{
    std::vector<int> rates;
    const char* text = std::getenv("KVR_SIPCALLS_RATES");
    std::istringstream list(text != nullptr ? text : "");
    std::string item;
    while (std::getline(list, item, ','))
        if (std::atoi(item.c_str()) > 0)
            rates.push_back(std::atoi(item.c_str()));
    return rates;
}

int stepSeconds()
{
    const char* text = std::getenv("KVR_SIPCALLS_STEP_SECONDS");
    int seconds = text != nullptr ? std::atoi(text) : kDefaultStepSeconds;
    return seconds > 0 ? seconds : kDefaultStepSeconds;
}

// The last row of a sipp CSV file (statistics or counts), by column name.
std::map<std::string, std::string> lastRow(const fs::path& file, std::vector<std::map<std::string, std::string>>* all)
{
    std::istringstream text(readWhole(file));
    std::string header, line;
    std::getline(text, header);
    std::vector<std::string> names;
    std::istringstream h(header);
    std::string name;
    while (std::getline(h, name, ';'))
        names.push_back(name);
    std::map<std::string, std::string> last;
    while (std::getline(text, line)) {
        if (line.empty())
            continue;
        std::map<std::string, std::string> row;
        std::istringstream v(line);
        std::string value;
        for (size_t i = 0; i < names.size() && std::getline(v, value, ';'); ++i)
            row[names[i]] = value;
        if (all != nullptr)
            all->push_back(row);
        last = row;
    }
    return last;
}

long number(const std::map<std::string, std::string>& row, const std::string& name)
{
    auto it = row.find(name);
    return it == row.end() ? 0 : std::atol(it->second.c_str());
}

// The one file in dir whose name ends with suffix (sipp names its trace
// files after the scenario and its pid).
fs::path traceFile(const fs::path& dir, const std::string& suffix)
{
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        std::string name = entry.path().filename().string();
        if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            return entry.path();
    }
    return fs::path();
}

// The resident memory of a process in kB (-1 unknown).
long residentKb(pid_t pid)
{
    std::string status = readWhole("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("VmRSS:");
    return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

// The CPU time of this process's children reaped so far, in seconds.
double reapedChildrenCpuSeconds()
{
    struct rusage use {};
    ::getrusage(RUSAGE_CHILDREN, &use);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(use.ru_utime) + seconds(use.ru_stime);
}

// The leaf elements of the status's Load element, "name=value" each, a
// nested one named with its parents ("RefusedBy.StackLag=3").
std::string loadFigures(const std::string& status)
{
    size_t at = status.find("<Load>");
    size_t end = status.find("</Load>", at == std::string::npos ? 0 : at);
    if (at == std::string::npos || end == std::string::npos)
        return "no Load in the status";
    std::string load = status.substr(at + 6, end - at - 6);
    static const std::regex tag("<(/?)([A-Za-z0-9_]+)>");
    std::vector<std::string> path;
    std::string out;
    size_t textFrom = 0;
    bool leafOpen = false;
    for (std::sregex_iterator it(load.begin(), load.end(), tag), done; it != done; ++it) {
        const std::smatch& m = *it;
        if (m[1].length() == 0) {
            path.push_back(m[2].str());
            leafOpen = true;
            textFrom = static_cast<size_t>(m.position(0) + m.length(0));
            continue;
        }
        if (leafOpen && !path.empty() && path.back() == m[2].str()) {
            std::string name;
            for (const std::string& part : path)
                name += (name.empty() ? "" : ".") + part;
            out += (out.empty() ? "" : " ") + name + "=" +
                   load.substr(textFrom, static_cast<size_t>(m.position(0)) - textFrom);
        }
        leafOpen = false;
        if (!path.empty())
            path.pop_back();
    }
    return out;
}

double loadValue(const std::string& status, const std::string& name)
{
    size_t at = status.find("<" + name + ">");
    return at == std::string::npos ? -1 : std::atof(status.c_str() + at + name.size() + 2);
}

// Counts lines of the gateway's log files (and its console output) that
// hold a text, reading only what each file gained since the last count.
// Lines the logger has not written out yet count at the next call.
class LogCounter {
public:
    explicit LogCounter(const fs::path& root) : m_root(root) {}
    // Occurrences of each needle since the last call.
    std::vector<long> count(const std::vector<std::string>& needles)
    {
        std::vector<long> found(needles.size(), 0);
        std::error_code ec;
        for (const auto& entry : fs::recursive_directory_iterator(m_root, ec)) {
            const fs::path& path = entry.path();
            if (!entry.is_regular_file(ec) || (path.extension() != ".log" && path.filename() != "gateway.out") ||
                path.string().find("/sipp/") != std::string::npos)
                continue;
            // By inode: the logger shifts the names of full files.
            struct stat info {};
            if (::stat(path.c_str(), &info) != 0)
                continue;
            size_t& from = m_read[info.st_ino];
            std::ifstream in(path, std::ios::binary);
            in.seekg(static_cast<std::streamoff>(from));
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            from += text.size();
            for (size_t i = 0; i < needles.size(); ++i) {
                for (size_t at = text.find(needles[i]); at != std::string::npos; at = text.find(needles[i], at + 1))
                    ++found[i];
            }
        }
        return found;
    }

private:
    fs::path m_root;
    std::map<ino_t, size_t> m_read;
};

const std::vector<std::string> kRefusalLines = {"Over CallLeg Limit!", "Couldn't allocate Call",
                                                "Could not allocate callLeg"};

// A gateway of the benchmark: its tree, the sipp answering side behind its
// "uas" profile, the gateway program.
struct BridgingGateway {
    sipbench::Tree tree;
    int port = freePort();
    int uasPort = freePort();
    int legs = 0, portLower = 0, portUpper = 0;
    std::unique_ptr<sipbench::Child> uas;
    std::unique_ptr<sipbench::Gateway> gateway;
    std::unique_ptr<LogCounter> logs;
    std::string error;

    // legLimit 0: the leg limit and the media port range as shipped; else
    // that limit with a range wide enough for its calls.
    explicit BridgingGateway(int legLimit)
    {
        bool shipped = legLimit == 0;
        legs = shipped ? sipbench::shippedSetting(tree.install(), "plqmg.xml", "maxCallLegs", 0) : legLimit;
        portLower = shipped ? sipbench::shippedSetting(tree.install(), "sip.xml", "portLowerLimit", 10000) : 20000;
        portUpper = shipped ? sipbench::shippedSetting(tree.install(), "sip.xml", "portUpperLimit", 11000) : 40000;
        if (!sipbench::prepareBridgingGateway(tree.install(), "SipCalls_bench", port, uasPort, portLower,
                                              portUpper))
            return;
        if (!shipped && !sipbench::setLegLimit(tree.install(), legLimit)) {
            error = "no maxCallLegs in conf/plqmg.xml";
            return;
        }
        fs::create_directory(tree.root() / "sipp");
        uas = std::make_unique<sipbench::Child>(
            std::vector<std::string>{"sipp", "-sn", "uas", "-i", "127.0.0.1", "-p", std::to_string(uasPort), "-mp",
                                     std::to_string(freePort()), "-aa", "-nostdin"},
            tree.root() / "sipp" / "uas.out", tree.root() / "sipp");
        gateway = std::make_unique<sipbench::Gateway>(tree.install());
        logs = std::make_unique<LogCounter>(tree.root());
        bool up = gateway->started() && gateway->waitOutput("KVR@", 60000) && waitFor(30000, [&] {
            return sipbench::stopping() ||
                   sipbench::runChild({"sipsak", "-H", "127.0.0.1", "-s",
                                       "sip:probe@127.0.0.1:" + std::to_string(port)},
                                      tree.root() / "sipsak.out", fs::path(), 10000) == 0;
        });
        if (!up || sipbench::stopping())
            error = "the gateway did not start\n" + gateway->output();
    }
    bool ready() const { return gateway && error.empty(); }
};

struct Step {
    int offered = 0;
    double sustained = 0; // calls created per second while sipp created them
    long calls = 0, created = 0, successful = 0, failed = 0, retransmissions = 0, unexpected = 0;
    long outOfCall = 0, deadCall = 0;
    int exitCode = -1;
    std::string failures; // sipp's nonzero failure counters
    double lagP99 = -1;
    long peakRssKb = -1;
    std::string load;  // the gateway's Load figures at the step's end
    std::map<std::string, double> worst; // each Load figure's largest reading during the step
    std::vector<long> refusalLines;
    // CPU per call in ms (-1 unknown): the gateway process, its SIP stack
    // loop (its busy share averaged over the step's readings), sipp's caller
    // and answerer.
    double gatewayCpuMs = -1, stackLoopMs = -1, callerCpuMs = -1, answererCpuMs = -1;
    double stackBusySum = 0;
    int stackBusyReadings = 0;
    bool held = false;
};

// Reads the gateway's Load figures once and keeps each one's largest
// reading in worst; the stack loop's lag p99 of this reading. With
// KVR_SIPCALLS_TRACE set, each reading is printed as it comes.
double watchLoad(BridgingGateway& gateway, std::map<std::string, double>& worst, Step* into = nullptr)
{
    std::string status = gateway.gateway->command("getPluginStatus_sip");
    double busy = loadValue(status, "StackBusyPercent");
    if (into != nullptr && busy >= 0) {
        into->stackBusySum += busy;
        ++into->stackBusyReadings;
    }
    std::string load = loadFigures(status);
    if (std::getenv("KVR_SIPCALLS_TRACE") != nullptr)
        std::printf("    Load: %s\n", load.c_str());
    std::istringstream figures(load);
    std::string item;
    while (figures >> item) {
        size_t eq = item.find('=');
        if (eq == std::string::npos)
            continue;
        double value = std::atof(item.c_str() + eq + 1);
        auto [it, fresh] = worst.emplace(item.substr(0, eq), value);
        if (!fresh)
            it->second = std::max(it->second, value);
    }
    return loadValue(status, "StackLagP99Ms");
}

// The largest readings as "name=value ...".
std::string largest(const std::map<std::string, double>& worst)
{
    std::string text;
    for (const auto& [name, value] : worst) {
        char figure[96];
        std::snprintf(figure, sizeof figure, "%s%s=%g", text.empty() ? "" : " ", name.c_str(), value);
        text += figure;
    }
    return text;
}

// One step: sipp's caller at rate toward port for seconds, calls of kCallMs,
// with gateway (may be null) watched meanwhile; answerer is the sipp that
// answers the calls.
Step step(const fs::path& root, const std::string& name, int port, int rate, int seconds, BridgingGateway* gateway,
          pid_t answerer)
{
    Step s;
    s.offered = rate;
    s.calls = static_cast<long>(rate) * seconds;
    fs::path dir = root / "sipp" / (name + "-" + std::to_string(rate));
    fs::create_directories(dir);
    if (gateway != nullptr)
        gateway->logs->count(kRefusalLines);
    // The caller is the only child reaped while the step runs.
    const double reapedBefore = reapedChildrenCpuSeconds();
    const double answererBefore = rtmpbench::processCpuSeconds(answerer);
    const double gatewayBefore = gateway != nullptr ? rtmpbench::processCpuSeconds(gateway->gateway->pid()) : -1;
    auto start = sippeer::Clock::now();
    sipbench::Child caller(
        {"sipp", "-sn", "uac", "-s", "1000", "-d", std::to_string(kCallMs), "-r", std::to_string(rate), "-m",
         std::to_string(s.calls), "-l", std::to_string(rate * 10), "-i", "127.0.0.1", "-p", std::to_string(freePort()),
         "-mp", std::to_string(freePort()), "-recv_timeout", "10000", "-timeout", std::to_string(seconds + 90) + "s",
         "-timeout_error", "-nostdin", "-trace_stat", "-stf", (dir / "stats.csv").string(), "-fd", "1",
         "-trace_counts", "-trace_err", "-error_file", (dir / "errors.log").string(),
         "127.0.0.1:" + std::to_string(port)},
        dir / "uac.out", dir);
    // Watch the gateway while sipp creates calls: its memory every second,
    // its Load figures every other second (the largest of each kept; the
    // stack loop's lag p99 is the worst window's), so that a step that
    // fails shows what was short while it ran.
    int polls = 0;
    while (caller.started() && !sipbench::stopping() && !caller.wait(1000, s.exitCode)) {
        if (gateway == nullptr)
            continue;
        s.peakRssKb = std::max(s.peakRssKb, residentKb(gateway->gateway->pid()));
        double elapsed = std::chrono::duration<double>(sippeer::Clock::now() - start).count();
        if (++polls % 2 != 0 || elapsed > seconds + 1)
            continue;
        s.lagP99 = std::max(s.lagP99, watchLoad(*gateway, s.worst, &s));
    }
    if (s.exitCode >= 0) {
        const double made = static_cast<double>(std::max(1L, std::min(s.calls, s.created > 0 ? s.created : s.calls)));
        auto perCall = [made](double before, double after) {
            return before >= 0 && after >= before ? (after - before) * 1000.0 / made : -1.0;
        };
        s.callerCpuMs = perCall(reapedBefore, reapedChildrenCpuSeconds());
        s.answererCpuMs = perCall(answererBefore, rtmpbench::processCpuSeconds(answerer));
        if (gateway != nullptr)
            s.gatewayCpuMs = perCall(gatewayBefore, rtmpbench::processCpuSeconds(gateway->gateway->pid()));
        if (s.stackBusyReadings > 0 && rate > 0)
            s.stackLoopMs = s.stackBusySum / s.stackBusyReadings / 100.0 * 1000.0 / rate;
    }
    std::vector<std::map<std::string, std::string>> rows;
    std::map<std::string, std::string> stats = lastRow(dir / "stats.csv", &rows);
    s.created = number(stats, "TotalCallCreated");
    s.successful = number(stats, "SuccessfulCall(C)");
    s.failed = number(stats, "FailedCall(C)");
    s.retransmissions = number(stats, "Retransmissions(C)");
    s.outOfCall = number(stats, "OutOfCallMsgs(C)");
    s.deadCall = number(stats, "DeadCallMsgs(C)");
    for (const auto& [column, value] : stats) {
        if (column.rfind("Failed", 0) == 0 && column != "FailedCall(C)" && column.size() > 3 &&
            column.compare(column.size() - 3, 3, "(C)") == 0 && std::atol(value.c_str()) > 0)
            s.failures += (s.failures.empty() ? "" : ", ") + column.substr(6, column.size() - 9) + " " + value;
    }
    // The creation rate: from the last row written while calls were still
    // being created (sipp's cumulative rate), else the first after.
    for (const auto& row : rows) {
        double rate = std::atof(row.count("CallRate(C)") ? row.at("CallRate(C)").c_str() : "0");
        if (number(row, "TotalCallCreated") < s.calls) {
            if (rate > 0)
                s.sustained = rate;
        } else {
            if (s.sustained == 0)
                s.sustained = rate;
            break;
        }
    }
    std::map<std::string, std::string> counts = lastRow(traceFile(dir, "_counts.csv"), nullptr);
    for (const auto& [column, value] : counts) {
        if (column.size() > 5 && column.compare(column.size() - 5, 5, "_Unexp") == 0)
            s.unexpected += std::atol(value.c_str());
    }
    // A final answer the scenario has no place for ends its call without
    // showing in the per-message counts.
    s.unexpected = std::max(s.unexpected, number(stats, "FailedUnexpectedMessage(C)"));
    if (gateway != nullptr) {
        s.load = loadFigures(gateway->gateway->command("getPluginStatus_sip"));
        s.refusalLines = gateway->logs->count(kRefusalLines);
    }
    s.held = s.exitCode == 0 && s.failed == 0 && s.created == s.calls && s.successful == s.calls &&
             s.sustained >= 0.95 * rate;
    return s;
}

void printStep(const Step& s, bool gateway)
{
    std::printf("  %d calls/s offered: %ld calls, sustained %.1f calls/s, %ld failed, %ld retransmissions", s.offered,
                s.calls, s.sustained, s.failed, s.retransmissions);
    if (gateway)
        std::printf(", stack lag p99 %.1f ms, gateway RSS %.1f MB", s.lagP99, s.peakRssKb / 1024.0);
    std::printf(", %s\n", s.held ? "held" : "FAILED");
    if (gateway)
        std::printf("    CPU per call: gateway %.3f ms (its SIP stack loop %.3f ms, busy %.0f %% on average), sipp "
                    "caller %.3f ms, sipp answerer %.3f ms\n",
                    s.gatewayCpuMs, s.stackLoopMs, s.stackBusyReadings > 0 ? s.stackBusySum / s.stackBusyReadings : -1.0,
                    s.callerCpuMs, s.answererCpuMs);
    else
        std::printf("    CPU per call: sipp caller %.3f ms, sipp answerer %.3f ms\n", s.callerCpuMs, s.answererCpuMs);
    if (s.held)
        return;
    std::printf("    sipp: %ld of %ld calls created, %ld successful, %ld failed (%s), %ld retransmissions, "
                "%ld unexpected messages, %ld out-of-call and %ld dead-call messages, exit code %d\n",
                s.created, s.calls, s.successful, s.failed, s.failures.empty() ? "no cause counted" : s.failures.c_str(),
                s.retransmissions, s.unexpected, s.outOfCall, s.deadCall, s.exitCode);
    if (gateway && s.refusalLines.size() == kRefusalLines.size()) {
        std::printf("    gateway status Load: %s\n", s.load.c_str());
        std::printf("    gateway status Load, largest reading while the step ran: %s\n", largest(s.worst).c_str());
        std::printf("    gateway log this step: \"%s\" %ld times, \"%s\" %ld times, \"%s\" %ld times\n",
                    kRefusalLines[0].c_str(), s.refusalLines[0], kRefusalLines[1].c_str(), s.refusalLines[1],
                    kRefusalLines[2].c_str(), s.refusalLines[2]);
    }
}

// Climbs rates until a step fails, then tries once between the last rate
// held and the one that failed. The best step held (offered 0: none).
Step ladder(const fs::path& root, const std::string& name, int port, const std::vector<int>& rates, int seconds,
            BridgingGateway* gateway, pid_t answerer)
{
    Step best;
    int failedAt = 0;
    for (int rate : rates) {
        if (sipbench::stopping())
            return best;
        Step s = step(root, name, port, rate, seconds, gateway, answerer);
        printStep(s, gateway != nullptr);
        std::fflush(stdout);
        if (!s.held) {
            failedAt = rate;
            break;
        }
        best = s;
        // The calls of the step end before the next one starts.
        std::this_thread::sleep_for(std::chrono::seconds(2));
    }
    int between = (best.offered + failedAt) / 2;
    if (failedAt > 0 && between > best.offered && between < failedAt && !sipbench::stopping()) {
        // What the failed step left (its transactions) ends first.
        std::this_thread::sleep_for(std::chrono::seconds(gateway != nullptr ? seconds : 5));
        Step s = step(root, name, port, between, seconds, gateway, answerer);
        printStep(s, gateway != nullptr);
        if (s.held)
            best = s;
    }
    return best;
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
    long offered = 0, answered200 = 0, answered503 = 0, finalAnswers = 0, failed = 0, failedAfter200 = 0;
    long unexpected = 0, lateAnswers = 0, retransmissions = 0;
    double slowestMs = 0; // the slowest final answer
    std::string failures;
    std::map<std::string, double> worst; // each Load figure's largest reading during the flood
};

// The count of the counts file's column "<index>_<message>_<what>".
long messageCount(const std::map<std::string, std::string>& counts, const std::string& message, int nth,
                  const std::string& what)
{
    int seen = 0;
    // Columns are numbered by the scenario's position: find the nth whose
    // message and kind match, in position order.
    std::vector<std::pair<int, long>> matches;
    for (const auto& [column, value] : counts) {
        size_t first = column.find('_');
        size_t last = column.rfind('_');
        if (first == std::string::npos || last <= first || !std::isdigit(static_cast<unsigned char>(column[0])))
            continue;
        if (column.substr(first + 1, last - first - 1) == message && column.substr(last + 1) == what)
            matches.emplace_back(std::atoi(column.c_str()), std::atol(value.c_str()));
    }
    std::sort(matches.begin(), matches.end());
    for (const auto& [position, count] : matches) {
        (void)position;
        if (seen++ == nth)
            return count;
    }
    return 0;
}

Flood flood(BridgingGateway& g, const std::string& name, int rate, int seconds)
{
    const fs::path root = g.tree.root();
    const int port = g.port;
    Flood f;
    fs::path dir = root / "sipp" / name;
    fs::create_directories(dir);
    writeWhole(dir / "overload.xml", kOverloadScenario);
    int code = -1;
    sipbench::Child caller({"sipp", "-sf", "overload.xml", "-s", "1000", "-r", std::to_string(rate), "-m",
                            std::to_string(rate * seconds), "-l", std::to_string(rate * 15), "-i", "127.0.0.1", "-p",
                            std::to_string(freePort()), "-mp", std::to_string(freePort()), "-recv_timeout", "10000",
                            "-timeout", std::to_string(seconds + 120) + "s", "-nostdin", "-trace_stat", "-stf",
                            (dir / "stats.csv").string(), "-fd", "1", "-trace_counts", "-trace_rtt", "-rtt_freq", "1",
                            "-trace_err", "-error_file", (dir / "errors.log").string(),
                            "127.0.0.1:" + std::to_string(port)},
                           dir / "uac.out", dir);
    // The gateway's Load every second while the flood and its answers last.
    auto start = sippeer::Clock::now();
    while (caller.started() && !sipbench::stopping() && !caller.wait(1000, code)) {
        double elapsed = std::chrono::duration<double>(sippeer::Clock::now() - start).count();
        if (elapsed < seconds + 12)
            watchLoad(g, f.worst);
        if (elapsed > seconds + 150)
            break;
    }
    std::map<std::string, std::string> stats = lastRow(dir / "stats.csv", nullptr);
    f.offered = number(stats, "TotalCallCreated");
    f.failed = number(stats, "FailedCall(C)");
    f.retransmissions = number(stats, "Retransmissions(C)");
    for (const auto& [column, value] : stats) {
        if (column.rfind("Failed", 0) == 0 && column != "FailedCall(C)" && column.size() > 3 &&
            column.compare(column.size() - 3, 3, "(C)") == 0 && std::atol(value.c_str()) > 0)
            f.failures += (f.failures.empty() ? "" : ", ") + column.substr(6, column.size() - 9) + " " + value;
    }
    std::map<std::string, std::string> counts = lastRow(traceFile(dir, "_counts.csv"), nullptr);
    f.answered503 = messageCount(counts, "503", 0, "Recv");
    f.answered200 = messageCount(counts, "200", 0, "Recv");
    long byeAnswered = messageCount(counts, "200", 1, "Recv");
    f.failedAfter200 = std::max(0L, f.answered200 - byeAnswered);
    for (const auto& [column, value] : counts) {
        if (column.size() > 5 && column.compare(column.size() - 5, 5, "_Unexp") == 0)
            f.unexpected += std::atol(value.c_str());
    }
    f.unexpected = std::max(f.unexpected, number(stats, "FailedUnexpectedMessage(C)"));
    std::istringstream rows(readWhole(traceFile(dir, "_rtt.csv")));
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
        double ms = std::atof(cells[1].c_str());
        f.slowestMs = std::max(f.slowestMs, ms);
        if (ms > 2000)
            ++f.lateAnswers;
        ++f.finalAnswers;
    }
    return f;
}

// The overload row on one gateway: the flood, then the probe right after.
void overload(BridgingGateway& g, const std::string& name)
{
    std::string before = g.gateway->command("getPluginStatus_sip");
    g.logs->count(kRefusalLines);
    Flood f = flood(g, name, 1000, 20);
    std::string after = g.gateway->command("getPluginStatus_sip");
    std::vector<long> lines = g.logs->count(kRefusalLines);
    Step probe = step(g.tree.root(), name + "-probe", g.port, 100, 5, &g, g.uas->pid());
    bool pass = f.offered == 20000 && f.finalAnswers == f.offered && f.lateAnswers == 0 && f.failedAfter200 == 0 &&
                probe.held;
    std::printf("  1000 calls/s offered for 20 s: %ld INVITEs, %ld final answers (%ld 200, %ld 503), "
                "%ld with no final answer, slowest final answer %.0f ms, %ld after more than 2000 ms, "
                "%ld failed calls among those answered 200, %ld failed calls in all%s%s%s, "
                "%ld retransmissions, %ld unexpected messages\n",
                f.offered, f.finalAnswers, f.answered200, f.answered503, std::max(0L, f.offered - f.finalAnswers),
                f.slowestMs, f.lateAnswers, f.failedAfter200, f.failed, f.failures.empty() ? "" : " (",
                f.failures.c_str(), f.failures.empty() ? "" : ")", f.retransmissions, f.unexpected);
    std::printf("    gateway status Load before: %s\n", loadFigures(before).c_str());
    std::printf("    gateway status Load after: %s\n", loadFigures(after).c_str());
    std::printf("    gateway status Load, largest reading during the flood: %s\n", largest(f.worst).c_str());
    std::printf("    gateway log during the flood: \"%s\" %ld times, \"%s\" %ld times, \"%s\" %ld times\n",
                kRefusalLines[0].c_str(), lines[0], kRefusalLines[1].c_str(), lines[1], kRefusalLines[2].c_str(),
                lines[2]);
    std::printf("  right after the flood, 100 calls/s for 5 s: %ld of %ld calls successful, %ld failed, %s\n",
                probe.successful, probe.calls, probe.failed, probe.held ? "held at once" : "FAILED");
    if (!probe.held)
        printStep(probe, true);
    std::printf("  overload row (goal: an answer to every INVITE within 2000 ms, none of those answered 200 "
                "failed, calls taken at once after it) %s\n",
                pass ? "met" : "NOT MET");
}

// One gateway's ladder and overload row; the best step held, and the
// gateway's leg limit in legs.
Step gatewayRun(int legLimit, const char* title, const std::vector<int>& rates, int seconds, int& legs)
{
    BridgingGateway g(legLimit);
    legs = g.legs;
    std::printf("%s, maxCallLegs %d, media ports %d to %d (calls of %d ms, steps of %d s)\n", title, g.legs,
                g.portLower, g.portUpper, kCallMs, seconds);
    if (!g.ready()) {
        std::printf("  %s\n", g.error.empty() ? "no gateway tree" : g.error.c_str());
        return Step();
    }
    std::string name = "gateway-" + std::to_string(g.legs);
    Step best = ladder(g.tree.root(), name, g.port, rates, seconds, &g, g.uas->pid());
    if (sipbench::stopping())
        return best;
    // The flood starts once the ladder's calls and their transactions are
    // gone.
    std::this_thread::sleep_for(std::chrono::seconds(35));
    std::printf("overload row, maxCallLegs %d\n", g.legs);
    overload(g, name + "-overload");
    std::fflush(stdout);
    return best;
}

} // namespace

int realMain()
{
    sipbench::useThisBuild();
    int seconds = stepSeconds();
    int legs = 0, shippedLegs = 0;
    std::vector<int> chosen = chosenRates();
    const bool shippedOnly = !chosen.empty() && std::getenv("KVR_SIPCALLS_SHIPPED") != nullptr;
    Step gateway = gatewayRun(shippedOnly ? 0 : kLegLimit,
                              shippedOnly ? "bridged calls through the gateway as shipped"
                                          : "bridged calls through the gateway",
                              chosen.empty() ? kGatewayRates : chosen, seconds, legs);
    if (sipbench::stopping() || !chosen.empty())
        return sipbench::stopping() ? 1 : 0;
    Step shipped =
        gatewayRun(0, "bridged calls through the gateway as shipped", kShippedRates, seconds, shippedLegs);
    if (sipbench::stopping())
        return 1;

    std::printf("sipp to sipp (calls of %d ms, steps of %d s)\n", kCallMs, seconds);
    std::fflush(stdout);
    Step direct;
    {
        sipbench::Tree scratch;
        if (!scratch.install().ready()) {
            std::printf("  no scratch tree\n");
            return 1;
        }
        fs::create_directory(scratch.root() / "sipp");
        int port = freePort();
        sipbench::Child uas({"sipp", "-sn", "uas", "-i", "127.0.0.1", "-p", std::to_string(port), "-mp",
                             std::to_string(freePort()), "-aa", "-nostdin"},
                            scratch.root() / "sipp" / "uas.out", scratch.root() / "sipp");
        if (!waitFor(10000, [&] { return sippeer::udpPortTaken(port); })) {
            std::printf("  the sipp answering side did not start\n");
            return 1;
        }
        direct = ladder(scratch.root(), "direct", port, kDirectRates, seconds, nullptr, uas.pid());
    }
    if (sipbench::stopping())
        return 1;

    auto atRate = [](const Step& s) {
        char text[96];
        if (s.offered == 0)
            return std::string("no step held");
        std::snprintf(text, sizeof text, "stack lag p99 %.1f ms and gateway RSS %.1f MB at that rate", s.lagP99,
                      s.peakRssKb / 1024.0);
        return std::string(text);
    };
    std::printf("calls held with no failure (steps of %d s, calls of %d ms): gateway bridged to sipp %d calls/s "
                "(maxCallLegs %d), %s; gateway as shipped %d calls/s (maxCallLegs %d), %s; sipp to sipp %d "
                "calls/s\n",
                seconds, kCallMs, gateway.offered, legs, atRate(gateway).c_str(), shipped.offered, shippedLegs,
                atRate(shipped).c_str(), direct.offered);
    std::printf("ratio gateway / sipp to sipp: %.2f (goal: at least 500 calls/s through the gateway and a ratio "
                "of at least 0.67)\n",
                direct.offered > 0 ? static_cast<double>(gateway.offered) / direct.offered : 0.0);
    // All SIP work of a bridged call, its incoming and its outgoing side,
    // runs on the one stack thread; sipp to sipp spreads the two sides over
    // two processes.
    std::printf("SIP work per call at the rates held: the gateway's stack loop %.3f ms (both sides of the call, one "
                "thread) at %d calls/s; sipp to sipp's caller %.3f ms and answerer %.3f ms (one side each, one "
                "process each) at %d calls/s\n",
                gateway.stackLoopMs, gateway.offered, direct.callerCpuMs, direct.answererCpuMs, direct.offered);
    return 0;
}

int main()
{
    sipbench::guardChildren();
    // Each line as it comes: the run is long and its log is read meanwhile.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    try {
        return realMain();
    } catch (const std::exception& e) {
        std::printf("SipCalls_bench: %s\n", e.what());
    }
    return 1;
}
