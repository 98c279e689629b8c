// Loopback peers for the RTMP client tests: nginx with the RTMP module, a
// small RTMP server on the wire layer (its handler written by each test),
// helper processes (the RTMPT tunnel relay, stunnel), and recorders for the
// library's callbacks. Everything listens on 127.0.0.1 and lives in its own
// temporary folder. A helper process counts as started once it listens on
// its port itself; one whose port another took first starts again on a new
// one. In-process servers bind port 0 and keep what they got.
#ifndef KVR_TESTS_RTMP_RTMPTESTPEERS_H
#define KVR_TESTS_RTMP_RTMPTESTPEERS_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "protocols/plqmg_proto_rtmp/rtmp/INetConnection.h"
#include "tests/PortOwnerSupport.h"
#include "tests/protocols/plqmg_proto_rtmp/rtmp/RtmpTestSupport.h"

extern char** environ;

namespace rtmptest {

using Clock = std::chrono::steady_clock;

inline const char* const kNginx = "/usr/sbin/nginx";
inline const char* const kRtmpModule = "/usr/lib/nginx/modules/ngx_rtmp_module.so";

inline bool exists(const char* path)
{
    struct stat st;
    return stat(path, &st) == 0;
}

using kvrtest::freeLoopbackPort;

inline int connectLoopback(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A listening socket on 127.0.0.1 (port 0: any free one), not handed down
// to the processes the test starts.
inline int listenLoopback(int* port, int backlog = 16)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(*port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, backlog) != 0) {
        close(fd);
        return -1;
    }
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    *port = ntohs(addr.sin_port);
    return fd;
}

inline std::string run(const std::string& command)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr)
        return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
        out.append(buffer, n);
    pclose(p);
    return out;
}

inline size_t countLines(const std::string& text)
{
    size_t lines = 0;
    for (char c : text)
        lines += c == '\n';
    return lines;
}

inline std::string makeTempDir(const char* tag)
{
    std::string pattern = std::string("/tmp/kvr-") + tag + "-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    return mkdtemp(buffer.data()) != nullptr ? std::string(buffer.data()) : std::string();
}

inline void removeDir(const std::string& dir)
{
    if (dir.empty())
        return;
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0)
        fprintf(stderr, "could not remove %s\n", dir.c_str());
}

// True once the process pid has ended; it is left for its owner to reap.
inline bool hasEnded(pid_t pid)
{
    siginfo_t info{};
    return waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// Waits until the process pid, a child of this one, or one it started,
// listens on port: the peer a test talks to is the one it started, not
// another listener that took the port first. False when pid ended before,
// or after seconds.
inline bool waitForPort(int port, int seconds, pid_t pid)
{
    auto deadline = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < deadline) {
        if (kvrtest::childListensOn(pid, port))
            return true;
        if (hasEnded(pid))
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A child process that the owner ends with SIGTERM.
class ChildProcess {
public:
    ~ChildProcess() { stop(); }
    bool start(const std::vector<std::string>& args)
    {
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
            pid = 0;
            return false;
        }
        return true;
    }
    void stop()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
            pid = 0;
        }
    }
    // Starts args and waits until the process listens on every one of
    // ports; a start that does not is stopped. A start for
    // kvrtest::startOnFreePort(s).
    bool startListening(const std::vector<std::string>& args, const std::vector<int>& ports, int seconds = 10)
    {
        bool listening = start(args);
        for (size_t i = 0; listening && i < ports.size(); ++i)
            listening = waitForPort(ports[i], seconds, pid);
        if (!listening)
            stop();
        return listening;
    }
    pid_t pid = 0;
};

// nginx in the foreground with one process, owned by the fixture. The
// "live" application relays streams; "rec" also records them as FLV files
// in the server's folder.
class NginxServer {
public:
    ~NginxServer() { stop(); }

