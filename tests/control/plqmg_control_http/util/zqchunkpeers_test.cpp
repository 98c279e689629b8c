// The accepting side against real RTMP clients on 127.0.0.1, served by the
// engine through a null transport that switches to a client transport:
// ffprobe
// (checks our first block's digest and the reply's signature), rtmpdump
// with a verification hash and size (digest handshake) and with rtmpe://
// (the encrypted variant), and nginx's RTMP module pulling a stream. Each
// peer's connect must arrive and decode; the test session answers it with
// a _result built by the RTMP library's AMF0 command builder.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "protocols/plqmg_proto_rtmp/rtmp/AmfCommand.h"
#include "protocols/plqmg_proto_rtmp/rtmp/AmfStream.h"
#include "PLQMGUtils/SockAddrStore.h"
#include "tests/control/plqmg_control_http/util/AdminTestAdaptor.h"
#include "tests/control/plqmg_control_http/util/chunk_test_session.h"
#include "tests/WaitSupport.h"

extern char** environ;

using namespace chunkout;
using Clock = std::chrono::steady_clock;

namespace {

bool exists(const char* path)
{
    struct stat st;
    return stat(path, &st) == 0;
}

struct Connect {
    std::string app;
    std::string tcUrl;
    std::string flashVer;
    bool encrypted = false;
};

// A connect decoded from a type-20 message: name, transaction id, then the
// command object's app, tcUrl and flashVer.
bool decodeConnect(const ZQMessage& m, Connect& out)
{
    if ((m.getType() & 0x7F) != 20)
        return false;
    AmfStream in(m.getData(), m.getLength());
    std::string name;
    if (!in.readString(name) || name != "connect")
        return false;
    AmfValue id;
    in.value(id);
    AmfValue object;
    in.value(object);
    AmfObject* props = object.getContainer();
    if (props == nullptr || in.overrun())
        return false;
    auto text = [&](const char* key) {
        const AmfValue* v = props->find(key);
        return v != nullptr && v->getString() != nullptr ? std::string(v->getString()) : std::string();
    };
    out.app = text("app");
    out.tcUrl = text("tcUrl");
    out.flashVer = text("flashVer");
    return true;
}

plq::ZQMessagePtr connectResult()
{
    AmfCommand command;
    command.setResult();
    command.setTransactionId(1.0);
    AmfValue v;
    v.setString("SIM/1,0");
    command.addCommandProperty("fmsVer", v);
    v.setNumber(31.0);
    command.addCommandProperty("capabilities", v);
    command.addStatus("status", "NetConnection.Connect.Success", "Connection succeeded.", nullptr);
    RtmpMessagePtr built = command.buildCommandMessage();
    plq::ZQMessagePtr m = plq::newZQMessage();
    if (!built || !m->append(built->data(), built->length()))
        return plq::ZQMessagePtr();
    m->setType(20);
    return m;
}

// A loopback server on the engine: the test adaptor's channels start on a
// null transport and switch to a client transport whose session runs a
// TestSession.
class Server {
public:
    explicit Server(uint8_t modeBits) : m_adaptor(modeBits)
    {
        SockAddrStore::Init(false);
        m_adaptor.onMessage = [this](TestSession& s, ZQMessage& m) {
            Connect connect;
            if (decodeConnect(m, connect)) {
                connect.encrypted = s.inputKeyInstalled && s.writer().outputEncrypted();
                {
                    std::lock_guard<std::mutex> guard(m_lock);
                    connects.push_back(connect);
                }
                s.reply(connectResult());
            }
        };
        m_adaptor.onEnd = [this](TestSession& s) {
            std::lock_guard<std::mutex> guard(m_lock);
            log.insert(log.end(), s.log.begin(), s.log.end());
        };
        ZQIOSettings settings;
        settings.iocpThreads = 2;
        settings.maxThreads = 4;
        std::vector<SockAddrStore> addresses{
            SockAddrStore(u"127.0.0.1", SockAddrStore::ResolveByAddr, 0, AF_INET, SockAddrStore::ProtoTCP)};
        started = m_adaptor.start(settings, addresses);
        port = m_adaptor.getListenPort(0);
    }
    ~Server() { m_adaptor.stop(); }

