// The RTMP administration session on the engine, on 127.0.0.1, against
// real RTMP clients: rtmpdump logs in (or is refused and disconnected),
// python3-librtmp calls "@getClientID", a method outside the RTMP list and
// a dispatched method on one connection.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "PLQMGUtils/SockAddrStore.h"
#include "tests/PLQMGUtils/ChildRunTestSupport.h"
#include "tests/control/plqmg_control_http/admin/session/AdminSessionTestSupport.h"
#include "tests/control/plqmg_control_http/util/AdminTestAdaptor.h"

using namespace adminsession;

namespace {

// stat follows symbolic links, so a dangling link counts as absent and the test that asks is
// skipped.
bool exists(const char* path)
{
    struct stat st;
    return stat(path, &st) == 0;
}

// A file that cannot be opened reads as an empty string. A check that some text is absent would
// then pass on nothing, so the tests pair each such check with one for text that must be present.
std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The test adaptor serving each connection with the real session.
class SessionAdaptor : public chunkout::AdminTestAdaptor {
public:
    explicit SessionAdaptor(FakeServices& services) : AdminTestAdaptor(1), m_services(services) {}
    // Each connection gets a session of its own, but all of them work on the one FakeServices, so
    // what any connection did can be read there afterwards.
    IWDXClientSession* newClientSession() override { return new WDXClientSession(&m_services, this, 1); }

private:
    FakeServices& m_services;
};

class Server {
public:
    // A constructor cannot use gtest's ASSERT macros, which return from the function, so the
    // result of the start is kept in started and each test asserts it before it uses port.
    Server()
    {
        SockAddrStore::Init(false);
        ZQIOSettings settings;
        settings.iocpThreads = 2;
        settings.maxThreads = 4;
        // Port 0 lets the system choose a free port, so the test does not depend on a fixed one;
        // the chosen port is read back after the start.
        std::vector<SockAddrStore> addresses{
            SockAddrStore(u"127.0.0.1", SockAddrStore::ResolveByAddr, 0, AF_INET, SockAddrStore::ProtoTCP)};
        started = adaptor.start(settings, addresses);
        port = adaptor.getListenPort(0);
    }
    // The destructor's body runs before the members are destroyed, so the adaptor stops while the
    // services that its sessions point to still exist.
    ~Server() { adaptor.stop(); }
    // Must stay declared before adaptor, which binds a reference to it: members are built in this
    // order and destroyed in reverse.
    FakeServices services;
    SessionAdaptor adaptor{services};
    bool started = false;
    int port = 0;
};

struct TempDir {
    TempDir()
    {
        // mkdtemp writes the chosen name over the X's in place, so this has to be a writable array
        // and not a pointer to a literal.
        char dir[] = "/tmp/kvr-adminpeers-XXXXXX";
        path = mkdtemp(dir) != nullptr ? dir : "/tmp";
    }
    ~TempDir()
    {
        std::string cmd = "rm -rf '" + path + "'";
        // When mkdtemp failed, path is the shared /tmp itself, which must not be removed.
        if (path != "/tmp" && std::system(cmd.c_str()) != 0)
            std::fprintf(stderr, "could not remove %s\n", path.c_str());
    }
    std::string path;
};

// Runs a program with its output in logPath; its exit status, or -1 when
// it was still running after seconds (then it is killed).
int run(std::vector<std::string> args, const std::string& logPath, int seconds)
{
    return childrun::wait(childrun::spawnLogged(std::move(args), logPath), seconds);
}

} // namespace

TEST(WDXClientSessionPeers, RtmpdumpLogsInOrIsRefused)
{
    if (!exists("/usr/bin/rtmpdump"))
        GTEST_SKIP() << "rtmpdump is not installed";
    Server server;
    ASSERT_TRUE(server.started);
    TempDir dir;
    std::string url = "rtmp://127.0.0.1:" + std::to_string(server.port) + "/admin";

    std::string good = dir.path + "/good.log";
    // The exit status is dropped here, as a login is judged by the log alone. The -z option turns
    // on rtmpdump's debug output, which is where the received codes appear.
    run({"/usr/bin/rtmpdump", "-z", "-r", url, "--conn", "S:admin", "--conn", "S:secret", "-y", "logs/system",
         "-v", "-o", "/dev/null", "-m", "3"},
        good, 30);
    std::string log = readFile(good);
    EXPECT_NE(log.find("NetConnection.Connect.Success"), std::string::npos) << log;
    EXPECT_EQ(log.find("kvr.request.rejected"), std::string::npos) << log;

    std::string bad = dir.path + "/bad.log";
    int status = run({"/usr/bin/rtmpdump", "-z", "-r", url, "--conn", "S:admin", "--conn", "S:wrong", "-y",
                      "logs/system", "-v", "-o", "/dev/null", "-m", "20"},
                     bad, 30);
    log = readFile(bad);
    // The refusal ends the connection well before rtmpdump's own time-out.
    EXPECT_NE(status, -1) << log;
    EXPECT_NE(log.find("kvr.request.rejected"), std::string::npos) << log;
    // The server's second message after the error is a "close" command; finding it shows that both
    // replies reached the client before the connection ended.
    EXPECT_NE(log.find("<close>"), std::string::npos) << log;
    EXPECT_EQ(log.find("NetConnection.Connect.Success"), std::string::npos) << log;
}

