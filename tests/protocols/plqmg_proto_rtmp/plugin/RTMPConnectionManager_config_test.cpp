// rtmp.xml, profiles and automatic profiles, the configuration command's
// argument rows and the status document, on a manager without its thread.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocols/plqmg_proto_rtmp/RTMPConnectionManager.h"
#include "tests/protocols/plqmg_proto_rtmp/plugin/RtmpSimPeer.h"

namespace {

// Copies the converted text into a std::string before the temporary goes, which also lets gtest
// compare and print it.
std::string mb(const ZQString& s)
{
    return std::string(s.toMultiByte().c_str());
}

// The manager is built directly instead of through getInstance, so no thread takes messages from
// its queue or connects its registries. Tests load XML through load() and read the result back
// from the manager.
class ManagerConfig : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The protocol is static and outlives each manager. One test leaves it at RTMPS, so
        // without this reset the URLs expected elsewhere would depend on the order of the tests.
        RTMPConnectionManager::s_connectionProtocol = ZQString("rtmp");
        dir = rtmpsim::makeTempDir("rtmpconf");
        manager = RTMPConnectionManagerPtr(new RTMPConnectionManager(nullptr));
    }
    void TearDown() override { rtmpsim::removeDir(dir); }

    // May be called more than once in a test: the file is overwritten and the same manager reads
    // it again.
    void load(const std::string& xml)
    {
        std::string path = dir + "/rtmp.xml";
        rtmpsim::writeFile(path, xml);
        manager->loadConfigFile(ZQString(path.c_str()));
    }

    // Flattens the table to "key=URL" strings in its own iteration order, so one comparison covers
    // number, keys, URLs and order.
    std::vector<std::string> legKeys()
    {
        std::vector<std::string> keys;
        for (auto& [key, connection] : manager->legRegistries())
            keys.push_back(mb(key) + "=" + mb(connection->getURL()));
        return keys;
    }

    std::string dir;
    RTMPConnectionManagerPtr manager;
};

TEST_F(ManagerConfig, RegistriesAndProfilesWithDefaultsDiscardsAndDuplicates)
{
    load(R"(<kvr>
  <registrations>
    <LegService>
      <Server host=" 127.0.0.1:9 "> S </Server>
      <Server host="">X</Server>
      <Server host="127.0.0.1:8"></Server>
      <Server host="127.0.0.1:9">T</Server>
      <Server host="127.0.0.1:9">S</Server>
    </LegService>
    <ControlService><Server host="127.0.0.1:7">C</Server></ControlService>
  </registrations>
  <Profiles>
    <EnableAutoProfile>True</EnableAutoProfile>
    <DefaultContext>ctx</DefaultContext>
    <Profile><ProfileID>p1</ProfileID><Server>h</Server><Application>a</Application>
      <Instance>i</Instance><Context>c</Context><PassCode> pc </PassCode></Profile>
    <Profile><ProfileID>p2</ProfileID><Server>h</Server><Application>a</Application></Profile>
    <Profile><ProfileID>p3</ProfileID><Server>h</Server><Application>a</Application><Instance/><Context></Context></Profile>
    <Profile><ProfileID>p4</ProfileID><Application>a</Application></Profile>
    <Profile><ProfileID>p1</ProfileID><Server>h2</Server><Application>b</Application></Profile>
  </Profiles>
  <CallLegs><Audio><SilenceLevel>5</SilenceLevel></Audio></CallLegs>
</kvr>)");
    // The document names no protocol, so the value from SetUp stays in force.
    EXPECT_EQ(mb(RTMPConnectionManager::s_connectionProtocol), "rtmp");
    EXPECT_EQ(legKeys(), (std::vector<std::string>{"S@127.0.0.1:9=rtmp://127.0.0.1:9/registry/S",
                                                   "T@127.0.0.1:9=rtmp://127.0.0.1:9/registry/T"}));
    auto controls = manager->controlRegistries();
    ASSERT_EQ(controls.size(), 1u);
    EXPECT_EQ(mb(controls.begin()->second->getURL()), "rtmp://127.0.0.1:7/registry/C");
    // Category 1 marks a control registry; it comes from the ControlService element, not from an
    // attribute.
    EXPECT_EQ(controls.begin()->second->getCategory(), 1);
    // The passcode of a registry is fixed and not read from the file.
    EXPECT_EQ(mb(controls.begin()->second->getPasscode()), "service");

    EXPECT_FALSE(manager->autoProfiles()); // "True" is not "true"
    EXPECT_EQ(mb(manager->defaultContext()), "ctx");
    EXPECT_EQ(mb(manager->defaultPasscode()), "");
    RtmpProfilePtr p1 = manager->findProfileById(ZQString("p1"));
    ASSERT_TRUE(p1);
    EXPECT_EQ(mb(p1->URL), "rtmp://h2/b/_definst_"); // the later p1 is in force
    RtmpProfilePtr p2 = manager->findProfileById(ZQString("p2"));
    ASSERT_TRUE(p2);
    EXPECT_EQ(mb(p2->Instance), "_definst_");
    // A profile without a Context gets the built-in "default" even though the document sets
    // DefaultContext to ctx.
    EXPECT_EQ(mb(p2->Context), "default");
    EXPECT_EQ(mb(p2->PassCode), "");
    RtmpProfilePtr p3 = manager->findProfileById(ZQString("p3"));
    ASSERT_TRUE(p3);
    // An element that is present but empty counts as given: the instance stays empty and the URL
    // ends in a slash, unlike p2, where the absent element takes the default.
    EXPECT_EQ(mb(p3->URL), "rtmp://h/a/");
    EXPECT_EQ(mb(p3->Context), "");
    // A profile without a Server is left out altogether.
    EXPECT_FALSE(manager->findProfileById(ZQString("p4")));
    // This is p2's composed URL. With automatic profiles off, the unknown URL in the next check
    // finds nothing and creates nothing.
    EXPECT_TRUE(manager->findProfileByUrl(ZQString("rtmp://h/a/_definst_")));
    EXPECT_FALSE(manager->findProfileByUrl(ZQString("rtmp://other/x/y")));
    EXPECT_TRUE(manager->getCallLegsNode());
    EXPECT_FALSE(manager->getAuxConnectionPoolNode());
}

