// sip.xml and videoqualitylevels.xml: defaults and bounds of the global
// settings, the first read against a reload, the profile records, the
// duplicates, the change codes of a reload and the automatic "default".
#include <gtest/gtest.h>

#include "protocols/sip/SipConfigTestSupport.h"
#include "tests/core/LogCapture.h"

namespace {

// The codec list is the one element a read cannot do without, so nearly each sip.xml built below
// carries it. It stands beside PLQMGConfig, not inside it, and its single G711u is also what a
// profile without its own supportedCodecs ends up with.
const char kCodecs[] = "<CodecList><codecID>G711u</codecID></CodecList>";

// Puts the settings inside PLQMGConfig and adds the codec list after the closing tag, so the read
// succeeds and a caller can still append a Profiles element to the result.
std::string config(const std::string& settings)
{
    return "<PLQMGConfig>" + settings + "</PLQMGConfig>" + kCodecs;
}

// A record that is complete enough to be kept. The user name is the id with a "u" in front, so
// profile("dyn") is found by the user "udyn". What is passed as extra follows the password inside
// the same Profile element.
std::string profile(const std::string& id, const std::string& extra = "")
{
    return "<Profile><profileID>" + id + "</profileID><userName>u" + id + "</userName><password>pw</password>" +
           extra + "</Profile>";
}

// The manager is a singleton, so settings and profiles last from one read to the next within a
// test; a test that needs defaults again calls resetManager. The pointer m is taken once and still
// used after such a reset, while the tests fetch the reader anew. Log counts add up over the whole
// test, not per read.
class ConfigReaderTest : public ::testing::Test {
protected:
    SipConfigDir m_conf;
    LogCapture m_log;
    sipManager* m = sipManager::getInstance();
};

} // namespace

// With the codec list alone the read succeeds and the settings keep their built-in values. No
// "default" profile appears either, because nothing turned the automatic one on.
TEST_F(ConfigReaderTest, MissingPLQMGConfigKeepsEveryDefault)
{
    m_conf.writeSip(kCodecs);
    ASSERT_TRUE(SipConfigDir::reader()->read(false));
    EXPECT_EQ(m->rtpPortLower.load(), 10000);
    EXPECT_EQ(m->rtpPortUpper.load(), 11000);
    EXPECT_EQ(m->sipPort.load(), 5060);
    EXPECT_EQ(m->pingTime.load(), 60);
    EXPECT_EQ(m->registrationExpiration.load(), 120);
    EXPECT_FALSE(SipConfigDir::reader()->findProfile(ZQString("default")));
}

TEST_F(ConfigReaderTest, MissingOrBrokenFilesFailTheRead)
{
    // Nothing has been written yet, so this read fails for want of sip.xml and never reaches the
    // check for codecs. That is why the codec error below is counted once, not twice.
    EXPECT_FALSE(SipConfigDir::reader()->read(false));
    m_conf.writeSip("<PLQMGConfig><pingTime>7</pingTime></PLQMGConfig>");
    EXPECT_FALSE(SipConfigDir::reader()->read(false));
    EXPECT_EQ(m_log.count("Error : No codecs found"), 1);
    // A failed read is not rolled back: the settings are applied before the codec list is looked
    // at, so 7 has already replaced the default of 60.
    EXPECT_EQ(m->pingTime.load(), 7) << "settings before the codec list stay applied";
    m_conf.write("sip.xml", "<SIPConfig><broken></SIPConfig>");
    EXPECT_FALSE(SipConfigDir::reader()->read(true));
    // The read without a file and the one with the unclosed element both log this text, the second
    // one on a reload.
    EXPECT_GE(m_log.count("not found or Invalid XML"), 2);
}

