// Bridged calls between test legs through the workflow's "bridge" node:
// indications to the caller, frames both ways at the frame pace with codec
// conversion, DTMF spacing, and how the end of one side ends (or parks) the
// other; the relay's one schedule in simulated time; and the creation of
// outbound legs.
#include "core/KVRBridge.h"

#include <algorithm>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/PLQMGCallLeg.h"
#include "core/PLQMGCallLegManager.h"
#include "tests/core/CallTestLegs.h"

namespace {

using std::chrono::milliseconds;

// Simulated time for the one relay thread that turns it on: each sleep
// ends at its due time plus a wake-up lateness of 0 to 3 ms, as a loaded
// machine's would. Every other thread keeps the real clock.
thread_local bool t_simulated = false;
thread_local int64_t t_simNow = 0;
thread_local unsigned t_sleeps = 0;
int64_t s_realStart = 0;

int64_t relayTestNow()
{
    if (t_simulated)
        return t_simNow;
    return std::chrono::duration_cast<milliseconds>(CallClock::now().time_since_epoch()).count() - s_realStart;
}

void relayTestSleepUntil(int64_t due)
{
    if (t_simulated) {
        t_simNow = std::max(t_simNow, due) + static_cast<int64_t>((t_sleeps++ * 7) % 4);
        return;
    }
    const int64_t ahead = due - relayTestNow();
    if (ahead > 0)
        std::this_thread::sleep_for(milliseconds(ahead));
}

// What the schedule source saw, on its relay's thread.
struct ScheduleRun {
    int64_t start = -1;
    unsigned slots = 0;      // reads of frames that take their time
    unsigned empty = 0;      // of them without data
    unsigned quiet = 0;      // reads of frames the target dropped as quiet
    unsigned lateAfterQuiet = 0;
    int64_t quietAt = -1;
};
ScheduleRun s_run;

// A G.711 source in simulated time: of every three frames the third has no
// data, and every tenth read is a quiet frame the target drops; its reads
// fail once 60 s have passed since the first, which ends the relay.
class ScheduleSourceLeg : public CallTestLeg {
public:
    KVRStatus readRawFrame(KVRFrame* frame) override
    {
        const int64_t now = t_simNow;
        if (s_run.start < 0)
            s_run.start = now;
        if (now - s_run.start >= 60000)
            return KVR_STATUS_FAILURE;
        if (s_run.quietAt >= 0 && now != s_run.quietAt)
            ++s_run.lateAfterQuiet;
        s_run.quietAt = -1;
        const unsigned read = m_reads++;
        frame->duration = 20;
        frame->flags = 0;
        if (read % 10 == 9) {
            fill(frame);
            frame->activityCheck = true;
            frame->activityThreshold = 1000000;
            ++s_run.quiet;
            s_run.quietAt = now;
            return KVR_STATUS_SUCCESS;
        }
        ++s_run.slots;
        if (s_run.slots % 3 == 0) {
            frame->length = 0;
            ++s_run.empty;
            return KVR_STATUS_NO_DATA;
        }
        fill(frame);
        return KVR_STATUS_SUCCESS;
    }

private:
    void fill(KVRFrame* frame)
    {
        KVRCodecPtr codec = getReadCodec();
        frame->setCodec(codec);
        frame->codecId = codec->getCodecId();
        for (unsigned int i = 0; i < 160; ++i)
            frame->data[i] = static_cast<unsigned char>(0x55 ^ i);
        frame->length = 160;
        frame->samples = 160;
    }

