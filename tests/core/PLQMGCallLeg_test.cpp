#include "core/PLQMGCallLeg.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "PLQMGUtils/ZQMBString.h"
#include "core/KVRRuntime.h"
#include "tests/core/LogCapture.h"
#include "tests/core/TestLegSupport.h"
#include "platform/zqEnvironment.h"

namespace {

std::string mb(const ZQString& s)
{
    return s.toMultiByte().c_str();
}

// A protocol side that records what the core asks of it.
class TestLeg : public StubLeg {
public:
    KVRStatus readRawFrame(KVRFrame*) override { return 5; }
    KVRStatus SendDtmfEvent(const char* digits) override
    {
        sentDigits += digits;
        return 0;
    }
    KVRStatus indicate(KVRCallLegIndications indication) override
    {
        indications.push_back(indication);
        return indicateResult;
    }
    void setAudioDumpDir(const ZQString& dir) override { m_dir = dir; }
    ZQString getAudioDumpDir() override { return m_dir; }

    // The state as the leg thread would have left it.
    void forceState(KVRCallLegState state)
    {
        lockStateMutex();
        m_state = state;
        unlockStateMutex();
    }

    std::string queued()
    {
        char buffer[256];
        unsigned int n = dequeueDTMF(buffer, sizeof buffer);
        return std::string(buffer, n);
    }

