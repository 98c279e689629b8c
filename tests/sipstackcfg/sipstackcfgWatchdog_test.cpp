// Offer-answer configuration, manager handles and the two watchdogs on the
// toolkit layer's counters.
#include "sipstackcfg/sipstackcfg.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

TEST(SipstackcfgOfferAnswerCfgTest, ReadsItsTenKeys)
{
    char path[] = "/tmp/sipstackcfg-oa-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string text = "maxSessions=-5\nmaxStreams=7\nmessagePoolPageSize=2048\nmaxSessionsWithLocalCaps=3\n"
                             "capPoolPageSize=512\navgNumOfMediaFormatsPerCaps=6\nsetOneCodecPerMediaDescr=no\n"
                             "genLogFilters=DEBUG\ncapLogFilters=INFO,ERROR\nmsgLogFilters=LEAVE\nmaxCallLegs=3\n";
    ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
    close(fd);
    SstOaCfg cfg;
    std::memset(&cfg, 0xff, sizeof cfg);
    testing::internal::CaptureStdout();
    EXPECT_EQ(SipstackcfgOfferAnswerInitCfgFromFile(path, &cfg), 0);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(cfg.maxSessions, 4294967291u);
    EXPECT_EQ(cfg.maxStreams, 7u);
    EXPECT_EQ(cfg.messagePoolPageSize, 2048u);
    EXPECT_EQ(cfg.maxSessionsWithLocalCaps, 3u);
    EXPECT_EQ(cfg.capPoolPageSize, 512u);
    EXPECT_EQ(cfg.avgNumOfMediaFormatsPerCaps, 6u);
    EXPECT_EQ(cfg.setOneCodecPerMediaDescr, 0);
    EXPECT_EQ(cfg.genLogFilters, 1);
    EXPECT_EQ(cfg.capLogFilters, 10);
    EXPECT_EQ(cfg.msgLogFilters, 128);
    std::remove(path);

    // A missing file leaves the defaults.
    testing::internal::CaptureStdout();
    EXPECT_EQ(SipstackcfgOfferAnswerInitCfgFromFile(path, &cfg), 0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("failure - ignoring"), std::string::npos);
    EXPECT_EQ(cfg.maxStreams, 20u);
}

TEST(SipstackcfgManagersTest, CollectsEveryHandle)
{
    SstStack stack;
    std::memset(&stack, 0, sizeof stack);
    void** handles[] = {&stack.regClientMgr, &stack.pubClientMgr, &stack.callLegMgr, &stack.transactionMgr,
                        &stack.resolverMgr,  &stack.transportMgr, &stack.msgMgr,     &stack.logHandle,
                        &stack.authenticator, &stack.subsMgr,     &stack.transmitterMgr};
    char marks[11];
    for (int i = 0; i < 11; ++i)
        *handles[i] = &marks[i];
    SipstackcfgManagers managers;
    std::memset(&managers, 0, sizeof managers);
    managers.hStack = &stack;
    EXPECT_EQ(SipstackcfgInitStackGetManagers(&stack, &managers), 0);
    EXPECT_EQ(managers.hStack, &stack);
    EXPECT_EQ(managers.hRegClientMgr, &marks[0]);
    EXPECT_EQ(managers.hPubClientMgr, &marks[1]);
    EXPECT_EQ(managers.hCallLegMgr, &marks[2]);
    EXPECT_EQ(managers.hTransactionMgr, &marks[3]);
    EXPECT_EQ(managers.hResolverMgr, &marks[4]);
    EXPECT_EQ(managers.hTransportMgr, &marks[5]);
    EXPECT_EQ(managers.hMsgMgr, &marks[6]);
    EXPECT_EQ(managers.hLog, &marks[7]);
    EXPECT_EQ(managers.hAuthenticator, &marks[8]);
    EXPECT_EQ(managers.hSubsMgr, &marks[9]);
    EXPECT_EQ(managers.hTransmitterMgr, &marks[10]);
}

namespace {

class SipstackcfgWatchDogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::memset(&m_stack, 0, sizeof m_stack);
        m_stack.resources.callLeg[0].currNumOfUsedElements = 2;
        m_stack.resources.transport[9].currNumOfUsedElements = 4;
        ASSERT_EQ(SipstackcfgWatchDogInit(&m_stack, &m_watchDog), 0);
    }

    SstStack m_stack;
    SipstackcfgStackWatchDog m_watchDog;
};

} // namespace

TEST_F(SipstackcfgWatchDogTest, NothingCreatedReportsNothing)
{
    char text[2048] = "before:";
    int grown = 7;
    EXPECT_EQ(SipstackcfgWatchDogCheck(&m_watchDog, 0, &grown, text), 0);
    EXPECT_EQ(grown, 0);
    EXPECT_STREQ(text, "before:");
}

TEST_F(SipstackcfgWatchDogTest, GrownCountersAreAppendedInEntryOrder)
{
    m_stack.resources.callLeg[0].currNumOfUsedElements = 5;
    m_stack.resources.authenticator[1].currNumOfUsedElements = 1;
    m_stack.resources.transport[9].currNumOfUsedElements = 1; // fell: not reported
    m_stack.resources.stack[1].currNumOfUsedElements = 2;
    char text[2048] = "x:";
    int grown = 0;
    EXPECT_EQ(SipstackcfgWatchDogCheck(&m_watchDog, 0, &grown, text), 0);
    EXPECT_EQ(grown, 1);
    EXPECT_STREQ(text, "x:calls - 3 objs. generalPoolElements - 2 objs. Auth obj - 1 objs. ");
}