    unsigned m_reads = 0;
};

class ScheduleSourceFactory : public KvrPluginFactory<KVRCallLeg> {
public:
    KVRCallLeg* create() override
    {
        ScheduleSourceLeg* leg = new ScheduleSourceLeg();
        KVRPluginManager* plugins = KVRPluginManager::getInstance();
        leg->setReadCodec(plugins->getNewCodec(ZQString(u"G711u")));
        leg->setWriteCodec(plugins->getNewCodec(ZQString(u"G711u")));
        CallTestWorld::instance().noteMade(leg->getuuid());
        return leg;
    }
    int destroy(KVRCallLeg* leg) override
    {
        delete leg;
        return 0;
    }
};

class KVRBridgeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_ready = startCallTestGateway(callTestContext("bridge", "bridge", "callr|1000") +
                                           callTestContext("probe", "probe", ""),
                                       s_error);
        if (s_ready)
            KVRPluginManager::getInstance()->registerCallLegPluginFactory(ZQString(u"calls"),
                                                                          new ScheduleSourceFactory());
    }

    static void TearDownTestSuite()
    {
        KVRCallLegManager::getInstance()->hangupAllLegs(KVR_CAUSE_OK);
        removeCallTestGateway();
    }

    void SetUp() override
    {
        ASSERT_TRUE(s_ready) << s_error;
        CallTestWorld::instance().setScript(CallTestScript());
        m_before = CallTestWorld::instance().made().size();
    }

    void TearDown() override
    {
        KVRCallLegManager::getInstance()->hangupAllLegs(KVR_CAUSE_OK);
        setCallProbeFunction(nullptr);
    }

    // The uuid of the n-th leg made by this test, once it exists.
    std::string madeLeg(size_t n)
    {
        CallTestWorld& world = CallTestWorld::instance();
        world.poll(milliseconds(10000), [&] { return world.made().size() > m_before + n; });
        std::vector<std::string> made = world.made();
        return made.size() > m_before + n ? made[m_before + n] : std::string();
    }

    static bool ended(const std::string& uuid, milliseconds timeout = milliseconds(10000))
    {
        auto record = CallTestWorld::instance().record(ZQString(uuid.c_str()));
        return CallTestWorld::instance().poll(timeout, [&] {
            std::lock_guard<std::mutex> lock(record->mutex);
            return record->ended;
        });
    }

    static int causeOf(const std::string& uuid)
    {
        auto record = CallTestWorld::instance().record(ZQString(uuid.c_str()));
        std::lock_guard<std::mutex> lock(record->mutex);
        return record->hangupCause;
    }

    // The arrival times of the first n frames written to the leg at or
    // after from, waiting for them as long as they take to come due.
    static std::vector<CallClock::time_point> arrivalsAfter(const std::string& uuid, CallClock::time_point from,
                                                            size_t n)
    {
        auto record = CallTestWorld::instance().record(ZQString(uuid.c_str()));
        std::vector<CallClock::time_point> times;
        CallTestWorld::instance().poll(milliseconds(20 * static_cast<int>(n) + 10000), [&] {
            std::lock_guard<std::mutex> lock(record->mutex);
            times.clear();
            for (CallClock::time_point t : record->writeTimes) {
                if (t >= from && times.size() < n)
                    times.push_back(t);
            }
            return times.size() >= n;
        });
        return times;
    }

    static bool hasFrames(const std::string& uuid)
    {
        auto record = CallTestWorld::instance().record(ZQString(uuid.c_str()));
        std::lock_guard<std::mutex> lock(record->mutex);
        return !record->writeTimes.empty();
    }

    static std::string s_error;
    static bool s_ready;
    size_t m_before = 0;
};

std::string KVRBridgeTest::s_error;
bool KVRBridgeTest::s_ready = false;

