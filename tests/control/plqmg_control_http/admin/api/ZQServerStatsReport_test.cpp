// The server report of a counter block: member order, types, the launch
// date, the uptime, the cpu clamp and the traffic report inside.
#include "control/plqmg_control_http/admin/api/ZQServerStatsReport.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(ZQServerStatsReportTest, ServerReportOrderTypesAndClamp)
{
    ZQStatsBlock b;
    b.set64(ZQStatsBlock::LAUNCH_TIME, 1700000000);
    b.words[ZQStatsBlock::CPU_USAGE] = 350;
    b.words[ZQStatsBlock::NUM_CORES] = 4;
    b.words[ZQStatsBlock::MEMORY_USAGE] = 61;
    b.words[ZQStatsBlock::PHYSICAL_MEM] = 123456;
    b.words[ZQStatsBlock::TOTAL_CONNECTS] = 5;
    b.words[ZQStatsBlock::TOTAL_DISCONNECTS] = 7;
    // The value needs more than 32 bits, so a report that took the low word alone would show 2.
    b.set64(ZQStatsBlock::BYTES_IN, 0x100000002ULL);

    // The time given is 100.9 seconds after the launch time; the report drops the fraction, hence
    // the uptime of 100 below.
    ZQDataArrayPtr r = buildServerStatsObject(b, 2, 1700000100.9);
    const char* names[] = {"launchTime", "uptime", "cpus", "cpu_Usage", "num_cores", "memory_Usage",
                           "physical_Mem", "io"};
    ASSERT_EQ(8, r->size());
    for (int i = 0; i < 8; ++i)
        EXPECT_STREQ(names[i], r->getName(i).c_str());
    EXPECT_EQ(ZQAmfValue::DATE, r->get("launchTime").getType());
    // The block holds seconds and the date holds milliseconds, a factor of 1000.
    EXPECT_DOUBLE_EQ(1700000000000.0, r->get("launchTime").getDateMillis());
    EXPECT_EQ(0u, r->get("launchTime").getTimeZone());
    EXPECT_DOUBLE_EQ(100, r->get("uptime").getNumber());
    EXPECT_DOUBLE_EQ(2, r->get("cpus").getNumber());
    // The limit is 100 for each processor in the second argument: 2 * 100 = 200, so 350 is cut to
    // 200. With NUM_CORES, which is 4, the limit would have been 400 and 350 would have passed.
    EXPECT_DOUBLE_EQ(200, r->get("cpu_Usage").getNumber());
    EXPECT_DOUBLE_EQ(4, r->get("num_cores").getNumber());
    EXPECT_DOUBLE_EQ(61, r->get("memory_Usage").getNumber());
    EXPECT_DOUBLE_EQ(123456, r->get("physical_Mem").getNumber());

    const ZQAmfValue& io = r->get("io");
    ASSERT_EQ(ZQAmfValue::OBJECT, io.getType());
    ZQDataArray* inner = io.getObject();
    ASSERT_NE(nullptr, inner);
    EXPECT_EQ(29, inner->size());
    EXPECT_STREQ("msg_in", inner->getName(0).c_str());
    EXPECT_STREQ("server_bytes_out", inner->getName(28).c_str());
    EXPECT_DOUBLE_EQ(double(0x100000002ULL), inner->get("bytes_in").getNumber());
    // With 7 disconnects against 5 connects the member is 0, neither -2 nor a wrapped unsigned
    // number.
    EXPECT_DOUBLE_EQ(0, inner->get("connected").getNumber());
}

TEST(ZQServerStatsReportTest, ProcessorCountIsAtLeastOne)
{
    ZQStatsBlock b;
    b.words[ZQStatsBlock::CPU_USAGE] = 90;
    // A processor count of 0 is raised to 1. Without that the limit for cpu_Usage would be 0 and
    // the 90 would be lost.
    ZQDataArrayPtr r = buildServerStatsObject(b, 0, 0);
    EXPECT_DOUBLE_EQ(1, r->get("cpus").getNumber());
    EXPECT_DOUBLE_EQ(90, r->get("cpu_Usage").getNumber());
}

}  // namespace