TEST_F(ConfigReaderTest, GlobalSettingRules)
{
    // Each row gives the settings text, whether it is read as a reload, and the values expected
    // afterwards. Settings a row does not mention are expected at their defaults: ports 10000 to
    // 11000, dtmfTime 80, expiration 120, infoTime 10 and sessionExpires 3600.
    struct Case {
        const char* settings;
        bool reload;
        // Port limits are pulled inwards to even numbers: 12001 to 65535 becomes 12002 to 65534,
        // and 20001 to 20002 leaves no range, so the defaults stay. A dtmfTime of 40 and of 200 is
        // taken, 39 and 201 are not. An expiration of 5000 is cut to 3600 on a first read but
        // ignored on a reload. An infoTime of 5 gives 10 while 0 stays 0, and a sessionExpires of
        // 10 is raised to 90.
        int lower, upper, dtmf, expiration, info, sessionExpires;
    } cases[] = {
        {"<portLowerLimit>0</portLowerLimit><portUpperLimit>0</portUpperLimit>", false, 10000, 11000, 80, 120, 10, 3600},
        {"<portLowerLimit>20001</portLowerLimit><portUpperLimit>20002</portUpperLimit>", false, 10000, 11000, 80, 120,
         10, 3600},
        {"<portLowerLimit>12001</portLowerLimit><portUpperLimit>65535</portUpperLimit>", false, 12002, 65534, 80, 120,
         10, 3600},
        {"<dtmfTime>39</dtmfTime><registrationExpiration>0</registrationExpiration>", false, 10000, 11000, 80, 120, 10,
         3600},
        {"<dtmfTime>40</dtmfTime><registrationExpiration>5000</registrationExpiration><infoTime>5</infoTime>", false,
         10000, 11000, 40, 3600, 10, 3600},
        {"<dtmfTime>201</dtmfTime><registrationExpiration>5000</registrationExpiration>", true, 10000, 11000, 80, 120,
         10, 3600},
        {"<dtmfTime>200</dtmfTime><registrationExpiration>300</registrationExpiration><sessionExpires>10"
         "</sessionExpires><infoTime>0</infoTime>",
         true, 10000, 11000, 200, 300, 0, 90},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        // A refused value leaves the current one in place, so each row has to start from the
        // defaults. Without the reset the 12002 set by the third row would still be there in the
        // fourth, which names no ports and expects 10000.
        SipConfigDir::resetManager();
        m_conf.writeSip(config(c.settings));
        ASSERT_TRUE(SipConfigDir::reader()->read(c.reload));
        EXPECT_EQ(m->rtpPortLower.load(), c.lower);
        EXPECT_EQ(m->rtpPortUpper.load(), c.upper);
        EXPECT_EQ(m->dtmfTime.load(), c.dtmf);
        EXPECT_EQ(m->registrationExpiration.load(), c.expiration);
        EXPECT_EQ(m->infoTime.load(), c.info);
        EXPECT_EQ(m->sessionExpires.load(), c.sessionExpires);
    }
    // Counted after the loop, over all rows: each message has to come from exactly one of them.
    // The port messages belong to the first two rows, and the second quotes the limits as they
    // were written, before any rounding.
    EXPECT_EQ(m_log.count("Range of ports too small (0)"), 1);
    EXPECT_EQ(m_log.count("Error setting RTP Port Limits (20001 and 20002)"), 1);
    // Comes from the reload row with 5000 alone. The first reads with 0 and with 5000 settle on
    // 120 and 3600 without this line.
    EXPECT_EQ(m_log.count("Registration expiration value is not valid - using previous value : 120"), 1);
}

TEST_F(ConfigReaderTest, StartOnlySettingsAreNotReloaded)
{
    // Covers two conversions as well: a negative queue size is stored as 0, and the flag is
    // recognised in capitals.
    m_conf.writeSip(config("<SipPort>5070</SipPort><messageQueueSize>-4</messageQueueSize><tcpEnable>TRUE</tcpEnable>"));
    ASSERT_TRUE(SipConfigDir::reader()->read(false));
    EXPECT_EQ(m->sipPort.load(), 5070);
    EXPECT_EQ(m->messageQueueSize.load(), 0);
    EXPECT_TRUE(m->tcpEnable.load());
    // Both settings change in the file, but only one may change in the manager. The port stays at
    // 5070, while tcpEnable follows the reload, where "no" counts as false.
    m_conf.writeSip(config("<SipPort>5080</SipPort><tcpEnable>no</tcpEnable>"));
    ASSERT_TRUE(SipConfigDir::reader()->read(true));
    EXPECT_EQ(m->sipPort.load(), 5070);
    EXPECT_FALSE(m->tcpEnable.load());
}