    bool started = false;
    int port = 0;

    bool waitForConnect(int seconds)
    {
        return kvrtest::waitUntil("a connect", [&] {
            std::lock_guard<std::mutex> guard(m_lock);
            return !connects.empty();
        }, std::chrono::seconds(seconds));
    }
    int switched() { return m_adaptor.switched.load(); }

    std::mutex m_lock;
    std::vector<Connect> connects;
    std::vector<std::string> log;

private:
    AdminTestAdaptor m_adaptor;
};

// A peer process, killed and reaped at the end.
class Peer {
public:
    Peer(std::vector<std::string> args, const std::string& logPath)
    {
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        if (posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            m_pid = 0;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Peer()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    bool started() const { return m_pid > 0; }

private:
    pid_t m_pid = 0;
};

std::string tempDir()
{
    char dir[] = "/tmp/kvr-chunkpeers-XXXXXX";
    return mkdtemp(dir) != nullptr ? std::string(dir) : std::string("/tmp");
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct TempDir {
    std::string path = tempDir();
    ~TempDir()
    {
        std::string cmd = "rm -rf '" + path + "'";
        if (path != "/tmp" && system(cmd.c_str()) != 0)
            std::fprintf(stderr, "could not remove %s\n", path.c_str());
    }
};

} // namespace

TEST(ZQChunkPeersTest, FfprobeChecksOurDigestsAndItsConnectArrives)
{
    if (!exists("/usr/bin/ffprobe"))
        GTEST_SKIP() << "ffprobe is not installed";
    Server server(ZQChunkOutputStream::MODE_PLAIN);
    ASSERT_TRUE(server.started);
    TempDir dir;
    std::string url = "rtmp://127.0.0.1:" + std::to_string(server.port) + "/app/s";
    Peer peer({"/usr/bin/ffprobe", "-v", "debug", "-rw_timeout", "15000000", url}, dir.path + "/ffprobe.log");
    ASSERT_TRUE(peer.started());
    ASSERT_TRUE(server.waitForConnect(20)) << readFile(dir.path + "/ffprobe.log");
    EXPECT_GE(server.switched(), 1);
    std::lock_guard<std::mutex> guard(server.m_lock);
    EXPECT_EQ(server.connects[0].app, "app");
    EXPECT_EQ(server.connects[0].tcUrl, url.substr(0, url.size() - 2));
    EXPECT_TRUE(server.log.empty());
}

namespace {

void runRtmpdump(uint8_t mode, const char* scheme, bool encrypted)
{
    if (!exists("/usr/bin/rtmpdump"))
        GTEST_SKIP() << "rtmpdump is not installed";
    Server server(mode);
    ASSERT_TRUE(server.started);
    TempDir dir;
    std::string url = std::string(scheme) + "://127.0.0.1:" + std::to_string(server.port) + "/app/s";
    Peer peer({"/usr/bin/rtmpdump", "-V", "-r", url, "-w",
               "a3f4c2b1e5d6978812345678901234567890abcdefabcdefabcdefabcdef0123", "-x", "12345", "-o", "/dev/null",
               "-m", "15"},
              dir.path + "/rtmpdump.log");
    ASSERT_TRUE(peer.started());
    // Some builds of librtmp cannot make their own Diffie-Hellman key for
    // the encrypted variant ("Couldn't write public key!", before anything
    // is sent): Debian 12's fails so on every run, and so do the other
    // clients of that library (curl, python3-librtmp); ffmpeg there has no
    // rtmpe. Then no outside peer checks the encrypted handshake, and the
    // connecting side of ZQChunkHandshakeTest.EncryptedVariantEndToEnd,
    // built in the tree, is what checks it.
    bool ownKeyFailed = false;
    bool connected = kvrtest::waitUntil("a connect, or rtmpdump failing on its own key", [&] {
        {
            std::lock_guard<std::mutex> guard(server.m_lock);
            if (!server.connects.empty())
                return true;
        }
        const std::string log = readFile(dir.path + "/rtmpdump.log");
        ownKeyFailed = log.find("Couldn't write public key") != std::string::npos ||
                       log.find("Couldn't generate Diffie-Hellmann public key") != std::string::npos;
        return ownKeyFailed;
    }, std::chrono::seconds(20));
    if (encrypted && ownKeyFailed)
        GTEST_SKIP() << "rtmpdump fails to make its own Diffie-Hellman key and sends nothing, so no outside peer "
                        "checks the encrypted handshake; the in-tree client of "
                        "ZQChunkHandshakeTest.EncryptedVariantEndToEnd checks it. rtmpdump said:\n"
                     << readFile(dir.path + "/rtmpdump.log");
    ASSERT_TRUE(connected && !ownKeyFailed) << readFile(dir.path + "/rtmpdump.log");
    EXPECT_GE(server.switched(), 1);
    std::lock_guard<std::mutex> guard(server.m_lock);
    EXPECT_EQ(server.connects[0].app, "app");
    EXPECT_EQ(server.connects[0].tcUrl.substr(0, strlen(scheme)), scheme);
    EXPECT_TRUE(server.log.empty());
    std::string log = readFile(dir.path + "/rtmpdump.log");
    EXPECT_EQ(log.find("Couldn't verify the server digest"), std::string::npos) << log;
    EXPECT_EQ(log.find("not genuine"), std::string::npos) << log;
    EXPECT_EQ(server.connects[0].encrypted, encrypted);
}

} // namespace

TEST(ZQChunkPeersTest, RtmpdumpSignsAndChecksTheBlocks)
{
    runRtmpdump(ZQChunkOutputStream::MODE_PLAIN, "rtmp", false);
}

TEST(ZQChunkPeersTest, RtmpdumpEncryptedVariant)
{
    runRtmpdump(ZQChunkOutputStream::MODE_SCHEME1, "rtmpe", true);
}

TEST(ZQChunkPeersTest, NginxPullChecksOurDigest)
{
    const char* nginx = "/usr/sbin/nginx";
    const char* module = "/usr/lib/nginx/modules/ngx_rtmp_module.so";
    if (!exists(nginx) || !exists(module))
        GTEST_SKIP() << "nginx with the RTMP module is not installed";
    Server server(ZQChunkOutputStream::MODE_PLAIN);
    ASSERT_TRUE(server.started);
    TempDir dir;
    int listen = 0;
    {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        listen = ntohs(addr.sin_port);
        close(fd);
    }
    std::ofstream conf(dir.path + "/nginx.conf");
    conf << "load_module " << module << ";\n"
         << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
         << "error_log " << dir.path << "/error.log debug;\npid " << dir.path << "/nginx.pid;\n"
         << "events { worker_connections 64; }\n"
         << "rtmp { server { listen 127.0.0.1:" << listen << ";\n"
         << "  application app { live on; pull rtmp://127.0.0.1:" << server.port << "/app name=s static; } } }\n";
    conf.close();
    Peer peer({nginx, "-p", dir.path, "-c", dir.path + "/nginx.conf", "-e", dir.path + "/error.log"},
              dir.path + "/stderr.log");
    ASSERT_TRUE(peer.started());
    ASSERT_TRUE(server.waitForConnect(20)) << readFile(dir.path + "/error.log");
    EXPECT_GE(server.switched(), 1);
    std::lock_guard<std::mutex> guard(server.m_lock);
    EXPECT_EQ(server.connects[0].app, "app");
    EXPECT_TRUE(server.log.empty());
    std::string log = readFile(dir.path + "/error.log");
    EXPECT_EQ(log.find("error parsing challenge"), std::string::npos);
}