    bool start(std::string* error)
    {
        dir = makeTempDir("rtmp-nginx");
        if (dir.empty())
            return false;
        const std::string confPath = dir + "/nginx.conf";
        const std::string logPath = dir + "/error.log";
        port = kvrtest::startOnFreePort([&](int picked) {
            if (beforeStart)
                beforeStart(picked);
            std::ofstream conf(confPath);
            conf << "load_module " << kRtmpModule << ";\n"
                 << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
                 << "error_log " << logPath << " info;\npid " << dir << "/nginx.pid;\n"
                 << "events { worker_connections 64; }\n"
                 << "rtmp { server { listen 127.0.0.1:" << picked << "; chunk_size 4096;\n"
                 << "  application live { live on; }\n"
                 << "  application rec { live on; record all; record_path " << dir << "; record_unique off; } } }\n";
            conf.close();
            // The log tells of this start alone.
            std::ofstream(logPath, std::ios::trunc).close();
            return process.startListening({kNginx, "-p", dir, "-c", confPath, "-e", logPath}, {picked});
        });
        if (port < 0) {
            *error = "nginx did not listen: " + log();
            return false;
        }
        return true;
    }

    void stop()
    {
        process.stop();
        removeDir(dir);
        dir.clear();
    }

    std::string log() const
    {
        std::ifstream in(dir + "/error.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::string url(const char* app) const { return "rtmp://127.0.0.1:" + std::to_string(port) + "/" + app; }

    std::string dir;
    int port = 0;
    ChildProcess process;
    // Called with each port picked, before nginx starts on it.
    std::function<void(int)> beforeStart;
};

// A test that needs nginx: skipped when it is not installed.
class NginxFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!exists(kNginx) || !exists(kRtmpModule))
            GTEST_SKIP() << "nginx with libnginx-mod-rtmp is not installed";
        std::string error;
        ASSERT_TRUE(server.start(&error)) << error;
    }
    NginxServer server;
};

// The RTMPT tunnel relay (rtmpt_relay.py) in front of an upstream RTMP
// port, on a port picked free for it; its record of the requests in
// dir/relay-<upstream>-<mode>.log.
struct Relay {
    bool start(int upstream, const std::string& dir_, const char* mode = "normal")
    {
        dir = dir_;
        logPath = dir + "/relay-" + std::to_string(upstream) + "-" + mode + ".log";
        const char* source = getenv("KVR_SOURCE_DIR");
        const std::string script =
            std::string(source != nullptr ? source : ".") + "/tests/protocols/plqmg_proto_rtmp/rtmp/rtmpt_relay.py";
        port = kvrtest::startOnFreePort([&](int picked) {
            return process.startListening(
                {"/usr/bin/python3", script, std::to_string(picked), std::to_string(upstream), logPath, mode}, {picked});
        });
        return port > 0;
    }
    void stop() { process.stop(); }
    std::vector<std::string> lines() const
    {
        std::ifstream in(logPath);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }
    std::string url(const char* scheme, const char* app) const
    {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + "/" + app;
    }
    std::string dir, logPath;
    int port = 0;
    ChildProcess process;
};

// Records a connection sink's callbacks and lets the test wait for them.
class RecordingSink : public INetConnectionSink {
public:
    struct Status {
        std::string code, level, description, details;
        bool hasDescription, hasDetails;
    };

    void onStatus(const char* code, const char* level, const char* description, const char* details) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        statuses.push_back({code ? code : "", level ? level : "", description ? description : "",
                            details ? details : "", description != nullptr, details != nullptr});
        changed.notify_all();
    }
    void onCommand(const char* name, const uint8_t* data, uint32_t length, IRetValue* ret) override
    {
        if (commandHandler)
            commandHandler(name, data, length, ret);
        std::lock_guard<std::mutex> lock(mutex);
        commands.push_back(name);
        changed.notify_all();
    }

    // Waits until a status with the code has arrived.
    bool waitFor(const std::string& code, int milliseconds = 10000)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] { return countLocked(code) > 0; });
    }
    size_t count(const std::string& code)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return countLocked(code);
    }
    Status find(const std::string& code)
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const Status& s : statuses)
            if (s.code == code)
                return s;
        return {};
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Status> statuses;
    std::vector<std::string> commands;
    std::function<void(const char*, const uint8_t*, uint32_t, IRetValue*)> commandHandler;

private:
    size_t countLocked(const std::string& code)
    {
        size_t n = 0;
        for (const Status& s : statuses)
            n += s.code == code;
        return n;
    }
};

