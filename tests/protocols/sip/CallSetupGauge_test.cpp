// The call set-up gauge: which new INVITEs it refuses and why, from the
// waits it recorded, a stage that stopped moving, the application's room
// for a call and the media ports.
#include <gtest/gtest.h>

#include "protocols/sip/toolkit/LoadMeter.h"

namespace {

using siptk::CallSetupGauge;

bool g_room = true;
bool room()
{
    return g_room;
}

TEST(CallSetupGaugeTest, RefusesByWhatIsShort)
{
    CallSetupGauge gauge;
    gauge.setLimit(500);
    const uint64_t t = 1000000;
    EXPECT_EQ(gauge.refusal(t), -1);

    // Waits under the limit pass; a recent 99th percentile past it refuses
    // until those seconds leave the shedding window (refused calls add no
    // samples: a longer window would refuse for seconds after the cause),
    // while the status still shows them.
    for (int i = 0; i < 200; ++i) {
        gauge.entered(siptk::SETUP_LEG_START);
        gauge.left(siptk::SETUP_LEG_START, t - 20, t);
    }
    EXPECT_EQ(gauge.refusal(t), -1);
    for (int i = 0; i < 10; ++i) {
        gauge.entered(siptk::SETUP_OUTGOING);
        gauge.left(siptk::SETUP_OUTGOING, t - 900, t);
    }
    EXPECT_EQ(gauge.refusal(t), siptk::REFUSED_SETUP_DELAY);
    EXPECT_EQ(gauge.refusal(t + 1000), siptk::REFUSED_SETUP_DELAY) << "the second before is in the window";
    EXPECT_EQ(gauge.refusal(t + siptk::kShedWindowSeconds * 1000), -1) << "the shedding window has moved on";
    EXPECT_DOUBLE_EQ(gauge.read(t + siptk::kShedWindowSeconds * 1000).p99Ms[siptk::SETUP_OUTGOING], 900.0);

    // No room for a call comes first; ports that ran out refuse for a
    // while, or until one is taken.
    g_room = false;
    gauge.setAdmission(&room);
    EXPECT_EQ(gauge.refusal(t + 10000), siptk::REFUSED_LEG_LIMIT);
    g_room = true;
    gauge.mediaPortsRanOut(t + 10000);
    EXPECT_EQ(gauge.refusal(t + 10500), siptk::REFUSED_MEDIA_PORTS);
    EXPECT_EQ(gauge.refusal(t + 11000), -1) << "one INVITE is let in to try again";
    gauge.mediaPortsRanOut(t + 12000);
    gauge.mediaPortTaken();
    EXPECT_EQ(gauge.refusal(t + 12001), -1);
    gauge.setAdmission(nullptr);

    gauge.refused(siptk::REFUSED_LEG_LIMIT);
    gauge.refused(siptk::REFUSED_LEG_LIMIT);
    gauge.refused(siptk::REFUSED_MEDIA_PORTS);
    siptk::SetupReport r = gauge.read(t);
    EXPECT_EQ(r.refused[siptk::REFUSED_LEG_LIMIT], 2u);
    EXPECT_EQ(r.refused[siptk::REFUSED_MEDIA_PORTS], 1u);
    EXPECT_EQ(r.refused[siptk::REFUSED_SETUP_DELAY], 0u);
    EXPECT_EQ(r.samples[siptk::SETUP_LEG_START], 200u);
    EXPECT_EQ(r.waiting[siptk::SETUP_LEG_START], 0);
    EXPECT_DOUBLE_EQ(r.p99Ms[siptk::SETUP_OUTGOING], 900.0);
    EXPECT_STREQ(CallSetupGauge::refusalName(siptk::REFUSED_MEDIA_PORTS), "MediaPorts");
    EXPECT_STREQ(CallSetupGauge::stageName(siptk::SETUP_LEG_START), "LegStart");
}

// Leg threads that never start give no samples at all: a call waiting in a
// stage longer than the limit with none leaving refuses new ones.
TEST(CallSetupGaugeTest, AStageWithCallsThatDoNotLeaveRefuses)
{
    CallSetupGauge gauge;
    gauge.setLimit(500);
    const uint64_t now = siptk::monotonicMs();
    gauge.entered(siptk::SETUP_LEG_START);
    EXPECT_EQ(gauge.refusal(now + 100), -1);
    EXPECT_EQ(gauge.refusal(now + 2000), siptk::REFUSED_SETUP_DELAY);
    EXPECT_EQ(gauge.read(now).waiting[siptk::SETUP_LEG_START], 1);
    // It moves again: a call left just now.
    gauge.left(siptk::SETUP_LEG_START, now + 1990, now + 2000);
    EXPECT_EQ(gauge.refusal(now + 2001), -1);
}

} // namespace