    std::vector<KVRCallLegIndications> indications;
    KVRStatus indicateResult = 0;
    std::string sentDigits;

private:
    ZQString m_dir;
};

KVRCallerProfile* makeProfile(const char* context, const char* destNum)
{
    return new KVRCallerProfile(ZQString("user"), ZQString("Caller Name"), ZQString("5551000"), ZQString(context),
                                ZQString(destNum));
}

TEST(KVRCallLeg, UuidIsLowerCaseTextAndUniquePerLeg)
{
    TestLeg a, b;
    std::string ua = mb(a.getuuid());
    EXPECT_TRUE(std::regex_match(ua, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")))
        << ua;
    EXPECT_NE(ua, mb(b.getuuid()));
}

TEST(KVRCallLeg, AttachedProfileTakesLegUuidAndDefaultContext)
{
    TestLeg leg;
    KVRCallerProfile* profile = makeProfile("", "123");
    profile->uuid = ZQString("someone-else");
    leg.setCallerProfile(profile);
    EXPECT_EQ(leg.getCallerProfile(), profile);
    EXPECT_EQ(mb(profile->uuid), mb(leg.getuuid()));
    EXPECT_EQ(mb(profile->context), "default");

    KVRCallerProfile copy(*profile);
    EXPECT_TRUE(copy.uuid.isEmpty());
    EXPECT_EQ(mb(copy.destNum), "123");
    EXPECT_EQ(copy.callerExten, nullptr);
}

TEST(KVRCallLeg, VariablesFallBackToProfileThenRuntime)
{
    TestLeg leg;
    leg.setCallerProfile(makeProfile("ctx", "123"));
    leg.getCallerProfile()->setProperty(ZQString("sipHeader"), ZQString("X-A: 1"));
    KVRRuntime::getInstance()->setVariable(ZQString("kvrTestRuntimeVar"), ZQString("from-runtime"));
    leg.setVariable(ZQString("destNum"), ZQString("999"));

    struct Case {
        const char* name;
        const char* value;
    } cases[] = {
        {"destNum", "999"},                     // a leg variable hides the profile field
        {"callerIdNumber", "5551000"},          // profile field
        {"sipHeader", "X-A: 1"},                // profile property
        {"kvrTestRuntimeVar", "from-runtime"},  // runtime variable
        {"nothing", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mb(leg.getVariable(ZQString(c.name))), c.value);
    }
}

TEST(KVRCallLeg, ReplaceVariablesSubstitutesLegAndEnvironmentReferences)
{
    EXPECT_TRUE(zqPlatformSetEnv("KVR_TEST_ENV", "/env/value"));
    EXPECT_TRUE(zqPlatformUnsetEnv("KVR_TEST_MISSING"));
    TestLeg leg;
    leg.setCallerProfile(makeProfile("ctx", "123"));
    leg.setVariable(ZQString("who"), ZQString("alice"));
    leg.setVariable(ZQString("loop"), ZQString("${who}"));
    // Runtime variables are not used by substitution.
    KVRRuntime::getInstance()->setVariable(ZQString("kvrTestRuntimeOnly"), ZQString("nope"));

    struct Case {
        const char* text;
        const char* expected;
    } cases[] = {
        {"call ${who} at ${%KVR_TEST_ENV%}!", "call alice at /env/value!"},
        {"${destNum}", "123"},
        {"x${%KVR_TEST_MISSING%}y", "xy"},
        {"[${unknown}]", "[]"},
        {"[${kvrTestRuntimeOnly}]", "[]"},
        {"plain text", "plain text"},
        {"open ${who", "open ${who"},
        {"a}b${who}", "a}balice"},
        {"${loop}", "${who}"},
        {"${%%}", ""},
        {"${who}${who}", "alicealice"},
    };
    LogCapture log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(mb(leg.replaceVariables(ZQString(c.text))), c.expected);
    }
    EXPECT_EQ(log.count("Invalid substitution string"), 1);
}

TEST(KVRCallLeg, SecretVariablesExpandToNothingAndAreNeverLogged)
{
    EXPECT_TRUE(zqPlatformSetEnv("KVR_TEST_DB_PASSWORD", "env-hunter2"));
    LogCapture log;
    TestLeg leg;
    leg.setVariable(ZQString("who"), ZQString("alice"));
    for (const char* name : {"RemoteHTTPPass", "dbPswd", "clientSecret", "apiKey", "PASSWORD"})
        leg.setVariable(ZQString(name), ZQString("hunter2"));
    const struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {"${who}:${RemoteHTTPPass}", "alice:"},
        {"[${dbPswd}][${clientSecret}][${apiKey}][${PASSWORD}]", "[][][][]"},
        {"${%KVR_TEST_DB_PASSWORD%}", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(mb(leg.replaceVariables(ZQString(c.text))), c.expected);
    }
    // The value is still the leg's to use, but never in a log line.
    EXPECT_EQ(mb(leg.getVariable(ZQString("RemoteHTTPPass"))), "hunter2");
    EXPECT_EQ(log.count("hunter2"), 0);
    EXPECT_EQ(log.count("alice"), 1);
    EXPECT_TRUE(zqPlatformUnsetEnv("KVR_TEST_DB_PASSWORD"));
}

TEST(KVRCallLeg, DtmfQueueKeepsDigitsAndDropsOldestWhenFull)
{
    const std::string full125(125, '5');
    const std::string full128 = std::string(127, '1') + "2";
    struct Case {
        const char* name;
        std::string before;
        std::string digits;
        KVRStatus status;
        std::string after;
    } cases[] = {
        {"digits up to the first other character", "", "12x34", 0, "12"},
        {"lone invalid character into empty queue", "", "x", 3, ""},
        {"lone invalid character into a queue with digits", "5", "x", 0, "5"},
        {"every DTMF character", "", "0189AbCd#*Ww", 0, "0189AbCd#*Ww"},
        {"overflow drops as many oldest bytes as digits", full125, "0123456789",
         0, std::string(115, '5') + "0123456789"},
        {"one more into a full queue", full128, "9", 0, full128.substr(1) + "9"},
        {"more than the queue holds", "", std::string(129, '7'), 3, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestLeg leg;
        if (!c.before.empty()) {
            ASSERT_EQ(leg.queueDTMF(c.before.c_str()), 0);
        }
        EXPECT_EQ(leg.queueDTMF(c.digits.c_str()), c.status);
        EXPECT_EQ(leg.hasDTMF(), c.after.size());
        EXPECT_EQ(leg.queued(), c.after);
    }
}

TEST(KVRCallLeg, FlushAndResetEmptyTheDtmfQueue)
{
    LogCapture log;
    TestLeg leg;
    // A full queue has no terminating zero behind its bytes.
    const std::string digits = std::string(127, '3') + "#";
    ASSERT_EQ(leg.queueDTMF(digits.c_str()), 0);
    leg.flushDTMF();
    EXPECT_EQ(leg.hasDTMF(), 0u);
    int flushed = 0;
    for (const std::string& line : log.lines()) {
        size_t at = line.find("Flushed DTMF ");
        if (at == std::string::npos)
            continue;
        ++flushed;
        EXPECT_EQ(line.substr(at + 13), digits);
    }
    EXPECT_EQ(flushed, 1);

    ASSERT_EQ(leg.queueDTMF("42"), 0);
    leg.reset(false);
    EXPECT_EQ(leg.hasDTMF(), 2u);
    leg.reset(true);
    EXPECT_EQ(leg.hasDTMF(), 0u);

    EXPECT_EQ(leg.sendDTMF("7#"), 0);
    EXPECT_EQ(leg.sentDigits, "7#");
}

TEST(KVRCallLeg, AnswerTwiceLogsOnceAndIndicatesOnce)
{
    LogCapture log;
    TestLeg leg;
    leg.forceState(CS_SENDRECV);
    EXPECT_EQ(leg.answer(), 0);
    EXPECT_GT(leg.getAnswerTime(), 0.0);
    EXPECT_EQ(leg.answer(), 0);
    EXPECT_EQ(log.count("Leg has been answered"), 1);
    EXPECT_EQ(leg.indications, std::vector<KVRCallLegIndications>{KVR_IND_ANSWER});
    EXPECT_EQ(leg.testFlag(ANSWERED), 1);
    // Once answered, progress and ringing say nothing more.
    EXPECT_EQ(leg.progress(), 0);
    EXPECT_EQ(leg.ringing(), 0);
    EXPECT_EQ(leg.indications.size(), 1u);
}

TEST(KVRCallLeg, AnswerFailsAfterHangupOrWhenRefused)
{
    {
        TestLeg leg;
        leg.forceState(CS_HANGUP);
        EXPECT_EQ(leg.answer(), 1);
        EXPECT_TRUE(leg.indications.empty());
    }
    {
        TestLeg leg;
        leg.indicateResult = 1;
        EXPECT_EQ(leg.answer(), 1);
        EXPECT_EQ(leg.testFlag(ANSWERED), 0);
        EXPECT_EQ(leg.getAnswerTime(), 0.0);
    }
}

TEST(KVRCallLeg, ProgressLogsOnceRingingEveryTime)
{
    LogCapture log;
    TestLeg leg;
    leg.forceState(CS_RING);
    EXPECT_EQ(leg.progress(), 0);
    EXPECT_EQ(leg.progress(), 0);
    EXPECT_EQ(leg.testFlag(PROGRESS_SENT), 1);
    EXPECT_EQ(log.count("] - Ringing"), 1);
    EXPECT_EQ(leg.ringing(), 0);
    EXPECT_EQ(log.count("] - Ringing"), 2);
    leg.indicateResult = 4;
    EXPECT_EQ(leg.ringing(), 4);
    EXPECT_EQ(log.count("] - Ringing"), 2);
    EXPECT_EQ(leg.indications, (std::vector<KVRCallLegIndications>{KVR_IND_PROGRESS, KVR_IND_PROGRESS,
                                                                    KVR_IND_RINGING, KVR_IND_RINGING}));
}

TEST(KVRCallLeg, StateNamesAndReadiness)
{
    struct Case {
        const char* text;
        KVRCallLegState state;
        uint8_t ready;
    } cases[] = {
        {"ALLOC", CS_ALLOC, 0},   {"start", CS_START, 0},   {"Ring", CS_RING, 0},
        {"SENDRECV", CS_SENDRECV, 1}, {"exec", CS_EXEC, 1}, {"hold", CS_HOLD, 1},
        {"RESET", CS_RESET, 0},   {"HANGUP", CS_HANGUP, 0}, {"STOP", CS_STOP, 0},
    };
    TestLeg leg;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(KVRCallLeg::nameState(ZQString(c.text)), c.state);
        leg.forceState(c.state);
        EXPECT_EQ(leg.ready(), c.ready);
        EXPECT_TRUE(ZQString(c.text).equalsIgnoreCase(ZQString(leg.presentStateName())));
    }
    EXPECT_EQ(KVRCallLeg::nameState(ZQString("ringing")), CS_STOP);
}

TEST(KVRCallLeg, FirstCauseWins)
{
    TestLeg leg;
    EXPECT_EQ(leg.getCause(), KVR_CAUSE_NONE);
    leg.setCause(KVR_CAUSE_TEMPORARILY_UNAVAILABLE);
    leg.setCause(KVR_CAUSE_BUSY_HERE);
    EXPECT_EQ(leg.getCause(), KVR_CAUSE_TEMPORARILY_UNAVAILABLE);
}

TEST(KVRCallLeg, FlagsCountsAndCauseFromSeveralThreads)
{
    TestLeg leg;
    const int kThreads = 8;
    const int kRounds = 20000;
    const uint32_t bits[kThreads] = {MEDIA_SUSPENDED, BREAK_APPS, IN_BRIDGE, BRIDGE_CALLER,
                                     MOVED,           HOLD_LIMITED, RUN_WORKFLOW, THREAD_ENDED};
    leg.setFlag(INBOUND);
    std::vector<std::thread> threads;
    std::vector<int> lost(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                leg.setFlag(bits[t]);
                leg.increaseInUse();
                if (leg.testFlag(bits[t]) != 1 || leg.testFlag(INBOUND) != 1)
                    ++lost[t];
                leg.clearFlag(bits[t]);
                leg.decreaseInUse();
            }
            leg.setCause(static_cast<KVRCause>(400 + t));
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(lost[t], 0) << "thread " << t;
    EXPECT_EQ(leg.getInUse(), 0);
    for (uint32_t bit : bits)
        EXPECT_EQ(leg.testFlag(bit), 0);
    EXPECT_EQ(leg.testFlag(INBOUND), 1);
    EXPECT_GE(leg.getCause(), 400);
    EXPECT_LT(leg.getCause(), 400 + kThreads);
}

} // namespace