TEST_F(KVRBridgeTest, BridgedCallIndicatesRelaysAtFramePaceSpacesDtmfAndEndsBothWithTheCause)
{
    std::string caller = startInboundCallLeg(u"callu", "bridge");
    ASSERT_FALSE(caller.empty());
    std::string callee = madeLeg(1);
    ASSERT_FALSE(callee.empty());
    ASSERT_TRUE(CallTestWorld::instance().poll(milliseconds(10000),
                                               [&] { return hasFrames(caller) && hasFrames(callee); }));

    {
        KVRCallLegUse leg = KVRCallLegManager::getInstance()->locateAndUse(ZQString(caller.c_str()));
        ASSERT_TRUE(leg);
        EXPECT_EQ(leg->getVariable(ZQString(u"bridgeUUID")), ZQString(callee.c_str()));
        EXPECT_EQ(leg->queueDTMF("12345"), 0);
    }
    // Pacing from the frames' own arrival times: 100 frames (two seconds)
    // toward each side. The relay sleeps until each frame falls due, so the
    // median gap is the 20 ms frame duration (within 2 ms: timer slack and
    // the clock's granularity); a loaded machine may wake it a scheduler
    // slice late now and then, so the 99th percentile may reach two frame
    // durations, and the gaps add up to the elapsed time within 5 %.
    for (const std::string& sink : {caller, callee}) {
        SCOPED_TRACE(sink == caller ? "toward the caller" : "toward the callee");
        std::vector<CallClock::time_point> times = arrivalsAfter(sink, CallClock::now(), 101);
        ASSERT_EQ(times.size(), 101u);
        std::vector<double> gaps;
        for (size_t i = 1; i < times.size(); ++i)
            gaps.push_back(std::chrono::duration<double, std::milli>(times[i] - times[i - 1]).count());
        const double total = std::chrono::duration<double, std::milli>(times.back() - times.front()).count();
        std::sort(gaps.begin(), gaps.end());
        EXPECT_NEAR(gaps[gaps.size() / 2], 20.0, 2.0);
        EXPECT_LE(gaps[gaps.size() * 99 / 100], 40.0);
        EXPECT_NEAR(total, 20.0 * 100, 20.0 * 100 * 0.05);
    }

    KVRCallLegUse far = KVRCallLegManager::getInstance()->locateAndUse(ZQString(callee.c_str()));
    ASSERT_TRUE(far);
    far->hangup(KVR_CAUSE_OK, __FILE__, __LINE__);
    far.reset();
    ASSERT_TRUE(ended(caller));
    ASSERT_TRUE(ended(callee));
    EXPECT_EQ(causeOf(caller), KVR_CAUSE_OK);
    EXPECT_EQ(causeOf(callee), KVR_CAUSE_OK);

    auto callerRecord = CallTestWorld::instance().record(ZQString(caller.c_str()));
    auto calleeRecord = CallTestWorld::instance().record(ZQString(callee.c_str()));
    std::lock_guard<std::mutex> lockA(callerRecord->mutex);
    std::lock_guard<std::mutex> lockB(calleeRecord->mutex);
    // Each side gets its own codec: G.711 toward the caller, raw PCM toward
    // the callee.
    EXPECT_TRUE(std::all_of(callerRecord->writeCodecs.begin(), callerRecord->writeCodecs.end(),
                            [](int id) { return id == 0; }));
    EXPECT_TRUE(std::all_of(calleeRecord->writeCodecs.begin(), calleeRecord->writeCodecs.end(),
                            [](int id) { return id == 117; }));

    const std::vector<KVRCallLegIndications>& seen = callerRecord->indications;
    auto at = [&](KVRCallLegIndications indication) {
        return std::find(seen.begin(), seen.end(), indication) - seen.begin();
    };
    ASSERT_LT(at(KVR_IND_REMOTE_ANSWER), static_cast<long>(seen.size()));
    EXPECT_LT(at(KVR_IND_PROGRESS), at(KVR_IND_REMOTE_RINGING));
    EXPECT_LT(at(KVR_IND_REMOTE_RINGING), at(KVR_IND_REMOTE_ANSWER));

    const auto& digits = calleeRecord->digits;
    ASSERT_EQ(digits.size(), 5u);
    std::string text;
    for (size_t i = 0; i < digits.size(); ++i) {
        text += digits[i].first;
        if (i > 0) {
            EXPECT_GE(std::chrono::duration_cast<milliseconds>(digits[i].second - digits[i - 1].second).count(), 399)
                << "digit " << i;
        }
    }
    EXPECT_EQ(text, "12345");
}

