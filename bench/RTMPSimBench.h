// The media-server simulators of the RTMP call benchmarks: several
// simulator processes sharing one port, the leg service's own session
// among them, calls asked for on it and each simulator's pace. Set-up and
// measuring code of one benchmark thread.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "tests/protocols/plqmg_proto_rtmp/plugin/RtmpLegTestSupport.h"

namespace rtmpbench {

using Simulators = std::vector<std::unique_ptr<rtmpsim::Simulator>>;

// Simulator processes sharing the port (KVR_BENCH_SIM_PROCESSES, 4 unless set).
inline size_t simulatorProcesses()
{
    const char* text = std::getenv("KVR_BENCH_SIM_PROCESSES");
    const int n = text != nullptr ? std::atoi(text) : 4;
    return static_cast<size_t>(std::clamp(n, 1, 16));
}

// Starts the simulator processes on the scenario, each with the options
// optionsOf(i) gives and the first one's port. False, with the reason in
// error, when one does not start.
inline bool startSimulators(Simulators& sims, const char* scenario,
                            const std::function<std::vector<std::string>(size_t)>& optionsOf, std::string& error)
{
    for (size_t i = 0; i < simulatorProcesses(); ++i) {
        auto sim = std::make_unique<rtmpsim::Simulator>();
        std::vector<std::string> options = optionsOf(i);
        if (i > 0) {
            options.push_back("--port");
            options.push_back(std::to_string(sims[0]->port));
        }
        if (!sim->start(scenario, options)) {
            error = "the simulator did not start";
            return false;
        }
        sims.push_back(std::move(sim));
    }
    return true;
}

// rtmp.xml of the benchmarks: the leg service's registry on host, profile B
// (legs/b, context "bench") and the auxiliary pool with loadPerConnection.
inline std::string benchRtmpXml(const std::string& host, int loadPerConnection)
{
    return R"(<rtmp>
  <Registrations><LegService><Server host=")" + host + R"(">LegReg</Server></LegService></Registrations>
  <Profiles><Profile><ProfileID>B</ProfileID><Server>)" + host + R"(</Server><Application>legs</Application>
    <Instance>b</Instance><Context>bench</Context></Profile></Profiles>
  <AuxConnectionPool enabled="true"><LoadPerConnection>)" + std::to_string(loadPerConnection) +
           R"(</LoadPerConnection><MinFreeSlots>40</MinFreeSlots>
    <MaxFreeSlots>100</MaxFreeSlots></AuxConnectionPool>
  <CallLegs><Audio><SilenceLevel>0</SilenceLevel></Audio></CallLegs>
</rtmp>)";
}

// The leg service's own session: the first connect to legs/b in all the
// simulators' logs (the pool's connections come after it). False when none.
inline bool findLegServiceSession(const Simulators& sims, size_t& mainSim, int& mainSession)
{
    double first = 0;
    mainSession = 0;
    for (size_t i = 0; i < sims.size(); ++i) {
        for (const std::string& line : sims[i]->find({"\"event\": \"connect\"", "\"app\": \"legs/b\""})) {
            const double at = rtmpsim::jsonNumber(line, "time");
            if (mainSession == 0 || at < first) {
                first = at;
                mainSim = i;
                mainSession = static_cast<int>(rtmpsim::jsonNumber(line, "session"));
            }
            break;
        }
    }
    return mainSession != 0;
}

// Asks for call number on the leg service's session of app.
inline void askForCall(rtmpsim::Simulator& sim, const char* app, int session, int number)
{
    const std::string reference = "ref-" + std::to_string(number);
    std::fprintf(sim.control, "{\"app\": \"%s\", \"session\": %d, \"actions\": [{\"send_array\": %s}]}\n", app,
                 session,
                 rtmplegs::serverArray(2, "S", {"CreateOutGoingCall", "bob", "1000", reference, "Bob", "42"}).c_str());
    std::fflush(sim.control);
}

// Media messages a simulator sent so far and how many of them late, from
// its last "pace" event.
inline std::pair<double, double> simulatorPace(rtmpsim::Simulator& sim)
{
    const std::vector<std::string> lines = sim.find({"\"event\": \"pace\""});
    if (lines.empty())
        return {0, 0};
    return {rtmpsim::jsonNumber(lines.back(), "sent"), rtmpsim::jsonNumber(lines.back(), "late")};
}

// The audio messages the simulators noted in their arrival files (their
// --arrivals) that arrived in [from, to) ms of the steady clock, by
// (file, session, stream), each as (arrival ms, payload bytes), in order.
using Arrivals = std::map<std::tuple<size_t, int, int>, std::vector<std::pair<double, long>>>;
inline Arrivals readArrivals(const std::vector<std::string>& files, double from, double to)
{
    Arrivals out;
    for (size_t i = 0; i < files.size(); ++i) {
        std::ifstream in(files[i]);
        int session, stream;
        double at;
        long ts, bytes;
        while (in >> session >> stream >> at >> ts >> bytes) {
            at *= 1000.0;
            if (at >= from && at < to)
                out[std::make_tuple(i, session, stream)].emplace_back(at, bytes);
        }
    }
    return out;
}

} // namespace rtmpbench
