/*
 * Runs the administration's configuration methods on a fresh set of files and checks the result
 * through KVRGetOID, the loaded trees or the files themselves. An OID such as
 * KVR.sip.PLQMGConfig.SipPort names a file, then the elements below its root. The fixture writes
 * three files and has the KVRConfig singleton load them before each test, since changes to its
 * trees would otherwise carry over from one test to the next. Sets change the trees in memory, a
 * save writes one tree to its file, and a revert loads the files again.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "control/plqmg_control_http/common/KVROid.h"
#include "core/KVRConfig.h"
#include "tests/PLQMGUtils/ConfigTestSupport.h"
#include "tests/control/plqmg_control_http/common/AdminHandlerTestSupport.h"
#include "platform/zqEnvironment.h"
#include "tests/WaitSupport.h"

using kvrtest::AdminReply;
using kvrtest::callMethod;

namespace {

// The Profile elements differ by their name attribute and the Codec elements by position, for OIDs
// with a named and with a numbered component.
const char kSip[] =
    "<SIP>\n"
    "    <PLQMGConfig>\n"
    "        <SipPort>5060</SipPort>\n"
    "        <Profiles>\n"
    "            <Profile name=\"a\"><Host>h1</Host></Profile>\n"
    "            <Profile name=\"b\"><Host>h2</Host></Profile>\n"
    "        </Profiles>\n"
    "        <Codec>PCMU</Codec>\n"
    "        <Codec>PCMA</Codec>\n"
    "    </PLQMGConfig>\n"
    "</SIP>\n";
// RemoteHTTPPass and apiKey must be masked when read and user must not; ${CONF} must come back
// unexpanded. INFO occurs once, which the save test relies on when it replaces it.
const char kPlqmg[] =
    "<PLQMG>\n"
    "    <Config>\n"
    "        <logLevel>INFO</logLevel>\n"
    "        <RemoteHTTPPass>s3cret</RemoteHTTPPass>\n"
    "        <Auth apiKey=\"k3y\" user=\"u\"></Auth>\n"
    "        <Home>${CONF}/x</Home>\n"
    "    </Config>\n"
    "</PLQMG>\n";
const char kRtmp[] = "<RTMP>\n    <Port>1935</Port>\n</RTMP>\n";

class KVRConfigHandlersTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        kvrtest::writeFile(dir.file("sip.xml"), kSip);
        kvrtest::writeFile(dir.file("plqmg.xml"), kPlqmg);
        kvrtest::writeFile(dir.file("rtmp.xml"), kRtmp);
        // sip.xml alone is named here; the other two files are found in the same directory. They
        // must all be written, and the variable set, before Initialize.
        EXPECT_TRUE(zqPlatformSetEnv("ZQ_CONF_FILE", dir.file("sip.xml").c_str()));
        ASSERT_TRUE(KVRConfig::getInstance()->Initialize());
    }
    // The variable belongs to the process and would go on naming this test's directory after the
    // test.
    void TearDown() override { EXPECT_TRUE(zqPlatformUnsetEnv("ZQ_CONF_FILE")); }
    // Folds a reply into one string to compare: the text of the first data item, an empty string
    // when a success has no data, or "error:" and the description.
    std::string get(const std::string& oid)
    {
        AdminReply r = callMethod("KVRGetOID", {oid});
        if (r.level != "status")
            return "error:" + r.description;
        return r.data.empty() ? std::string() : r.data[0].second;
    }
    kvrtest::TempDir dir;
};

} // namespace

TEST_F(KVRConfigHandlersTest, GetOIDWalksNamesPositionsAndNamedElements)
{
    // Positions count from 1, so Codec.2 is PCMA; 0 and 01 also give the first, and 3 fails
    // because there are two. Empty components from extra dots are skipped, and the indentation
    // between elements is left out of the text returned.
    struct Case {
        const char* oid;
        // Two failures are told apart. "Error parsing OID" is for an identifier that is malformed,
        // has the wrong case in KVR, names no file or gives a position that does not exist; "Node
        // not found for OID" is for a well-formed one with no such file or element.
        const char* expected;
    } cases[] = {
        {"KVR.sip.PLQMGConfig.SipPort", "<SipPort>5060</SipPort>"},
        {"..KVR..sip.PLQMGConfig..SipPort.", "<SipPort>5060</SipPort>"},
        {"KVR.sip.PLQMGConfig.Codec.2", "<Codec>PCMA</Codec>"},
        {"KVR.sip.PLQMGConfig.Codec.0", "<Codec>PCMU</Codec>"},
        {"KVR.sip.PLQMGConfig.Codec.01", "<Codec>PCMU</Codec>"},
        {"KVR.sip.PLQMGConfig.Profiles.Profile:b.Host", "<Host>h2</Host>"},
        {"KVR.rtmp", "<RTMP><Port>1935</Port></RTMP>"},
        {"KVR.sip.PLQMGConfig.Codec.3", "error:Error parsing OID"},
        {"KVR.sip.PLQMGConfig.Profiles.Profile:b.1", "error:Error parsing OID"},
        {"KVR.sip.5", "error:Error parsing OID"},
        {"kvr.sip", "error:Error parsing OID"},
        {"KVR", "error:Error parsing OID"},
        {"", "error:Error parsing OID"},
        {"KVR.nofile", "error:Node not found for OID"},
        {"KVR.workflow", "error:Node not found for OID"},
        {"KVR.sip.PLQMGConfig.Nothing", "error:Node not found for OID"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.oid);
        EXPECT_EQ(get(c.oid), c.expected);
    }
}

TEST_F(KVRConfigHandlersTest, GetOIDMasksSecretsAndNeverExpandsSymbols)
{
    AdminReply r = callMethod("KVRGetOID", {"KVR.plqmg"});
    ASSERT_EQ(r.level, "status");
    const std::string& text = r.data[0].second;
    EXPECT_NE(text.find("<RemoteHTTPPass>***</RemoteHTTPPass>"), std::string::npos) << text;
    EXPECT_NE(text.find("apiKey=\"***\""), std::string::npos) << text;
    EXPECT_NE(text.find("user=\"u\""), std::string::npos) << text;
    // The plain secrets must be missing from the whole text, not just from the two places checked
    // above.
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
    EXPECT_EQ(text.find("k3y"), std::string::npos);
    EXPECT_NE(text.find("<Home>${CONF}/x</Home>"), std::string::npos) << text;
    EXPECT_TRUE(kvrtest::xmlWellFormed(r.xml)) << r.xml;

    // A value set with a symbol reads back as sent.
    EXPECT_EQ(callMethod("KVRSetOIDValue", {"KVR.plqmg.Config.logLevel", "${HOME}"}).level, "status");
    EXPECT_EQ(get("KVR.plqmg.Config.logLevel"), "<logLevel>${HOME}</logLevel>");
    // Secrets stay settable.
    EXPECT_EQ(callMethod("KVRSetOIDValue", {"KVR.plqmg.Config.RemoteHTTPPass", "new"}).level, "status");
    // Read from the tree of plqmg.xml itself, as KVRGetOID would show *** whatever was stored.
    EXPECT_EQ(KVRConfig::getInstance()->GetConfigNode(3)->findNode(ZQString(u"Config"))
                  ->findNode(ZQString(u"RemoteHTTPPass"))->getWrittenData(), ZQString(u"new"));
}

TEST_F(KVRConfigHandlersTest, SetOIDValueSetsAddsAndRefusesAsTheIdentifierSays)
{
    AdminReply port = callMethod("KVRSetOIDValue", {"KVR.sip.PLQMGConfig.SipPort", "5070"});
    EXPECT_EQ(port.level, "status");
    EXPECT_EQ(port.data, (std::vector<std::pair<std::string, std::string>>{{"tagStatus", "RestartRequired"}}));
    EXPECT_EQ(get("KVR.sip.PLQMGConfig.SipPort"), "<SipPort>5070</SipPort>");
    // PLQMGConfig.1 is the same element as PLQMGConfig, yet the status differs: with a number
    // component in the identifier the answer is ReloadRequired, without one RestartRequired.
    AdminReply numbered = callMethod("KVRSetOIDValue", {"KVR.sip.PLQMGConfig.1.SipPort", "5080"});
    EXPECT_EQ(numbered.data[0].second, "ReloadRequired");
    EXPECT_EQ(callMethod("KVRSetOIDValue", {"KVR.rtmp.Port", "1"}).data[0].second, "RestartRequired");

    // One past the siblings appends one; two past is malformed.
    EXPECT_EQ(callMethod("KVRSetOIDValue", {"KVR.sip.PLQMGConfig.Codec.3", "G729"}).level, "status");
    EXPECT_EQ(get("KVR.sip.PLQMGConfig.Codec.3"), "<Codec>G729</Codec>");
    // There are three Codec elements by now, so 4 would be the next to append and 5 would leave a
    // gap.
    EXPECT_EQ(callMethod("KVRSetOIDValue", {"KVR.sip.PLQMGConfig.Codec.5", "x"}).description, "Error parsing OID");
    // A child that a number component's element lacks is added by ".1".
    EXPECT_EQ(callMethod("KVRSetOIDValue", {"KVR.sip.PLQMGConfig.1.Fresh.1", "v"}).level, "status");
    EXPECT_EQ(get("KVR.sip.PLQMGConfig.Fresh"), "<Fresh>v</Fresh>");
    // 01 is accepted as a position when reading, as Codec.01 shows, but it does not add a missing
    // element.
    EXPECT_EQ(callMethod("KVRSetOIDValue", {"KVR.sip.PLQMGConfig.1.Other.01", "v"}).description,
              "Error parsing OID");
    // Without a number component a missing element is not added.
    EXPECT_EQ(callMethod("KVRSetOIDValue", {"KVR.sip.PLQMGConfig.Missing", "v"}).description,
              "Node not found for OID");
    // The refused set must not leave an empty element behind.
    EXPECT_EQ(get("KVR.sip.PLQMGConfig.Missing"), "error:Node not found for OID");
    // Names the file could not hold are refused.
    EXPECT_EQ(callMethod("KVRSetOIDValue", {"KVR.sip.PLQMGConfig.1.<bad>.1", "v"}).description,
              "Error parsing OID");
    // XML allows digits inside an element name but not as its first character.
    EXPECT_EQ(callMethod("KVRSetOIDValue", {"KVR.sip.PLQMGConfig.1.9lives.1", "v"}).description,
              "Error parsing OID");
}

TEST_F(KVRConfigHandlersTest, RefusedCdataValueChangesNothing)
{
    std::string before = get("KVR.sip.PLQMGConfig.Profiles");
    // The CDATA section is opened and not closed. The refusal must come before the tree is
    // touched, or the Profile children would be lost.
    AdminReply refused = callMethod("KVRSetOIDValue", {"KVR.sip.PLQMGConfig.1.Profiles", "<![CDATA[abc"});
    EXPECT_EQ(refused.level, "error");
    EXPECT_FALSE(refused.executed);
    EXPECT_EQ(get("KVR.sip.PLQMGConfig.Profiles"), before);
    // There is one Profiles element; had the refused set appended another, position 2 would
    // resolve.
    EXPECT_EQ(get("KVR.sip.PLQMGConfig.Profiles.2"), "error:Error parsing OID");
    AdminReply cdata = callMethod("KVRSetOIDValue", {"KVR.sip.PLQMGConfig.SipPort", "<![CDATA[<x/>]]>"});
    EXPECT_EQ(cdata.level, "status");
    // A closed section is kept as CDATA, so <x/> stays text and does not become a child element.
    EXPECT_EQ(get("KVR.sip.PLQMGConfig.SipPort"), "<SipPort><![CDATA[<x/>]]></SipPort>");
}

TEST_F(KVRConfigHandlersTest, SetOIDAttribChecksTheNameAndTheElement)
{
    struct Case {
        std::vector<std::string> args;
        // An unusable attribute name, a wrong first component and a position past the last Codec
        // are all parse errors, spelled here with a capital P unlike in the value methods. A
        // missing file passes the parse and fails when the attribute is set.
        const char* description;
    } cases[] = {
        {{"KVR.sip.PLQMGConfig", "", "v"}, "Error Parsing OID"},
        {{"KVR.sip.PLQMGConfig", "9x", "v"}, "Error Parsing OID"},
        {{"KVR.sip.PLQMGConfig", "a b", "v"}, "Error Parsing OID"},
        {{"XVR.sip.PLQMGConfig", "a", "v"}, "Error Parsing OID"},
        {{"KVR.sip.PLQMGConfig.Codec.7", "a", "v"}, "Error Parsing OID"},
        {{"KVR.nofile", "a", "v"}, "SetAttribute failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1]);
        AdminReply r = callMethod("KVRSetOIDAttrib", c.args);
        EXPECT_EQ(r.level, "error");
        EXPECT_EQ(r.description, c.description);
    }
    AdminReply ok = callMethod("KVRSetOIDAttrib", {"KVR.sip.PLQMGConfig.Codec.2", "rate", "8000"});
    EXPECT_EQ(ok.level, "status");
    EXPECT_EQ(ok.data[0].second, "ReloadRequired");
    EXPECT_EQ(get("KVR.sip.PLQMGConfig.Codec.2"), "<Codec rate=\"8000\">PCMA</Codec>");
    // Without a third argument the attribute gets an empty value.
    EXPECT_EQ(callMethod("KVRSetOIDAttrib", {"KVR.sip.PLQMGConfig.SipPort", "empty"}).level, "status");
    EXPECT_EQ(get("KVR.sip.PLQMGConfig.SipPort"), "<SipPort empty=\"\">5060</SipPort>");
}

TEST_F(KVRConfigHandlersTest, SaveWritesTheChangedFileAndRevertRestoresTheFile)
{
    ASSERT_EQ(callMethod("KVRSetOIDValue", {"KVR.plqmg.Config.logLevel", "DEBUG"}).level, "status");
    AdminReply saved = callMethod("KVRSaveConfig", {"KVR.plqmg"});
    EXPECT_EQ(saved.level, "status");
    EXPECT_FALSE(saved.hasData);
    std::string written = kvrtest::readFile(dir.file("plqmg.xml"));
    std::string expected = kPlqmg;
    // The file must equal the original text but for this one value. That covers the indentation,
    // ${CONF} and the password: the mask shown on reading must not be written to the file.
    expected.replace(expected.find("INFO"), 4, "DEBUG");
    EXPECT_EQ(written, expected);
    EXPECT_TRUE(kvrtest::xmlWellFormed(written));
    EXPECT_EQ(kvrtest::readFile(dir.file("sip.xml")), kSip);

    // Saving goes by whole file, so KVR and a file name are all an identifier may hold; KVR.sip.a
    // has one component too many.
    struct Case {
        const char* oid;
        const char* description;
    } refusals[] = {
        {"", "Invalid Args"},
        {"X.sip.a", "Invalid Args"},
        {"KVR.sip.a", "Invalid number of items in OID for KVRSaveConfig\n"},
        {"KVR.nofile", "Writing to XML failed"},
        {"KVR.workflow", "Writing to XML failed"},
    };
    for (const Case& c : refusals) {
        SCOPED_TRACE(c.oid);
        EXPECT_EQ(callMethod("KVRSaveConfig", {c.oid}).description, c.description);
    }
    // The file name is matched whatever its case, unlike the leading KVR.
    EXPECT_EQ(callMethod("KVRSaveConfig", {"KVR.RTMP"}).level, "status");

    ASSERT_EQ(callMethod("KVRSetOIDValue", {"KVR.sip.PLQMGConfig.SipPort", "9999"}).level, "status");
    // The port was changed in memory and not saved, so the file's 5060 returns; DEBUG was saved
    // above and survives.
    EXPECT_EQ(callMethod("KVRRevertConfigChanges", {}).level, "status");
    EXPECT_EQ(get("KVR.sip.PLQMGConfig.SipPort"), "<SipPort>5060</SipPort>");
    EXPECT_EQ(get("KVR.plqmg.Config.logLevel"), "<logLevel>DEBUG</logLevel>");

    // An unclosed root makes the reload fail. The trees loaded before must then stay in use, so
    // the port still reads 5060.
    kvrtest::writeFile(dir.file("sip.xml"), "<SIP>");
    AdminReply failed = callMethod("KVRRevertConfigChanges", {});
    EXPECT_EQ(failed.description, "Failed to Re-inittialize config");
    EXPECT_EQ(get("KVR.sip.PLQMGConfig.SipPort"), "<SipPort>5060</SipPort>");
}

TEST_F(KVRConfigHandlersTest, ConcurrentSetsGetsSavesAndRevertsKeepTheTreesSound)
{
    std::atomic<bool> stop{false};
    std::array<std::atomic<int>, 8> rounds{};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop goes on changing it; stop and rounds outlive the
        // threads, which are joined below.
        threads.emplace_back([t, &stop, &rounds] {
            int i = 0;
            while (!stop.load()) {
                // The thread number shifts the cycle, so different calls overlap from the start:
                // thread 0 begins with a set, threads 1 and 5 with a get.
                switch ((t + i++) % 4) {
                // Codec.3 appends while there are two Codec elements and overwrites once there is
                // a third, so both paths run as reverts come between. i has already been raised,
                // which makes each value of a thread new.
                case 0: callMethod("KVRSetOIDValue", {"KVR.sip.PLQMGConfig.1.Codec.3", "G7" + std::to_string(i)}); break;
                case 1: callMethod("KVRGetOID", {"KVR.sip"}); break;
                case 2: callMethod("KVRSaveConfig", {"KVR.sip"}); break;
                default: callMethod("KVRRevertConfigChanges", {}); break;
                }
                rounds[size_t(t)].fetch_add(1);
            }
        });
    }
    // Every thread through each of the four calls many times, side by side.
    EXPECT_TRUE(kvrtest::waitUntil("the rounds", [&] {
        // 400 rounds are 100 of each call per thread, at least 3200 calls over the eight threads.
        for (const auto& n : rounds)
            if (n.load() < 400)
                return false;
        return true;
    }, std::chrono::seconds(120)));
    // Reached even when the wait times out, because EXPECT_TRUE does not leave the test. Leaving
    // with threads not joined would end the whole process.
    stop.store(true);
    for (std::thread& t : threads)
        t.join();
    // Which save came last is not known, so the Codec values cannot be checked. The file must be
    // well formed and the port, which no thread sets, unchanged.
    EXPECT_TRUE(kvrtest::xmlWellFormed(kvrtest::readFile(dir.file("sip.xml"))));
    EXPECT_EQ(get("KVR.sip.PLQMGConfig.SipPort"), "<SipPort>5060</SipPort>");
}