// Records a stream sink's callbacks.
class RecordingStreamSink : public INetStreamSink {
public:
    struct Data {
        uint32_t timestamp;
        uint8_t type;
        uint32_t length;
    };
    void onStatus(const char* code, const char* level, const char* description, const char*) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        statuses.push_back(std::string(code ? code : "") + "|" + (level ? level : "") + "|" +
                           (description ? description : ""));
        changed.notify_all();
    }
    void onCommand(const char* name, const uint8_t*, uint32_t) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        commands.push_back(name);
        changed.notify_all();
    }
    void onData(uint32_t timestamp, uint8_t type, const uint8_t*, uint32_t length) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        data.push_back({timestamp, type, length});
        changed.notify_all();
    }
    bool waitUntil(const std::function<bool()>& done, int milliseconds = 10000)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(milliseconds), done);
    }
    bool hasStatus(const std::string& prefix)
    {
        for (const std::string& s : statuses)
            if (s.compare(0, prefix.size(), prefix) == 0)
                return true;
        return false;
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> statuses;
    std::vector<std::string> commands;
    std::vector<Data> data;
};

// One client connection of TestRtmpServer: the server side of the wire
// layer (the reader takes C0 C1 C2 as it would S0 S1 S2, the writer sends
// S0 S1 S2 as it would C0 C1 C2), driven by its own thread.
class TestRtmpConnection {
public:
    using Handler = std::function<void(TestRtmpConnection&, RtmpMessageBuffer&)>;

    TestRtmpConnection(int fd_, Handler handler_) : fd(fd_), handler(std::move(handler_))
    {
        writer.setOutput(&TestRtmpConnection::output, this);
        reader.setInput(&ByteSource::pull, &input);
        reader.setControlEventHandler(&TestRtmpConnection::event, this);
        channel = writer.registerChannel(&TestRtmpConnection::take, this, RtmpChunkWriter::kDefaultWeight);
        thread = std::thread([this] { loop(); });
    }
    ~TestRtmpConnection()
    {
        stopping = true;
        thread.join();
        ::close(fd);
    }

    // Queues a message for the client (any thread).
    void send(RtmpMessagePtr message)
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        queue.push_back(std::move(message));
    }
    // A ping request on the control chunk stream; the client's answer
    // counts in pingResponses.
    void ping()
    {
        const uint8_t tick[4] = {0, 0, 0, 1};
        writer.queueUserControl(RtmpChunkWriter::makeUserControl(RTMP_UC_PING_REQUEST, tick, 4));
    }
    // Ends the TCP connection from the server's side.
    void drop() { shutdown(fd, SHUT_RDWR); }

    std::atomic<bool> closed{false};
    std::atomic<bool> stopping{false};
    std::atomic<int> pingResponses{0};

private:
    static RtmpMessagePtr take(void* context)
    {
        auto* self = static_cast<TestRtmpConnection*>(context);
        std::lock_guard<std::mutex> lock(self->queueMutex);
        if (self->queue.empty())
            return nullptr;
        RtmpMessagePtr m = std::move(self->queue.front());
        self->queue.pop_front();
        return m;
    }
    static size_t output(void* context, const uint8_t* data, size_t length)
    {
        auto* self = static_cast<TestRtmpConnection*>(context);
        self->pending.insert(self->pending.end(), data, data + length);
        return length;
    }
    static bool event(void* context, const RtmpControlEvent& e)
    {
        auto* self = static_cast<TestRtmpConnection*>(context);
        if (e.type == RTMP_EVENT_USER_CONTROL) {
            if (e.value == RTMP_UC_PING_RESPONSE)
                ++self->pingResponses;
            return true;
        }
        return self->writer.handleControlEvent(e);
    }
    void loop()
    {
        while (!stopping && !closed) {
            bool wrote = true;
            while (wrote && pending.size() < 65536)
                writer.produce(&wrote);
            if (!pending.empty()) {
                ssize_t n = ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0)
                    pending.erase(pending.begin(), pending.begin() + n);
            }
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 10) <= 0)
                continue;
            uint8_t buffer[16384];
            ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                closed = true;
                break;
            }
            input.add(Bytes(buffer, buffer + n));
            bool more = true;
            while (RtmpMessagePtr m = reader.nextMessage(&more))
                handler(*this, *m);
            reader.decideAcknowledgement();
        }
    }

    int fd;
    Handler handler;
    RtmpChunkReader reader;
    RtmpChunkWriter writer;
    RtmpChunkChannel* channel;
    ByteSource input;
    Bytes pending;
    std::mutex queueMutex;
    std::deque<RtmpMessagePtr> queue;
    std::thread thread;
};

