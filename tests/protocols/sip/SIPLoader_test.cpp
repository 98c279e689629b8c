// The plug-in's entry: what registerPlugins hands the core, the status
// command and a reload before the stack is up.
#include <gtest/gtest.h>

#include "protocols/sip/SIPLoader.h"
#include "protocols/sip/SipConfigTestSupport.h"
#include "tests/core/LogCapture.h"

namespace {

// Records what the plug-in registers; everything else is never called here.
class RecordingManager : public IkvrPluginManager {
public:
    void registerCodecPluginFactory(const ZQString&, KvrPluginFactory<KVRCodec>*) override {}
    // Keeps the latest registration; another call would replace the protocol and factory the test
    // looks at.
    void registerCallLegPluginFactory(const ZQString& protocol, KvrPluginFactory<KVRCallLeg>* factory) override
    {
        legProtocol = narrow(protocol);
        legFactory = factory;
    }
    void registerFilePluginFactory(const ZQString&, KvrPluginFactory<KVRFile>*) override {}
    void registerPluginLoader(KvrPluginLoaderBase* l) override { loader = l; }
    KVRCallLeg* getNewCallLeg(const ZQString&) override { return nullptr; }
    KVRCodecPtr getNewCodec(const ZQString&) override { return KVRCodecPtr(); }
    bool hasCodecFactory(const ZQString&) override { return false; }
    KVRFile* getNewFile(const ZQString&, unsigned int) override { return nullptr; }
    void addAppNode(const ZQString&, KVRAppFunction, const ZQString&, const ZQString&) override {}
    void addCommandNode(const ZQString& name, KVRCmdFunction function, const ZQString& description,
                        const ZQString& arguments) override
    {
        commandName = narrow(name);
        command = function;
        commandDescription = narrow(description);
        commandArguments = narrow(arguments);
    }
    bool needToDumpAudioData(const ZQString&) override { return false; }
    ZQString getAudioDumpBasePath() override { return ZQString(); }
    bool AddAudioDumpConfig(const ZQString&, const ZQString&) override { return false; }
    std::vector<ZQString> getFilterUrls() override { return m_filters; }
    bool saveFilterUrls() override { return false; }
    bool clearFilterUrls() override { return false; }

    std::string legProtocol;
    // Factory and loader are held as plain pointers and not released by this class. The test does
    // that once it has finished with them.
    KvrPluginFactory<KVRCallLeg>* legFactory = nullptr;
    KvrPluginLoaderBase* loader = nullptr;
    std::string commandName, commandDescription, commandArguments;
    KVRCmdFunction command = nullptr;

private:
    std::vector<ZQString> m_filters;
};

} // namespace

TEST(SIPLoaderTest, RegistersFactoryLoaderAndStatusCommand)
{
    SipConfigDir conf;
    // Has to exist before the command and the reload run, as their log lines are counted below.
    LogCapture log;
    RecordingManager manager;
    registerPlugins(&manager);
    EXPECT_EQ(manager.legProtocol, "sip");
    // The pointers are used further down, so a null one ends the test here instead of crashing it.
    ASSERT_NE(manager.legFactory, nullptr);
    ASSERT_NE(manager.loader, nullptr);
    EXPECT_EQ(manager.commandName, "getPluginStatus_sip");
    EXPECT_EQ(manager.commandDescription, "Get SIP Connections details");
    EXPECT_EQ(manager.commandArguments, "");
    ASSERT_NE(manager.command, nullptr);

    // Only the default profile: Status/Registrations/Profiles without a
    // Profile.
    conf.writeSip("<PLQMGConfig><EnableAutoProfile>true</EnableAutoProfile></PLQMGConfig>"
                  "<CodecList><codecID>G711u</codecID></CodecList>");
    // Read after the file is written and before the command runs, so that the status is asked for
    // with this configuration in place.
    ASSERT_TRUE(SipConfigDir::reader()->read(false));
    std::vector<ZQString> output;
    EXPECT_EQ(manager.command(nullptr, ZQString(), output), 0);
    // The command adds its whole XML as one string; the size is asserted because output[0] is read
    // next.
    ASSERT_EQ(output.size(), 1u);
    std::string xml = narrow(output[0]);
    EXPECT_NE(xml.find("<Status>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<Registrations>"), std::string::npos) << xml;
    // The closing bracket matters: "<Profiles>" does not contain "<Profile>", so an empty list
    // still passes.
    EXPECT_EQ(xml.find("<Profile>"), std::string::npos) << xml;
    EXPECT_EQ(log.count("Http request for SIP status recvd"), 1);

    // The result is 1 even though nothing is reloaded, so the log line is what shows that the call
    // stopped early.
    EXPECT_EQ(manager.loader->reload(&manager), 1);
    EXPECT_EQ(log.count("SIP Stack not Initialized, not reloading"), 1);
    // A leg goes back to the factory that made it. Destroying null is accepted and also returns 0.
    KVRCallLeg* leg = manager.legFactory->create();
    EXPECT_NE(leg, nullptr);
    EXPECT_EQ(manager.legFactory->destroy(leg), 0);
    EXPECT_EQ(manager.legFactory->destroy(nullptr), 0);
    // Comes after the last use of both objects; the manager still has the pointers but does
    // nothing more with them.
    manager.legFactory->release();
    manager.loader->release();
}
