// A gateway stopped while its SIP stack thread still starts: the stop reads
// nothing the stack thread has not published yet, and the thread ends. The
// stop is not held back until the stack is up, so under ThreadSanitizer an
// unpublished read is reported however the two threads run.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <thread>

#include "protocols/sip/SipConfigTestSupport.h"
#include "protocols/sip/SipPeerTestSupport.h"
#include "protocols/sip/toolkit/SipToolkit.h"
#include "tests/core/LogCapture.h"

TEST(SipManagerShutdownTest, StopWhileTheStackStillStartsEndsTheStackThread)
{
    SipConfigDir conf;
    LogCapture log;
    std::string logDir = (std::filesystem::temp_directory_path() / "kvr-siplogdir-XXXXXX").string();
    ASSERT_NE(::mkdtemp(logDir.data()), nullptr);
    KVRConfigLOG_DIR = ZQString(logDir.c_str());
    conf.writeSip("<PLQMGConfig><SipPort>" + std::to_string(sippeer::freePort()) +
                  "</SipPort></PLQMGConfig><CodecList><codecID>G711u</codecID></CodecList>");

    sipManager* m = sipManager::getInstance();
    std::thread stackThread([m] { m->runSipStack(); });
    m->shutdown();
    stackThread.join();
    EXPECT_FALSE(m->running.load());
    if (m->stack() != nullptr) {
        EXPECT_FALSE(m->stack()->loopRunning());
    }
    std::error_code ec;
    std::filesystem::remove_all(logDir, ec);
}
