// The fixture of the SIP suites that run the gateway: an installation of the
// test's own with KVRProtoSIP (the test is skipped when the build names no
// gateway or plug-in) and the gateway's SIP port, picked free.
#ifndef KVR_TESTS_PROTOCOLS_SIP_SIPGATEWAYFIXTURE_H
#define KVR_TESTS_PROTOCOLS_SIP_SIPGATEWAYFIXTURE_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "protocols/sip/SipPeerTestSupport.h"

namespace sippeer {

class SipGatewayFixture : public ::testing::Test {
protected:
    // A suite's own SetUp calls this first and returns when the test was
    // skipped or failed here (setUpEnded).
    void SetUp() override
    {
        if (std::getenv("KVR_MAIN_EXE") == nullptr || std::getenv("KVR_SIP_PLUGIN") == nullptr)
            GTEST_SKIP() << "KVR_MAIN_EXE or KVR_SIP_PLUGIN is not set";
        ASSERT_TRUE(m_install.ready());
        m_port = freePort();
        ASSERT_GT(m_port, 0);
        if (const char* calls = workflow()) {
            // The call suites' workflow.xml and the tests' codec plug-in
            // (G.711 comes from a codec plug-in of its own) in mod/.
            writeWhole(m_install.root() / "conf" / "workflow.xml", calls);
            if (const char* codec = std::getenv("KVR_TEST_CODEC"))
                fs::copy_file(codec, m_install.root() / "mod" / "TestCodec.so");
        }
    }
    bool setUpEnded() const { return IsSkipped() || HasFatalFailure(); }
    // The workflow.xml of a suite that makes calls; none by default.
    virtual const char* workflow() const { return nullptr; }

    Installation m_install;
    int m_port = -1;
};

} // namespace sippeer

#endif