// Accepts clients on 127.0.0.1 and serves each on its own connection
// object; the handler sees every message a client sends.
class TestRtmpServer {
public:
    explicit TestRtmpServer(TestRtmpConnection::Handler handler_) : handler(std::move(handler_))
    {
        listener = listenLoopback(&port);
        thread = std::thread([this] { acceptLoop(); });
    }
    ~TestRtmpServer()
    {
        stopping = true;
        shutdown(listener, SHUT_RDWR);
        thread.join();
        ::close(listener);
        std::lock_guard<std::mutex> lock(mutex);
        connections.clear();
    }
    size_t connectionCount()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return connections.size();
    }
    TestRtmpConnection* connection(size_t i)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return i < connections.size() ? connections[i].get() : nullptr;
    }
    std::string url(const char* app) const { return "rtmp://127.0.0.1:" + std::to_string(port) + "/" + app; }

    int port = 0;

private:
    void acceptLoop()
    {
        while (!stopping) {
            pollfd p{listener, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0)
                continue;
            int fd = accept(listener, nullptr, nullptr);
            if (fd < 0)
                continue;
            std::lock_guard<std::mutex> lock(mutex);
            connections.push_back(std::make_unique<TestRtmpConnection>(fd, handler));
        }
    }

    TestRtmpConnection::Handler handler;
    int listener = -1;
    std::atomic<bool> stopping{false};
    std::mutex mutex;
    std::vector<std::unique_ptr<TestRtmpConnection>> connections;
    std::thread thread;
};

// One tag of an FLV file.
struct FlvTag {
    uint8_t type;
    uint32_t timestamp;
    Bytes data;
};

inline std::vector<FlvTag> readFlvTags(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    Bytes file((std::istreambuf_iterator<char>(in)), {});
    std::vector<FlvTag> tags;
    size_t pos = 13;
    while (pos + 11 <= file.size()) {
        uint32_t size = (uint32_t(file[pos + 1]) << 16) | (uint32_t(file[pos + 2]) << 8) | file[pos + 3];
        uint32_t ts = (uint32_t(file[pos + 7]) << 24) | (uint32_t(file[pos + 4]) << 16) | (uint32_t(file[pos + 5]) << 8) |
                      file[pos + 6];
        if (pos + 11 + size > file.size())
            break;
        tags.push_back({file[pos], ts, Bytes(file.begin() + long(pos + 11), file.begin() + long(pos + 11 + size))});
        pos += 11 + size + 4;
    }
    return tags;
}

// ffmpeg's test sources (H.264 video, AAC audio) as an FLV file.
inline bool makeTestFlv(const std::string& path, int seconds)
{
    std::string cmd = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=160x120:rate=15 -f lavfi -i "
                      "sine=frequency=440:sample_rate=44100 -t " + std::to_string(seconds) +
                      " -c:v libx264 -preset ultrafast -tune zerolatency -g 15 -pix_fmt yuv420p -c:a aac -b:a 64k "
                      "-f flv '" + path + "' 2>&1";
    std::string out = run(cmd);
    if (!out.empty())
        fprintf(stderr, "%s\n", out.c_str());
    return exists(path.c_str());
}

// A connection with its sink, connected to a URL.
struct ClientRig {
    RecordingSink sink;
    INetConnection* connection = nullptr;

    ClientRig() { createNetConnection(&connection, &sink); }
    ~ClientRig() { releaseNetConnection(connection); }
    bool connect(const std::string& url, int milliseconds = 15000)
    {
        connection->connect(url.c_str(), nullptr, 0, nullptr);
        return sink.waitFor("NetConnection.Connect.Success", milliseconds);
    }
};

} // namespace rtmptest

#endif