// Run under ThreadSanitizer as well: the caller writes opus, so the relay
// toward it re-frames through its write buffer, and both sides end at the
// same moment, so each relay resets its source while the other may still be
// writing that leg.
// A relay keeps one schedule for its whole length: frames without data and
// quiet frames the target drops do not restart it, so wake-up lateness is
// made up and 60 s hold 3000 frame times. A quiet frame's successor is read
// at once.
TEST_F(KVRBridgeTest, RelayReadsFiftyFramesASecondThroughEmptyAndQuietFrames)
{
    s_run = ScheduleRun();
    KVRStatus relayed = -1;
    setCallProbeFunction([&](KVRCallLeg* leg) {
        KVRCallLeg* made = nullptr;
        if (KVRCreateCallLeg(leg, &made, ZQString(u"callr|1000"), ZQString(), ZQString(), 10000,
                             KVR_ORIGINATE_WAIT_RING) != KVR_STATUS_SUCCESS)
            return KVR_STATUS_FAILURE;
        KVRCallLegUse target(made);
        t_simulated = true;
        t_simNow = 1000;
        KVRSetRelayClock(KVRRelayClock{&relayTestNow, &relayTestSleepUntil});
        relayed = KVRAudioBridge(leg, made);
        KVRSetRelayClock(KVRRelayClock{nullptr, nullptr});
        t_simulated = false;
        CallTestWorld::instance().notify();
        return KVR_STATUS_BREAK;
    });
    s_realStart = std::chrono::duration_cast<milliseconds>(CallClock::now().time_since_epoch()).count();
    std::string source = startInboundCallLeg(u"calls", "probe");
    ASSERT_FALSE(source.empty());
    ASSERT_TRUE(ended(source, milliseconds(60000)));
    EXPECT_EQ(relayed, KVR_STATUS_FAILURE);
    EXPECT_NEAR(s_run.slots, 3000u, 1u);
    EXPECT_GT(s_run.empty, 900u);
    EXPECT_GT(s_run.quiet, 300u);
    EXPECT_EQ(s_run.lateAfterQuiet, 0u);
}

TEST_F(KVRBridgeTest, BothRelaysEndingAtOnceLeaveBothLegsWhole)
{
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        std::string caller = startInboundCallLeg(u"callo", "bridge");
        ASSERT_FALSE(caller.empty());
        std::string callee = madeLeg(1 + 2 * static_cast<size_t>(round));
        ASSERT_FALSE(callee.empty());
        ASSERT_TRUE(CallTestWorld::instance().poll(milliseconds(10000),
                                                   [&] { return hasFrames(caller) && hasFrames(callee); }));
        KVRCallLegUse a = KVRCallLegManager::getInstance()->locateAndUse(ZQString(caller.c_str()));
        KVRCallLegUse b = KVRCallLegManager::getInstance()->locateAndUse(ZQString(callee.c_str()));
        ASSERT_TRUE(a && b);
        std::thread first([&] { a->hangup(KVR_CAUSE_OK, __FILE__, __LINE__); });
        b->hangup(KVR_CAUSE_OK, __FILE__, __LINE__);
        first.join();
        a.reset();
        b.reset();
        ASSERT_TRUE(ended(caller));
        ASSERT_TRUE(ended(callee));
    }
}

TEST_F(KVRBridgeTest, CalleeThatHangsUpBeforeAnsweringEndsTheCallerWithItsCause)
{
    CallTestScript script;
    script.farEndCause = KVR_CAUSE_BUSY_HERE;
    CallTestWorld::instance().setScript(script);
    std::string caller = startInboundCallLeg(u"callu", "bridge");
    ASSERT_FALSE(caller.empty());
    std::string callee = madeLeg(1);
    ASSERT_FALSE(callee.empty());
    ASSERT_TRUE(ended(callee));
    ASSERT_TRUE(ended(caller));
    EXPECT_EQ(causeOf(callee), KVR_CAUSE_BUSY_HERE);
    EXPECT_EQ(causeOf(caller), KVR_CAUSE_BUSY_HERE);
    EXPECT_FALSE(hasFrames(caller));
}