TEST(WDXClientSessionPeers, FfmpegLogsInOrIsRefused)
{
    if (!exists("/usr/bin/ffmpeg"))
        GTEST_SKIP() << "ffmpeg is not installed";
    Server server;
    ASSERT_TRUE(server.started);
    TempDir dir;
    std::string url = "rtmp://127.0.0.1:" + std::to_string(server.port) + "/admin";
    std::string good = dir.path + "/good.log";
    // The one -rtmp_conn option carries both connect arguments, parted by a space, with S: marking
    // a string. -rw_timeout is in microseconds, so 3000000 lets ffmpeg give up after three seconds
    // without data, well within the 30 seconds allowed to run.
    run({"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "debug", "-rtmp_conn", "S:admin S:secret", "-rtmp_live", "live",
         "-rtmp_app", "admin", "-rtmp_playpath", "logs/system", "-rw_timeout", "3000000", "-i", url, "-t", "1", "-f",
         "null", "-"},
        good, 30);
    std::string log = readFile(good);
    // ffmpeg creates its stream only after the connect's success, and its
    // play of the system log subscribed.
    EXPECT_NE(log.find("Creating stream"), std::string::npos) << log;
    EXPECT_NE(log.find("Sending play command for 'logs/system'"), std::string::npos) << log;
    {
        // The server is still running and its threads may touch the services, so the lock is held
        // while they are read.
        std::lock_guard<std::mutex> guard(server.services.lock);
        // Fatal on purpose: begin() on an empty map must not be dereferenced in the next check.
        ASSERT_EQ(server.services.vhosts.size(), 1u);
        EXPECT_EQ(server.services.vhosts.begin()->second->getStreamManager()->streamCount(), 1u);
    }

    std::string bad = dir.path + "/bad.log";
    int status = run({"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "debug", "-rtmp_conn", "S:admin S:wrong",
                      "-rtmp_live", "live", "-rtmp_app", "admin", "-rtmp_playpath", "logs/system", "-i", url, "-t",
                      "1", "-f", "null", "-"},
                     bad, 30);
    log = readFile(bad);
    EXPECT_NE(status, -1) << log;
    // Together with the check above, this demands that ffmpeg ended by itself and reported a
    // failure: -1 would mean it was killed at the limit, 0 that it was content.
    EXPECT_NE(status, 0) << log;
    EXPECT_NE(log.find("Authentication failed."), std::string::npos) << log;
}

TEST(WDXClientSessionPeers, LibrtmpCallsOnOneConnection)
{
    if (!exists("/usr/lib/python3/dist-packages/librtmp/__init__.py"))
        GTEST_SKIP() << "python3-librtmp is not installed";
    Server server;
    ASSERT_TRUE(server.started);
    TempDir dir;
    std::string script = dir.path + "/calls.py";
    {
        // The inner scope closes the stream, so the whole script is on disk before python3 opens
        // it.
        std::ofstream out(script);
        // Each call waits for its result before the next is sent, so the three share one
        // connection in a fixed order. An exception, such as a time-out, ends the script with a
        // non-zero status.
        out << "import sys, librtmp\n"
               "c = librtmp.RTMP(sys.argv[1], connect_data=['admin', 'secret'], live=True, timeout=10)\n"
               "c.connect()\n"
               "print('CLIENTID', repr(c.call('@getClientID').result(timeout=10)))\n"
               "print('GETADMINS', repr(c.call('getAdmins').result(timeout=10)))\n"
               "print('STATUS', repr(c.call('getKVRStatus').result(timeout=10)))\n"
               "sys.stdout.flush()\n";
    }
    std::string url = "rtmp://127.0.0.1:" + std::to_string(server.port) + "/admin";
    std::string logPath = dir.path + "/calls.log";
    int status = run({"/usr/bin/python3", script, url}, logPath, 60);
    std::string log = readFile(logPath);
    EXPECT_EQ(status, 0) << log;
    size_t at = log.find("CLIENTID '");
    ASSERT_NE(at, std::string::npos) << log;
    // The searched text is 10 characters long, so the id starts at at + 10. With "CLIENTID
    // 'abcd1234'" at 0, the closing quote is at 18 and the length is 18 - 10 - 0 = 8.
    std::string id = log.substr(at + 10, log.find('\'', at + 10) - at - 10);
    EXPECT_EQ(id.size(), 8u) << log;
    // getAdmins is answered (an error record: librtmp's decoder shows the
    // ECMA array as {}) without reaching the dispatcher, and the connection
    // goes on to serve getKVRStatus.
    EXPECT_NE(log.find("GETADMINS"), std::string::npos) << log;
    EXPECT_NE(log.find("'dispatched', 'description': 'getKVRStatus'"), std::string::npos) << log;
    std::lock_guard<std::mutex> guard(server.services.lock);
    std::vector<std::string> dispatched;
    for (const std::string& c : server.services.calls)
        if (c.rfind("dispatch ", 0) == 0)
            dispatched.push_back(c);
    // Comparing the whole list also proves that neither @getClientID nor getAdmins reached the
    // dispatcher.
    EXPECT_EQ(dispatched, std::vector<std::string>{"dispatch getKVRStatus"});
}