TEST_F(ManagerConfig, ProtocolAsWrittenAndDefaultPassCode)
{
    // The protocol is trimmed and accepted in capitals, but its case is kept and carried into each
    // profile URL.
    load(R"(<r><ConnectionProtocolType> RTMPS </ConnectionProtocolType>
  <Profiles><DefaultPassCode>dp</DefaultPassCode>
    <Profile><ProfileID>p</ProfileID><Server>h</Server><Application>a</Application><PassCode> pc </PassCode></Profile>
    <Profile><ProfileID>q</ProfileID><Server>h</Server><Application>a</Application></Profile>
  </Profiles></r>)");
    EXPECT_EQ(mb(RTMPConnectionManager::s_connectionProtocol), "RTMPS");
    EXPECT_EQ(mb(manager->findProfileById(ZQString("p"))->URL), "RTMPS://h/a/_definst_");
    // The configuration tree already trims element text.
    EXPECT_EQ(mb(manager->findProfileById(ZQString("p"))->PassCode), "pc");
    // Only a profile without a PassCode of its own takes the default one; p above keeps pc.
    EXPECT_EQ(mb(manager->findProfileById(ZQString("q"))->PassCode), "dp");

    load("<r><ConnectionProtocolType>http</ConnectionProtocolType></r>");
    EXPECT_EQ(mb(RTMPConnectionManager::s_connectionProtocol), "RTMPS"); // an invalid value keeps what was
}

TEST_F(ManagerConfig, AutomaticProfiles)
{
    // Spaces around the value do no harm, while its case matters, as the "True" of the earlier
    // test shows.
    load(R"(<r><Profiles><EnableAutoProfile> true </EnableAutoProfile><DefaultPassCode>dp</DefaultPassCode></Profiles></r>)");
    ASSERT_TRUE(manager->autoProfiles());
    struct {
        const char* url;
        const char* server;
        const char* application;
        const char* instance;
    } rows[] = {
        {"rtmp://h/app/inst", "h", "app", "inst"},
        {"rtmp://h/app", "h", "app", "app"},
        {"rtmp://h", "h", "h", "h"},
        {"rtmp://h/app/inst/deeper", "h", "app", "inst/deeper"},
    };
    for (const auto& row : rows) {
        // No profile is configured for these URLs; the lookup itself creates one.
        RtmpProfilePtr profile = manager->findProfileByUrl(ZQString(row.url));
        ASSERT_TRUE(profile) << row.url;
        EXPECT_EQ(mb(profile->ProfileID), row.url);
        EXPECT_EQ(mb(profile->URL), row.url);
        EXPECT_EQ(mb(profile->Server), row.server) << row.url;
        EXPECT_EQ(mb(profile->Application), row.application) << row.url;
        EXPECT_EQ(mb(profile->Instance), row.instance) << row.url;
        EXPECT_EQ(mb(profile->Context), "default");
        EXPECT_EQ(mb(profile->PassCode), "dp");
        // Pointers are compared on purpose: a second lookup must return the stored profile instead
        // of making another, and the URL also serves as its ID.
        EXPECT_EQ(manager->findProfileByUrl(ZQString(row.url)).Ptr(), profile.Ptr());
        EXPECT_EQ(manager->findProfileById(ZQString(row.url)).Ptr(), profile.Ptr());
    }
}