TEST_F(KVRBridgeTest, CallerEndingWith702ParksTheCalleeInHold)
{
    std::string caller = startInboundCallLeg(u"callu", "bridge");
    ASSERT_FALSE(caller.empty());
    std::string callee = madeLeg(1);
    ASSERT_FALSE(callee.empty());
    ASSERT_TRUE(CallTestWorld::instance().poll(milliseconds(10000),
                                               [&] { return hasFrames(caller) && hasFrames(callee); }));
    {
        KVRCallLegUse leg = KVRCallLegManager::getInstance()->locateAndUse(ZQString(caller.c_str()));
        ASSERT_TRUE(leg);
        leg->hangup(KVR_CAUSE_CRASH, __FILE__, __LINE__);
    }
    ASSERT_TRUE(ended(caller));
    EXPECT_EQ(causeOf(caller), KVR_CAUSE_CRASH);

    KVRCallLegUse parked = KVRCallLegManager::getInstance()->locateAndUse(ZQString(callee.c_str()));
    ASSERT_TRUE(parked);
    EXPECT_TRUE(CallTestWorld::instance().poll(milliseconds(10000), [&] {
        return parked->getState() == CS_HOLD && parked->testFlag(IN_BRIDGE) == 0;
    })) << parked->presentStateName();
    EXPECT_TRUE(parked->testFlag(HOLD_LIMITED));
    EXPECT_EQ(parked->getCause(), KVR_CAUSE_NONE);
    parked->hangup(KVR_CAUSE_OK, __FILE__, __LINE__);
    parked.reset();
    EXPECT_TRUE(ended(callee));
}

TEST_F(KVRBridgeTest, BridgeToAMissingUuidFailsAndLeavesTheLegRunning)
{
    KVRStatus status = -1;
    bool readyAfter = false;
    setCallProbeFunction([&](KVRCallLeg* leg) {
        ZQString arguments(u"uuid|no-such-leg");
        status = KVRBridgeApp(leg, arguments);
        readyAfter = leg->ready() != 0;
        CallTestWorld::instance().notify();
        return KVR_STATUS_BREAK;
    });
    std::string leg = startInboundCallLeg(u"callu", "probe");
    ASSERT_FALSE(leg.empty());
    ASSERT_TRUE(ended(leg));
    EXPECT_EQ(status, KVR_STATUS_FAILURE);
    EXPECT_TRUE(readyAfter);
}

TEST_F(KVRBridgeTest, CreateCallLegChecksItsDestinationAndFillsTheProfile)
{
    struct Case {
        const char* destination;
        KVRStatus status;
    };
    const Case cases[] = {
        {"callr1000", KVR_STATUS_FAILURE},
        {"", KVR_STATUS_CREATE_FAILED},
        {"nosuch|1000", KVR_STATUS_CREATE_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.destination);
        KVRCallLeg* leg = reinterpret_cast<KVRCallLeg*>(1);
        EXPECT_EQ(KVRCreateCallLeg(nullptr, &leg, ZQString(c.destination), ZQString(), ZQString(), 1000,
                                   KVR_ORIGINATE_NO_WAIT),
                  c.status);
        EXPECT_EQ(leg, nullptr);
    }
    EXPECT_EQ(CallTestWorld::instance().made().size(), m_before);
    EXPECT_EQ(KVRCreateCallLeg(nullptr, nullptr, ZQString(u"callr|1"), ZQString(), ZQString(), 1000,
                               KVR_ORIGINATE_NO_WAIT),
              KVR_STATUS_CREATE_FAILED);

    KVRCallLeg* made = nullptr;
    ASSERT_EQ(KVRCreateCallLeg(nullptr, &made, ZQString(u"callr|2000"), ZQString(), ZQString(), 1000,
                               KVR_ORIGINATE_NO_WAIT),
              0);
    ASSERT_NE(made, nullptr);
    KVRCallLegUse held(made);
    EXPECT_TRUE(held->testFlag(ORIGINATED));
    EXPECT_EQ(held->getType(), ZQString(u"callr"));
    KVRCallerProfile* profile = held->getCallerProfile();
    ASSERT_NE(profile, nullptr);
    EXPECT_EQ(profile->callerIdName, ZQString(u"Kivara"));
    EXPECT_EQ(profile->callerIdNumber, ZQString(u"KVR"));
    EXPECT_EQ(profile->destNum, ZQString(u"2000"));

    // Waiting for the ring: the leg rings at once.
    KVRCallLeg* rung = nullptr;
    ASSERT_EQ(KVRCreateCallLeg(nullptr, &rung, ZQString(u"callr|3000"), ZQString(u"Ann"), ZQString(u"77"), 5000,
                               KVR_ORIGINATE_WAIT_RING),
              0);
    KVRCallLegUse ringing(rung);
    EXPECT_GE(ringing->getState(), CS_RING);
    EXPECT_EQ(ringing->getCallerProfile()->callerIdName, ZQString(u"Ann"));
}

} // namespace
