// The statistics reports of the administration server as AMF values: the
// traffic report and the server report of one counter block.
//
// Threads: the caller's; the block is a copy the caller took.
#ifndef KVR_CONTROL_HTTP_ADMIN_API_ZQSERVERSTATSREPORT_H
#define KVR_CONTROL_HTTP_ADMIN_API_ZQSERVERSTATSREPORT_H

#include "control/plqmg_control_http/admin/amf/ZQAmfValue.h"
#include "control/plqmg_control_http/util/ZQServerStats.h"

// A new container of numbers, the members of ZQServerStats::buildIOStatsObject
// in their order.
ZQDataArrayPtr buildIOStatsObject(const ZQStatsBlock& block);

// A new container: "launchTime" (a date), "uptime" (whole seconds since the
// launch), "cpus" (cpus, at least 1), "cpu_Usage" (at most cpus x 100),
// "num_cores", "memory_Usage", "physical_Mem" and "io" (an object holding
// the traffic report). now is the current time in seconds since 1970.
ZQDataArrayPtr buildServerStatsObject(const ZQStatsBlock& block, int cpus, double now);
ZQDataArrayPtr buildServerStatsObject(const ZQStatsBlock& block, int cpus);

#endif