TEST_F(SipstackcfgWatchDogTest, WatchPointIsTheReferenceOfModeOne)
{
    m_stack.resources.callLeg[0].currNumOfUsedElements = 5;
    ASSERT_EQ(SipstackcfgWatchDogSetWatchPoint(&m_watchDog), 0);
    char text[2048] = "";
    int grown = 0;
    EXPECT_EQ(SipstackcfgWatchDogCheck(&m_watchDog, 1, &grown, text), 0);
    EXPECT_EQ(grown, 0);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(SipstackcfgWatchDogCheck(&m_watchDog, 0, &grown, text), 0);
    EXPECT_EQ(grown, 1);
    EXPECT_STREQ(text, "calls - 3 objs. ");

    text[0] = '\0';
    EXPECT_EQ(SipstackcfgWatchDogCheck(&m_watchDog, 2, &grown, text), -3);
    EXPECT_EQ(grown, 0);
    EXPECT_STREQ(text, "");
}

TEST_F(SipstackcfgWatchDogTest, EveryEntryWatchesItsOwnCounter)
{
    // Raise each counter by its position so the growth names the entry.
    SstResource* all = reinterpret_cast<SstResource*>(&m_stack.resources);
    for (int i = 0; i < 29; ++i)
        all[i].currNumOfUsedElements += uint32_t(100 + i);
    char text[4096] = "";
    int grown = 0;
    EXPECT_EQ(SipstackcfgWatchDogCheck(&m_watchDog, 0, &grown, text), 0);
    EXPECT_STREQ(text,
                 "calls - 100 objs. transcHandles - 102 objs. transcLists - 101 objs. inviteObjects - 104 objs. "
                 "inviteLists - 103 objs. transactions - 111 objs. transmitters - 112 objs. resolvers - 113 objs. "
                 "generalPoolElements - 108 objs. msgPoolElements - 107 objs. elementPoolElements - 109 objs. "
                 "timerPool - 110 objs. regClients - 105 objs. pubClients - 106 objs. connections - 114 objs. "
                 "connectionsNoOwners - 115 objs. connHash - 119 objs. ownersHash - 120 objs. "
                 "pQueueElements - 116 objs. pQueueEvents - 117 objs. readBuffers - 118 objs. "
                 "tlsEngines - 122 objs. tlsSessions - 121 objs. oolList - 123 objs. subscriptions - 124 objs. "
                 "notifications - 125 objs. Auth lists - 127 objs. Auth obj - 128 objs. ");
    EXPECT_STREQ(m_watchDog.entries[26].module, "Authenticator");
    EXPECT_STREQ(m_watchDog.entries[6].module, "Trx");
}

TEST_F(SipstackcfgWatchDogTest, FailingModuleIsReportedAndOthersStillFilled)
{
    m_stack.moduleStatus[SST_MODULE_RESOLVER] = -2;
    m_stack.moduleStatus[SST_MODULE_TRANSPORT] = -9;
    m_stack.resources.subscription[0].currNumOfUsedElements = 6;
    SstStackResources snapshot;
    EXPECT_EQ(SipstackcfgWatchDogGetStackResources(&m_stack, &snapshot), -2);
    EXPECT_EQ(snapshot.subscription[0].currNumOfUsedElements, 6u);
    EXPECT_EQ(snapshot.callLeg[0].currNumOfUsedElements, 2u);
    EXPECT_EQ(snapshot.transport[9].currNumOfUsedElements, 0u);
    char text[256] = "";
    int grown = 0;
    EXPECT_EQ(SipstackcfgWatchDogCheck(&m_watchDog, 0, &grown, text), -2);
    EXPECT_STREQ(text, "subscriptions - 6 objs. ");
}

TEST(SipstackcfgOaWatchDogTest, ReportsModuleAndResourceNames)
{
    SstOaMgr mgr;
    std::memset(&mgr, 0, sizeof mgr);
    mgr.resources.streams.currNumOfUsedElements = 3;
    SipstackcfgOaWatchDog watchDog;
    ASSERT_EQ(SipstackcfgOfferAnswerWatchDogInit(&mgr, &watchDog), 0);
    char text[256] = "";
    int grown = 1;
    EXPECT_EQ(SipstackcfgOfferAnswerWatchDogCheck(&watchDog, 0, &grown, text), 0);
    EXPECT_EQ(grown, 0);
    mgr.resources.sessions.currNumOfUsedElements = 1;
    mgr.resources.capPoolPages.currNumOfUsedElements = 2;
    EXPECT_EQ(SipstackcfgOfferAnswerWatchDogCheck(&watchDog, 0, &grown, text), 0);
    EXPECT_EQ(grown, 1);
    EXPECT_STREQ(text, "OfferAnswer - sessions, OfferAnswer - capPoolPages, ");
    ASSERT_EQ(SipstackcfgOfferAnswerWatchDogSetWatchPoint(&watchDog), 0);
    text[0] = '\0';
    EXPECT_EQ(SipstackcfgOfferAnswerWatchDogCheck(&watchDog, 1, &grown, text), 0);
    EXPECT_EQ(grown, 0);
    EXPECT_EQ(SipstackcfgOfferAnswerWatchDogCheck(&watchDog, 2, &grown, text), -3);
    mgr.status = -2;
    EXPECT_EQ(SipstackcfgOfferAnswerWatchDogCheck(&watchDog, 0, &grown, text), -2);
}