TEST_F(ConfigReaderTest, CodecListAndH264Levels)
{
    // Three entries give a list of two, because the repeated G711U is dropped and the order of the
    // rest is kept. The H264 entry names no device, so its profileLevel is stored and no quality
    // level is looked up.
    m_conf.writeSip("<CodecList><codecID>G711U</codecID><codecID>G711U</codecID>"
                    "<codecID profileLevel=\"42e01f\">H264</codecID></CodecList>");
    ASSERT_TRUE(SipConfigDir::reader()->read(false));
    ConfigReader* r = SipConfigDir::reader();
    ASSERT_EQ(r->codecList.size(), 2u);
    EXPECT_EQ(narrow(r->codecList[0]), "G711U");
    EXPECT_EQ(narrow(r->codecList[1]), "H264");
    EXPECT_EQ(narrow(r->profileLevel), "42e01f");
    EXPECT_FALSE(r->videoQualityLevel);

    // From here on the codec list is changed by reloads, so it is not among the settings fixed at
    // the start. An unknown device does not fail the read: a level built into the code is used and
    // the log says so. The codec name is written in lower case here and is still treated as H264.
    m_conf.writeSip("<CodecList><codecID deviceid=\"phone9\" qualitylevelid=\"x\">h264</codecID></CodecList>");
    ASSERT_TRUE(r->read(true));
    ASSERT_TRUE(r->videoQualityLevel);
    EXPECT_EQ(narrow(r->videoQualityLevel->fmtp), "profile-level-id=420016;max-br=512");
    EXPECT_EQ(m_log.count("No video quality level exists for deviceId=phone9; using default hardcoded level"), 1);

    // The device is asked for as "CAM" here and as "cam" in the next reload, and both find it, so
    // case does not matter in the device id.
    m_conf.writeSip("<CodecList><codecID deviceid=\"CAM\" qualitylevelid=\"SD\">H264</codecID></CodecList>");
    ASSERT_TRUE(r->read(true));
    EXPECT_EQ(narrow(r->videoQualityLevel->fmtp), "sd-fmtp");
    m_conf.writeSip("<CodecList><codecID deviceid=\"cam\" qualitylevelid=\"uhd\">H264</codecID></CodecList>");
    ASSERT_TRUE(r->read(true));
    EXPECT_EQ(narrow(r->videoQualityLevel->fmtp), "hd-fmtp") << "falls back to the device's first level";
}

TEST_F(ConfigReaderTest, QualityLevelFileRules)
{
    ConfigReader* r = SipConfigDir::reader();
    // The root element is accepted in capitals. The quality level has no id and is skipped, which
    // leaves a known device with an empty list, yet the load as a whole succeeds.
    m_conf.writeLevels("<DEVICES><device deviceid=\"d\"><qualitylevel fmtp=\"f\"/></device></DEVICES>");
    ASSERT_TRUE(r->loadVideoQualityLevels(false));
    // A lookup on a device with no levels has to come back empty for both values of the last
    // argument, as there is no first level to fall back to.
    EXPECT_FALSE(r->findVideoQualityLevel(ZQString("d"), ZQString("any"), true)) << "a device without usable level";
    EXPECT_FALSE(r->findVideoQualityLevel(ZQString("d"), ZQString("any"), false));
    // In contrast to a device without levels, a wrong root element or a root without devices makes
    // the whole load fail, each with its own message.
    m_conf.writeLevels("<levels><device deviceid=\"d\"/></levels>");
    EXPECT_FALSE(r->loadVideoQualityLevels(false));
    EXPECT_EQ(m_log.count("<devices> not found in"), 1);
    m_conf.writeLevels("<devices/>");
    EXPECT_FALSE(r->loadVideoQualityLevels(false));
    EXPECT_EQ(m_log.count("No <device> found in"), 1);
}

