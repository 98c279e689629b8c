// The SIP manager's rules: the RTP port range, the INFO period, the stack
// sizing from the leg limit and the status document.
#include <gtest/gtest.h>

#include "protocols/sip/SipConfigTestSupport.h"
#include "protocols/sip/toolkit/SipToolkit.h"
#include "tests/core/LogCapture.h"

TEST(sipManagerTest, RtpPortRangeTable)
{
    sipManager* m = sipManager::getInstance();
    LogCapture log;
    struct Case {
        int lower, upper;
        bool ok;
        int storedLower, storedUpper;
        const char* message;
    } cases[] = {
        {10000, 11000, true, 10000, 11000, nullptr},
        {10001, 10002, false, 10000, 11000, "Range of ports too small (0)"},
        {12001, 10000, true, 10000, 12002, "lower higher than upper(12001 -- 10000) will try swiching"},
        {5000, 5000, false, 10000, 12002, "Range of ports too small (0)"},
        {0, 100, false, 10000, 12002, "Error : Invalid lower port num(0)"},
        {100, 65536, false, 10000, 12002, "Invalid upper port num(65536)"},
        {10001, 65535, true, 10002, 65534, nullptr},
        {65533, 65535, false, 10002, 65534, "Range of ports too small (0)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.lower) + ".." + std::to_string(c.upper));
        int before = c.message != nullptr ? log.count(c.message) : 0;
        EXPECT_EQ(m->setRtpPortRange(c.lower, c.upper), c.ok);
        EXPECT_EQ(m->rtpPortLower.load(), c.storedLower);
        EXPECT_EQ(m->rtpPortUpper.load(), c.storedUpper);
        if (c.message != nullptr) {
            EXPECT_EQ(log.count(c.message), before + 1);
        }
    }
    m->setRtpPortRange(10000, 11000);
}

TEST(sipManagerTest, InfoTimeTable)
{
    sipManager* m = sipManager::getInstance();
    for (auto [given, stored] : {std::pair{5, 10}, {1, 10}, {9, 10}, {0, 0}, {30, 30}, {-3, -3}, {10, 10}}) {
        m->setInfoTime(given);
        EXPECT_EQ(m->infoTime.load(), stored) << given;
    }
}

TEST(sipManagerTest, StackSizingFromTheLegLimit)
{
    struct Case {
        unsigned limit;
        int queue, threads;
        bool debug;
        int legs, transactions, regClients, connections, processingQueue, readBuffers;
        unsigned filters;
    } cases[] = {
        {10, 0, 0, false, 30, 60, 20, 20, 90, 0, 0x1C},
        {101, 0, 0, false, 151, 303, 101, 101, 414, 0, 0x1C},
        {101, 500, 4, true, 151, 303, 101, 101, 500, 250, 0x1F},
        {1000, 0, 2, false, 1500, 3000, 1000, 1000, 4010, 2005, 0x1C},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        SipStackSizing s = computeStackSizing(c.limit, c.queue, c.threads, c.debug);
        EXPECT_EQ(s.maxCallLegs, c.legs);
        EXPECT_EQ(s.maxTransactions, c.transactions);
        EXPECT_EQ(s.maxRegClients, c.regClients);
        EXPECT_EQ(s.maxConnections, c.connections);
        EXPECT_EQ(s.processingQueueSize, c.processingQueue);
        EXPECT_EQ(s.numOfReadBuffers, c.readBuffers);
        EXPECT_EQ(s.logFilters, c.filters);

        sipManager* m = sipManager::getInstance();
        m->localAddresses = {"127.0.0.1", "10.1.1.1"};
        m->localPorts = {5070, 5070};
        siptk::StackConfig config;
        fillStackConfig(*m, s, config);
        EXPECT_EQ(config.maxCallLegs, c.legs);
        EXPECT_EQ(config.udpAddresses.size(), 2u);
        EXPECT_FALSE(config.tcpEnabled);
        EXPECT_EQ(config.callLogFilters, c.filters);
        EXPECT_EQ(config.transmitterLogFilters, c.filters);
        EXPECT_EQ(config.generalLingerTimer, 8000);
    }
}

TEST(sipManagerTest, InterfaceCacheIsKeyedByHost)
{
    sipManager* m = sipManager::getInstance();
    LogCapture log;
    ZQString first = m->getInterfaceForDestination(ZQString("127.0.0.1:5060"));
    ZQString second = m->getInterfaceForDestination(ZQString("127.0.0.1:5070"));
    EXPECT_EQ(narrow(first), "127.0.0.1");
    EXPECT_EQ(narrow(second), "127.0.0.1");
    EXPECT_LE(log.count("will be used for dest ip : 127.0.0.1"), 1);
    EXPECT_EQ(m->interfaceCache.count(ZQString("127.0.0.1")), 1u);
    m->setDefaultMgAddress(ZQString("10.7.7.7"));
    EXPECT_EQ(narrow(m->getInterfaceForDestination(ZQString(""))), "10.7.7.7");
    EXPECT_EQ(narrow(m->getInterfaceForDestination(ZQString("*"))), "10.7.7.7");
}

TEST(sipManagerTest, StatusDocument)
{
    SipConfigDir conf;
    conf.writeSip("<PLQMGConfig><EnableAutoProfile>true</EnableAutoProfile></PLQMGConfig>"
                  "<CodecList><codecID>G711u</codecID></CodecList><Profiles>"
                  "<Profile><profileID>fixed</profileID><userName>f</userName><password>p</password>"
                  "<remoteSipHost>10.0.0.5:5060</remoteSipHost><context>c1</context></Profile>"
                  "<Profile><profileID>anyport</profileID><userName>a</userName><password>p</password>"
                  "<remoteSipHost>10.0.0.6:*</remoteSipHost></Profile>"
                  "<Profile><profileID>dyn</profileID><userName>d</userName><password>p</password></Profile>"
                  "</Profiles>");
    ASSERT_TRUE(SipConfigDir::reader()->read(false));
    std::string xml = narrow(sipManager::getInstance()->getStatusXml()->toString());
    std::string compact;
    for (char c : xml) {
        if (c != '\n' && c != ' ' && c != '\t' && c != '\r')
            compact += c;
    }
    EXPECT_EQ(compact,
              "<Status><Registrations><Profiles>"
              "<Profile><ProfileID>anyport</ProfileID><UserName>a</UserName><Host>10.0.0.6</Host><Context>default"
              "</Context><RegistrationStatus>NA</RegistrationStatus><Availability>NA</Availability></Profile>"
              "<Profile><ProfileID>dyn</ProfileID><UserName>d</UserName><Host>*</Host><Context>default</Context>"
              "<RegistrationStatus>UnRegistered</RegistrationStatus><Availability>NA</Availability></Profile>"
              "<Profile><ProfileID>fixed</ProfileID><UserName>f</UserName><Host>10.0.0.5</Host><Context>c1"
              "</Context><RegistrationStatus>NA</RegistrationStatus><Availability>Down</Availability></Profile>"
              "</Profiles></Registrations></Status>");
}

TEST(sipManagerTest, ResourceReportPastNinetyPercentOfTransactions)
{
    sipManager* m = sipManager::getInstance();
    siptk::Stack stack;
    siptk::StackConfig config;
    config.maxTransactions = 100;
    config.maxCallLegs = 10;
    stack.constructOffline(config, nullptr);
    std::vector<siptk::Transaction*> open;
    auto take = [&](int n) {
        for (int i = 0; i < n; ++i) {
            siptk::Transaction* t = nullptr;
            ASSERT_EQ(stack.createTransaction(nullptr, &t), siptk::SIPTK_OK);
            open.push_back(t);
        }
    };
    LogCapture log;
    m->m_stack = &stack;
    m->debugSIP = false;
    take(90);
    m->logResourceUsage();
    EXPECT_EQ(log.count("about to reach the limit"), 0) << "90 % is not above 90 %";
    EXPECT_EQ(log.count("No. of Transcs"), 0);
    m->debugSIP = true;
    m->logResourceUsage();
    EXPECT_EQ(log.count("No. of Transcs\tallocated : 100\tcreated : 90"), 1);
    m->debugSIP = false;
    take(1);
    m->logResourceUsage();
    EXPECT_EQ(log.count("Number of current transactions is about to reach the limit."), 1);
    EXPECT_EQ(log.count("No. of call-legs\tallocated : 10\tcreated : 0"), 2);
    EXPECT_EQ(log.count("No. of timerpool"), 2);
    m->m_stack = nullptr;
    for (siptk::Transaction* t : open)
        t->terminate();
    EXPECT_EQ(stack.resources().transactions.created, 0u);
}