TEST_F(ManagerConfig, MissingOrBrokenFileLeavesNothing)
{
    // Neither an absent file nor, next, one that is not well-formed may throw or leave half a
    // configuration behind.
    manager->loadConfigFile(ZQString((dir + "/absent.xml").c_str()));
    load("<r><unclosed></r>");
    EXPECT_FALSE(manager->getCallLegsNode());
    EXPECT_TRUE(manager->legRegistries().empty());
    std::string status = mb(manager->getStatus()->toString());
    // Tag names without the closing bracket match with or without attributes and also when the
    // element is empty.
    for (const char* part : {"<Status>", "<Registrations>", "<LegService", "<ControlService", "LegServicesCount>0<",
                             "<LegServices"})
        EXPECT_NE(status.find(part), std::string::npos) << part << " in " << status;
}

TEST_F(ManagerConfig, ConfigurationCommandRows)
{
    // The command reads action, service, URL, passcode, name, while the posted parameters are
    // onRequest, name, URL, passcode. A missing name becomes admin and a missing passcode an empty
    // string. Words match in any case and spaces are trimmed. One empty field at either end is
    // tolerated, but not one in the middle or two in front, and fewer than three or more than five
    // fields are refused.
    struct Row {
        const char* arguments;
        bool posted;
        // 14 asks for a leg service, 15 for a control service. Like params, it is compared only
        // for rows that post a message.
        int kind;
        std::vector<std::string> params;
    } rows[] = {
        {"createservice,legservice,rtmp://host/app/inst", true, 14, {"onRequest", "admin", "rtmp://host/app/inst", ""}},
        {"createService, ControlService , rtmp://host/app/inst,code,name", true, 15,
         {"onRequest", "name", "rtmp://host/app/inst", "code"}},
        {",createService,LegService,rtmp://h/a/i,", true, 14, {"onRequest", "admin", "rtmp://h/a/i", ""}},
        {"createService,LegService", false, 0, {}},
        {"createService,LegService,u,p,n,extra", false, 0, {}},
        {"addNode,LegService,rtmp://h/a/i,code", false, 0, {}},
        {"deleteNode", false, 0, {}},
        {"", false, 0, {}},
        {",", false, 0, {}},
        {"createService,,rtmp://h/a/i", false, 0, {}},
        {"createService,Other,rtmp://h/a/i", false, 0, {}},
        {"make,LegService,rtmp://h/a/i,secret", false, 0, {}},
        {",,createService,LegService,u", false, 0, {}}, // empty first field
    };
    RtmpMGMessageQueuePtr queue = manager->getMessageQueue();
    for (const Row& row : rows) {
        EXPECT_EQ(manager->changePluginConf(ZQString(row.arguments)), row.posted) << row.arguments;
        // Popped right after the call, so that each row starts with an empty queue. A refused row
        // must leave nothing here, which pop reports as a null pointer.
        RtmpMGMessagePtr message = queue->pop();
        // Has to be fatal: the checks after it dereference the message.
        ASSERT_EQ(bool(message), row.posted) << row.arguments;
        if (!message)
            continue;
        EXPECT_EQ(message->kind, row.kind);
        EXPECT_EQ(mb(message->sourceId), "AdminAPI");
        std::vector<std::string> params;
        for (auto& p : message->params)
            params.push_back(mb(p));
        EXPECT_EQ(params, row.params) << row.arguments;
    }
}

TEST_F(ManagerConfig, TasksRouteByCategory)
{
    // For these categories the manager handles the task itself, whatever the name.
    for (int category : {0, 1, 5})
        EXPECT_EQ(manager->getService(ZQString("any"), category).Ptr(), manager.Ptr()) << category;
    // No service has been created, so the remaining categories find none; unknown numbers such as
    // 6 and -1 also end in null.
    for (int category : {2, 3, 4, 6, -1})
        EXPECT_FALSE(manager->getService(ZQString("rtmp://h/a/i"), category)) << category;
    // The result is a text key, not a readable phrase; 486 is SIP's Busy Here.
    EXPECT_EQ(mb(manager->getCauseText(486)), "kvr.cause.busyHere");
}

TEST_F(ManagerConfig, LegServiceWithoutProfileEndsAtOnce)
{
    // The null profile is the point: the service must end in its constructor without opening a
    // connection, though the URL is well formed.
    RTMPCallLegServicePtr service(new RTMPCallLegService(ZQString("rtmp://127.0.0.1:9/a/i"), ZQString("S"), ZQString(),
                                                         ZQString(), RtmpProfilePtr()));
    EXPECT_TRUE(service->isEnded());
    EXPECT_FALSE(service->isConnected());
    EXPECT_FALSE(service->getConnection());
    RtmpMGMessagePtr message(new RtmpMGMessage());
    // An ended service reports the message as not sent.
    EXPECT_FALSE(service->send(message));
    // There is no connection to read from, so the call has to return without touching one; the
    // test passes if it does.
    service->onMessage();
}

} // namespace