TEST_F(ConfigReaderTest, ProfileRecordsAndTheirRefusals)
{
    // The first three records lack a user name, a password and an id. "reg" wants to register but
    // names no host to register with. These four are dropped one by one; the read still succeeds
    // and the records after them are kept.
    m_conf.writeSip(std::string(kCodecs) + "<Profiles>" +
                    "<Profile><profileID>nouser</profileID><password>x</password></Profile>" +
                    "<Profile><profileID>nopass</profileID><userName>u</userName></Profile>" +
                    "<Profile><profileID></profileID><userName>u</userName><password>x</password></Profile>" +
                    profile("reg", "<doRegister>1</doRegister>") +
                    profile("fixed", "<remoteSipHost>10.0.0.5</remoteSipHost><sipHeaders><header>X-A: 1</header>"
                                     "</sipHeaders><supportedCodecs><codecID>speex</codecID></supportedCodecs>") +
                    profile("dyn") + profile("named", "<defaulthost>localhost</defaulthost>") + "</Profiles>");
    ConfigReader* r = SipConfigDir::reader();
    ASSERT_TRUE(r->read(false));
    EXPECT_FALSE(r->findProfile(ZQString("nouser")));
    EXPECT_FALSE(r->findProfile(ZQString("nopass")));
    EXPECT_FALSE(r->findProfile(ZQString("reg")));
    EXPECT_EQ(m_log.count("None of RemoteSipHost and Registrar address set...not saving reg profile"), 1);
    EXPECT_EQ(m_log.count("profileId cannot be empty"), 1);

    SIPProfilesPtr fixed = r->findProfile(ZQString("fixed"));
    ASSERT_TRUE(fixed);
    // The host was given without a port, so 5060 is added. The display name and the authentication
    // name were left out and are taken from the user name, and the context falls back to
    // "default".
    EXPECT_EQ(narrow(fixed->remoteAddress), "10.0.0.5:5060");
    EXPECT_EQ(narrow(fixed->resolvedAddress), "10.0.0.5:5060");
    EXPECT_EQ(narrow(fixed->displayName), "ufixed");
    EXPECT_EQ(narrow(fixed->authUserName), "ufixed");
    EXPECT_EQ(narrow(fixed->context), "default");
    ASSERT_EQ(fixed->sipHeaders.size(), 1u);
    EXPECT_EQ(narrow(fixed->sipHeaders[0]), "X-A: 1");
    // A profile's own supportedCodecs replaces the general list and is not added to it: only speex
    // is left, without G711u.
    ASSERT_EQ(fixed->codecs.size(), 1u);
    EXPECT_EQ(narrow(fixed->codecs[0]), "speex");

    SIPProfilesPtr dyn = r->findProfile(ZQString("dyn"));
    ASSERT_TRUE(dyn);
    // A profile that neither registers nor names a host is still valid; its remote address becomes
    // "*". With no codecs of its own it gets the general list.
    EXPECT_EQ(narrow(dyn->remoteAddress), "*");
    ASSERT_EQ(dyn->codecs.size(), 1u);
    EXPECT_EQ(narrow(dyn->codecs[0]), "G711u");

    SIPProfilesPtr named = r->findProfile(ZQString("named"));
    ASSERT_TRUE(named);
    EXPECT_EQ(narrow(named->resolvedAddress), "127.0.0.1:5060");
    EXPECT_EQ(narrow(named->port), "5060");

    std::vector<SIPProfilesPtr> byUser;
    r->findProfilesByUser(ZQString("udyn"), byUser);
    ASSERT_EQ(byUser.size(), 1u);
    EXPECT_TRUE(r->findProfileByUser(ZQString("ufixed"), ZQString("10.0.0.5")));
    EXPECT_FALSE(r->findProfileByUser(ZQString("ufixed"), ZQString("10.0.0.5:5070")));
}

TEST_F(ConfigReaderTest, DuplicatesOnFirstReadAndOnReload)
{
    // The two records differ only in their context, which shows which of them was kept.
    m_conf.writeSip(std::string(kCodecs) + "<Profiles>" + profile("p1", "<context>first</context>") +
                    profile("p1", "<context>second</context>") + "</Profiles>");
    ConfigReader* r = SipConfigDir::reader();
    ASSERT_TRUE(r->read(false));
    EXPECT_EQ(m_log.count("Duplicate profile : p1 found"), 1);
    EXPECT_EQ(narrow(r->findProfile(ZQString("p1"))->context), "first");
    // On a reload of the same file p1 is already known from the first read, and that must not
    // count as a duplicate: only the second record inside the file does. The first record wins
    // again, under a different message, and the profile count stays at 1.
    ASSERT_TRUE(r->read(true));
    EXPECT_EQ(m_log.count("Duplicate profile found : p1, ignoring it!"), 1);
    EXPECT_EQ(narrow(r->findProfile(ZQString("p1"))->context), "first");
    EXPECT_EQ(r->profileCount, 1);
}

