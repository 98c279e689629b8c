/*
 * Turns one counter block into AMF containers for the administration API. The server report reads
 * the launch time and machine figures from the block's words and nests the traffic report as its
 * last member, while the traffic report copies name and number pairs in the order ZQServerStats
 * gives them. The overload without a time supplies the current clock.
 */
#include "control/plqmg_control_http/admin/api/ZQServerStatsReport.h"

#include <algorithm>
#include <cmath>

#include "PLQMGUtils/ZQTime.h"

namespace {

void appendNumber(ZQDataArray& to, const char* name, double v)
{
    ZQAmfValue value;
    value.setNumber(v);
    to.append(ZQMBString(name), value);
}

}  // namespace

ZQDataArrayPtr buildIOStatsObject(const ZQStatsBlock& block)
{
    ZQDataArrayPtr out(new ZQDataArray());
    for (const auto& [name, v] : ZQServerStats::buildIOStatsObject(block)) {
        ZQAmfValue value;
        value.setNumber(v);
        out->append(name.toMultiByte(), value);
    }
    return out;
}

ZQDataArrayPtr buildServerStatsObject(const ZQStatsBlock& block, int cpus, double now)
{
    using W = ZQStatsBlock;
    // A count of zero or less becomes 1, so the usage cap below is at least 100; with 2, a stored
    // 250 is reported as 200.
    cpus = std::max(cpus, 1);
    const double launch = double(int64_t(block.get64(W::LAUNCH_TIME)));
    ZQDataArrayPtr out(new ZQDataArray());
    ZQAmfValue launchTime;
    // The block holds seconds and the date takes milliseconds: a launch of 1000 is written as
    // 1000000.
    launchTime.setDate(launch * 1000.0, 0);
    out->append(ZQMBString("launchTime"), launchTime);
    // Cuts the fraction toward zero: now 1010.9 and launch 1000 give 10.
    appendNumber(*out.Ptr(), "uptime", std::trunc(now - launch));
    appendNumber(*out.Ptr(), "cpus", cpus);
    appendNumber(*out.Ptr(), "cpu_Usage", std::min<double>(block.words[W::CPU_USAGE], double(cpus) * 100.0));
    appendNumber(*out.Ptr(), "num_cores", block.words[W::NUM_CORES]);
    appendNumber(*out.Ptr(), "memory_Usage", block.words[W::MEMORY_USAGE]);
    appendNumber(*out.Ptr(), "physical_Mem", block.words[W::PHYSICAL_MEM]);
    ZQDataArrayPtr io = buildIOStatsObject(block);
    ZQAmfValue ioValue;
    ioValue.setContainer(io.Ptr(), ZQAmfValue::OBJECT);
    out->append(ZQMBString("io"), ioValue);
    return out;
}

ZQDataArrayPtr buildServerStatsObject(const ZQStatsBlock& block, int cpus)
{
    return buildServerStatsObject(block, cpus, ZQTime::getCurrentTime());
}
