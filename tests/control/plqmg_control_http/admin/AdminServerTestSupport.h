// What the administration server tests give the server: a root over a
// configuration file (a scheduler of its own, no root queue, the monitor
// watch and root messages recorded), a free loopback port and a start on
// such a port that picks another when the port was lost.
#ifndef KVR_TESTS_CONTROL_HTTP_ADMIN_ADMINSERVERTESTSUPPORT_H
#define KVR_TESTS_CONTROL_HTTP_ADMIN_ADMINSERVERTESTSUPPORT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "PLQMGUtils/ZQConfig.h"
#include "control/plqmg_control_http/admin/WDXAdminServer.h"
#include "tests/control/plqmg_control_http/common/ControlHttpTestSupport.h"

namespace admintest {

class TestRoot : public IAdminRoot {
public:
    explicit TestRoot(const std::string& file) : m_file(file.c_str()), m_scheduler(2) { m_scheduler.start(2, 1); }
    ~TestRoot() override { m_scheduler.stop(); }
    ZQConfigNodePtr configRoot() override { return ZQConfig::processFile(m_file); }
    ZQString configFile() override { return m_file; }
    ZQEventScheduler* scheduler() override { return &m_scheduler; }
    ZQIpcQueue* rootQueue() override { return nullptr; }
    ZQString startupVariable(const char16_t*) override { return ZQString(); }
    void addMonitorWatch(int seconds, int kind) override
    {
        watchSeconds = seconds;
        watchKind = kind;
    }
    void onRootIpcMessage(int, unsigned type, unsigned, const unsigned char*, unsigned) override { rootTypes.push_back(type); }

    int watchSeconds = 0;
    int watchKind = 0;
    std::vector<unsigned> rootTypes;

private:
    ZQString m_file;
    ZQEventScheduler m_scheduler;
};

inline int freePort()
{
    return kvrtest::freeLoopbackPort();
}

using kvrtest::HeldPort;

// Starts an administration server on a loopback port picked free for it
// (again on a new one when the port was taken before the server bound it).
// start(port) writes the configuration naming 127.0.0.1:port, builds the
// server with that port as its fallback as well (a lost port fails the
// start instead of moving it to the fixed fallback port) and starts it:
// whether the start succeeded.
using kvrtest::startOnFreePort;

} // namespace admintest

#endif