// The code depends on whether the old record was registering, not only on the field that changed:
// a new domain gives 0 for a registering profile and 4 for a fixed one. For the same reason
// turning registration off gives 0 and turning it on gives 1.
TEST_F(ConfigReaderTest, CompareCodes)
{
    auto make = [](bool reg) {
        SIPProfiles p;
        p.profileID = ZQString("p");
        p.userName = ZQString("u");
        p.authUserName = ZQString("u");
        p.password = ZQString("pw");
        p.remoteAddress = ZQString("10.0.0.1:5060");
        p.doRegister = reg;
        return p;
    };
    struct Case {
        const char* what;
        bool oldRegister;
        std::function<void(SIPProfiles&)> change;
        int code;
    } cases[] = {
        {"registering, display name", true, [](SIPProfiles& p) { p.displayName = ZQString("x"); }, 4},
        {"registering, domain", true, [](SIPProfiles& p) { p.sipDomain = ZQString("d"); }, 0},
        {"registering, password", true, [](SIPProfiles& p) { p.password = ZQString("x"); }, 0},
        {"registering, turned off", true, [](SIPProfiles& p) { p.doRegister = false; }, 0},
        {"fixed, context", false, [](SIPProfiles& p) { p.context = ZQString("x"); }, 4},
        {"fixed, domain", false, [](SIPProfiles& p) { p.sipDomain = ZQString("x"); }, 4},
        {"fixed, turned on", false, [](SIPProfiles& p) { p.doRegister = true; }, 1},
        {"fixed, address", false, [](SIPProfiles& p) { p.remoteAddress = ZQString("*"); }, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SIPProfiles before = make(c.oldRegister);
        // The new record starts as a copy of the old one, so the code can only come from the one
        // field that the row changes.
        SIPProfiles after = before;
        c.change(after);
        EXPECT_EQ(SIPProfiles::compare(before, after), c.code);
    }
}

TEST_F(ConfigReaderTest, ReloadAppliesChangeCodes)
{
    ConfigReader* r = SipConfigDir::reader();
    // The expiration is written out with the value it has by default, so the first reload finds it
    // unchanged and only the differences between the profiles count.
    m_conf.writeSip(config("<registrationExpiration>120</registrationExpiration>") + "<Profiles>" + profile("a") +
                    profile("b") + profile("Default") + "</Profiles>");
    ASSERT_TRUE(r->read(false));
    m_conf.writeSip(config("<registrationExpiration>120</registrationExpiration>") + "<Profiles>" +
                    profile("a", "<context>other</context>") + profile("c") + "</Profiles>");
    ASSERT_TRUE(r->read(true));
    // "No change" is the text logged for a, whose context did change; the new context is applied
    // all the same, as the check on "other" shows.
    EXPECT_EQ(m_log.count("Reloading Profile : a - Change - No change"), 1);
    EXPECT_EQ(m_log.count("Reloading Profile : c - Change - New profile"), 1);
    EXPECT_EQ(m_log.count("Reloading Profile : b - Change - Profile Deleted"), 1);
    EXPECT_FALSE(r->findProfile(ZQString("b")));
    EXPECT_TRUE(r->findProfile(ZQString("Default"))) << "a reload never removes the default profile";
    EXPECT_EQ(narrow(r->findProfile(ZQString("a"))->context), "other");

    // Now the global expiration moves from 120 to 300. Profile a again differs only in its
    // context, which gave "No change" in the reload before; with the new expiration it is reported
    // as a registration change.
    m_conf.writeSip(config("<registrationExpiration>300</registrationExpiration>") + "<Profiles>" + profile("a") +
                    profile("c", "<password>new</password>") + "</Profiles>");
    ASSERT_TRUE(r->read(true));
    EXPECT_EQ(m_log.count("Reloading Profile : a - Change - client registration profile change"), 1);
    EXPECT_EQ(m_log.count("Reloading Profile : c - Change - client registration profile change"), 1);
    // Counted over both reloads: the default profile that is missing from the file is kept without
    // a line in the log.
    EXPECT_EQ(m_log.count("Reloading Profile : Default"), 0);
}

TEST_F(ConfigReaderTest, AutomaticDefaultProfile)
{
    ConfigReader* r = SipConfigDir::reader();
    // With the automatic profile on, a "default" appears although the file has no Profiles
    // element. It takes its context from DefaultContext and its codecs from the general list.
    m_conf.writeSip("<PLQMGConfig><EnableAutoProfile>True</EnableAutoProfile><DefaultContext>ctx</DefaultContext>"
                    "</PLQMGConfig>" +
                    std::string(kCodecs));
    ASSERT_TRUE(r->read(false));
    SIPProfilesPtr def = r->findProfile(ZQString("default"));
    ASSERT_TRUE(def);
    EXPECT_TRUE(def->isDefault);
    EXPECT_EQ(narrow(def->context), "ctx");
    ASSERT_EQ(def->codecs.size(), 1u);

    SipConfigDir::resetManager();
    r = SipConfigDir::reader();
    // The file's own default profile takes the place of the automatic one. It is recognised in any
    // case and kept without a user name or password, which other profiles need. Lookups do compare
    // case, so "DEFAULT" is found and "default" is not.
    m_conf.writeSip("<PLQMGConfig><EnableAutoProfile>true</EnableAutoProfile></PLQMGConfig>" + std::string(kCodecs) +
                    "<Profiles><Profile><profileID>DEFAULT</profileID><context>mine</context></Profile></Profiles>");
    ASSERT_TRUE(r->read(false));
    EXPECT_FALSE(r->findProfile(ZQString("default")));
    ASSERT_TRUE(r->findProfile(ZQString("DEFAULT")));
    EXPECT_TRUE(r->findProfile(ZQString("DEFAULT"))->isDefault);
    EXPECT_TRUE(r->findProfile(ZQString("DEFAULT"))->userName.isEmpty());

    SipConfigDir::resetManager();
    r = SipConfigDir::reader();
    m_conf.writeSip(kCodecs);
    ASSERT_TRUE(r->read(false));
    EXPECT_FALSE(r->findProfile(ZQString("default")));
}

// Each case starts from a first read that created the automatic profile with the context "ctx",
// then reloads another file. The profile has to follow the file: kept, rebuilt with a new context,
// or removed.
TEST_F(ConfigReaderTest, ReloadsKeepReplaceOrDropTheAutomaticDefault)
{
    const std::string on = "<PLQMGConfig><EnableAutoProfile>true</EnableAutoProfile><DefaultContext>ctx</DefaultContext>"
                           "</PLQMGConfig>" + std::string(kCodecs);
    const std::string off = "<PLQMGConfig><EnableAutoProfile>false</EnableAutoProfile></PLQMGConfig>" +
                            std::string(kCodecs);
    // The id is written "Default" on purpose: a lookup of "default" then finds nothing once the
    // automatic profile is gone, while the count of 1 shows that the file's own profile is there.
    const std::string own = on + "<Profiles><Profile><profileID>Default</profileID></Profile></Profiles>";
    struct Case {
        std::string reloaded;
        const char* context; // of "default" after the reload; nullptr: none
        // Tells the two kinds of nullptr rows apart: 0 means no profile is left, 1 means another
        // one took the place. The second row cuts the settings off before DefaultContext and
        // closes the element again, so the context goes from "ctx" back to "default".
        int count;
    } cases[] = {
        {on, "ctx", 1},
        {on.substr(0, on.find("<DefaultContext>")) + "</PLQMGConfig>" + kCodecs, "default", 1},
        {off, nullptr, 0},
        {kCodecs, nullptr, 0}, // no PLQMGConfig: counts as off
        {own, nullptr, 1},     // sip.xml's own default replaces it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reloaded);
        SipConfigDir::resetManager();
        ConfigReader* r = SipConfigDir::reader();
        m_conf.writeSip(on);
        ASSERT_TRUE(r->read(false));
        // Makes sure the automatic profile was there before the reload; otherwise the rows that
        // expect none would pass without testing anything.
        ASSERT_TRUE(r->findProfile(ZQString("default")));
        m_conf.writeSip(c.reloaded);
        ASSERT_TRUE(r->read(true));
        SIPProfilesPtr def = r->findProfile(ZQString("default"));
        if (c.context == nullptr) {
            EXPECT_FALSE(def);
        } else {
            ASSERT_TRUE(def);
            EXPECT_TRUE(def->automatic);
            EXPECT_EQ(narrow(def->context), c.context);
        }
        EXPECT_EQ(r->profileCount, c.count);
    }
}

TEST_F(ConfigReaderTest, PasswordsAreInNoLogLine)
{
    // The password is a string that occurs nowhere else, so one hit in the log or the status is
    // enough to show that it came through. Both the first read and the reload are run, as they log
    // different lines.
    m_conf.writeSip(std::string(kCodecs) + "<Profiles><Profile><profileID>p</profileID><userName>u</userName>"
                                           "<password>SENTINEL-pw-7731</password></Profile></Profiles>");
    ASSERT_TRUE(SipConfigDir::reader()->read(false));
    ASSERT_TRUE(SipConfigDir::reader()->read(true));
    // A capture that recorded nothing would also count zero hits, so there must be some lines to
    // search.
    EXPECT_GT(m_log.lines().size(), 0u);
    EXPECT_EQ(m_log.count("SENTINEL-pw-7731"), 0);
    ZQConfigNodePtr status = m->getStatusXml();
    ASSERT_TRUE(status);
    // Looks for the first part of the password only, which also finds it when it is cut short.
    EXPECT_EQ(narrow(status->toString()).find("SENTINEL"), std::string::npos);
}
