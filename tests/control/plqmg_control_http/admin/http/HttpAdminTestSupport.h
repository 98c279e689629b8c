// Test support for the HTTP administration transport: a listening adaptor
// on 127.0.0.1 whose every connection is a WDXHttpAdminTransport, a host
// whose worker pool runs the flushes and whose request handling is the
// test's, and helpers that run curl, socat and xmllint.
#ifndef KVR_TESTS_CONTROL_HTTP_ADMIN_HTTP_HTTPADMINTESTSUPPORT_H
#define KVR_TESTS_CONTROL_HTTP_ADMIN_HTTP_HTTPADMINTESTSUPPORT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "PLQMGUtils/DiagnosticLogger.h"
#include "PLQMGUtils/SockAddrStore.h"
#include "PLQMGUtils/ZQBuffer.h"
#include "PLQMGUtils/ZQThreadPool.h"
#include "control/plqmg_control_http/admin/http/WDXHttpAdminTransport.h"
#include "control/plqmg_control_http/util/ZQProtocolAdaptor.h"

namespace httpadmin {

// The lines traced while it is alive (a system sink of the logger).
class LogLines {
public:
    // Members are initialised in the order of their declaration, and each initialiser here uses
    // the member before it, so m_sink, m_held and m_index must keep that order.
    LogLines() : m_sink(new Sink), m_held(m_sink), m_index(DiagnosticLogger::Instance()->registerSystemSink(m_held)) {}
    ~LogLines() { stop(); }
    LogLines(const LogLines&) = delete;
    LogLines& operator=(const LogLines&) = delete;
    // Ends the capture; lines keeps what was traced until then.
    void stop()
    {
        // An index of -1 marks a capture that has ended or was never registered, so a test may
        // call stop early and the destructor can call it again.
        if (m_index >= 0)
            DiagnosticLogger::Instance()->unregisterSystemSink(m_index);
        m_index = -1;
    }
    std::vector<std::string> lines()
    {
        // Lines may arrive from other threads while a test reads them, so the lock covers the
        // copying and the caller gets its own vector.
        std::lock_guard<std::mutex> g(m_sink->m);
        return m_sink->lines;
    }

private:
    struct Sink : DiagnosticLoggerSink {
        std::mutex m;
        std::vector<std::string> lines;
        void write(const ZQString&, const char16_t* text, short) override
        {
            std::lock_guard<std::mutex> g(m);
            lines.push_back(ZQString(text).toMultiByte().c_str());
        }
    };
    // A typed view of the sink that m_held keeps alive. That reference outlasts the registration,
    // which is why lines still works after stop.
    Sink* m_sink;
    DiagnosticLoggerSinkPtr m_held;
    int m_index;
};

class TestHost : public IWDXHttpAdminHost {
public:
    TestHost() : m_pool(2, 4, -1, 0, false, false) {}
    ~TestHost() override { m_pool.destroy(true, 5000); }

    // Read without a lock on whichever thread delivers a request, so set it before the adaptor
    // starts.
    std::function<void(WDXHttpAdminTransport&, const ZQAdminReqRespPtr&)> onRequest;
    std::atomic<int> flushes{0};

    int queueAPC(ApcFunction fn, const ZQObjectPtr& object, unsigned word, int) override
    {
        // Carries one call to a pool thread. It holds the object through a ZQObjectPtr, so the
        // object lives at least until the function has run.
        struct Item : ZQThreadPoolHandler {
            ApcFunction fn;
            ZQObjectPtr object;
            unsigned word;
            void run() override { fn(object, word); }
        };
        auto* item = new Item;
        item->fn = fn;
        item->object = object;
        item->word = word;
        // Counted before the work is handed over, so a flush that the pool refuses is included.
        flushes.fetch_add(1);
        // Accepted work belongs to the pool from here on and must not be touched; refused work is
        // deleted below. The results are -2 and -1, so the sign does not tell acceptance from
        // refusal.
        if (m_pool.addWork(item))
            return -2;
        delete item;
        return -1;
    }
    void handleRequest(WDXHttpAdminTransport& transport, const ZQAdminReqRespPtr& pair) override
    {
        if (onRequest)
            onRequest(transport, pair);
    }

private:
    ZQThreadPool m_pool;
};

class TestAdaptor : public ZQProtocolAdaptor {
public:
    TestAdaptor(IWDXHttpAdminHost* host, const ZQConfigNodePtr& config = ZQConfigNodePtr(),
                const WDXHttpAdminLimits& limits = WDXHttpAdminLimits())
        : ZQProtocolAdaptor(u"HttpAdminTestAdaptor"), m_host(host), m_config(config), m_limits(limits)
    {
    }
    // Stopping has to happen here and not in the base destructor: by then the overrides below are
    // gone, and callbacks during the stop could no longer reach them.
    ~TestAdaptor() override { stop(); }

    std::atomic<int> disconnects{0};

    // Returns the port that was actually bound, or 0 when the start failed.
    int start()
    {
        SockAddrStore::Init(false);
        // Port 0 lets the system choose a free port, so tests running side by side do not collide.
        std::vector<SockAddrStore> addresses{
            SockAddrStore(u"127.0.0.1", SockAddrStore::ResolveByAddr, 0, AF_INET, SockAddrStore::ProtoTCP)};
        if (!ZQProtocolAdaptor::start(ZQIOSettings(), addresses))
            return 0;
        return getListenPort(0);
    }

    ZQObjectPtr createChannel(int32_t id, ZQObjectPtr*, bool, int) override
    {
        auto* t = new WDXHttpAdminTransport(this, m_host, m_config, m_limits);
        // The reference is taken before onConnect runs; otherwise a pointer made and released
        // during that call could delete the new transport.
        ZQObjectPtr channel(t);
        t->onConnect(id);
        return channel;
    }
    bool onConnect(const ZQObjectPtr&) override { return true; }
    void disconnect(const ZQObjectPtr& channel) override
    {
        of(channel)->disconnect();
        // Raised after the transport has disconnected, so a test that waits for the count finds
        // that work done.
        disconnects.fetch_add(1);
    }
    bool queueRead(const ZQObjectPtr& channel) override { return of(channel)->queueRead(); }
    bool queueWrite(const ZQObjectPtr& channel) override { return of(channel)->queueWrite(); }
    void onReadComplete(const ZQObjectPtr& channel, const ZQBuffer& buffer, uint32_t bytes) override
    {
        of(channel)->onReadComplete(buffer, bytes);
    }
    void onWriteComplete(const ZQObjectPtr& channel, uint32_t bytes) override { of(channel)->onWriteComplete(bytes); }
    ZQObjectPtr createTransport(const ZQString&, const ZQObjectPtr&) override { return ZQObjectPtr(); }
    bool canGC(const ZQObjectPtr& channel) override { return of(channel)->canGC(); }

private:
    // The cast is unchecked. It holds because createChannel makes every channel as a
    // WDXHttpAdminTransport.
    static WDXHttpAdminTransport* of(const ZQObjectPtr& channel)
    {
        return static_cast<WDXHttpAdminTransport*>(channel.Ptr());
    }

    // Not owned: the host must outlive the adaptor, so a test declares the host first.
    IWDXHttpAdminHost* m_host;
    ZQConfigNodePtr m_config;
    WDXHttpAdminLimits m_limits;
};

// Runs a shell command; its standard output.
inline std::string run(const std::string& command, int* status = nullptr)
{
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    // This is the raw wait status, not the exit code; 0 still means success. When popen fails the
    // caller's variable is left untouched, so it should start with a failure value.
    int rc = ::pclose(p);
    if (status != nullptr)
        *status = rc;
    return out;
}

inline std::string tempPath(const std::string& name)
{
    const char* dir = std::getenv("TMPDIR");
    // The process id keeps parallel test programs apart, but within one process the same name
    // always gives the same path.
    return std::string(dir != nullptr ? dir : "/tmp") + "/kvr_httpadmin_" + std::to_string(::getpid()) + "_" + name;
}

inline void writeFile(const std::string& path, const std::string& bytes)
{
    std::ofstream f(path, std::ios::binary);
    f << bytes;
}

// True when xmllint accepts the document.
inline bool xmlWellFormed(const std::string& document)
{
    std::string path = tempPath("doc.xml");
    writeFile(path, document);
    // Starts as a failure, so a command that cannot be started counts as not well formed. A
    // missing xmllint gives the same answer through the shell's nonzero status.
    int status = -1;
    run("xmllint --noout '" + path + "' 2>/dev/null", &status);
    ::unlink(path.c_str());
    return status == 0;
}

// Sends bytes with socat, keeping the sending side open for holdSeconds so
// that late replies still arrive; what came back.
inline std::string socatExchange(int port, const std::string& bytes, int holdSeconds)
{
    // The bytes travel through a file because a shell command line could not carry zero bytes or
    // quotes unchanged.
    std::string path = tempPath("req.bin");
    writeFile(path, bytes);
    std::string out = run("(cat '" + path + "'; sleep " + std::to_string(holdSeconds) + ") | socat -t 1 - TCP:127.0.0.1:" +
                          std::to_string(port) + " 2>/dev/null");
    ::unlink(path.c_str());
    return out;
}

// A plain client socket connected to 127.0.0.1:port whose reads wait at
// most the given time; -1 when it cannot connect.
inline int connectLoopback(int port, int waitSeconds, int waitMicros = 0)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        ::close(fd);
        return -1;
    }
    // A receive timeout of zero means no limit, so one of the two values must be nonzero if reads
    // are to return when the peer stays silent.
    timeval tv{waitSeconds, waitMicros};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    return fd;
}

// Sends bytes on a plain client socket, then reads until the peer closes
// or waitSeconds pass; closed tells which.
inline std::string rawExchange(int port, const std::string& bytes, int waitSeconds, bool& closed)
{
    closed = false;
    std::string out;
    int fd = connectLoopback(port, waitSeconds);
    if (fd < 0)
        return out;
    size_t sent = 0;
    // send may take just part of the bytes, so the loop goes on from the count already sent. A
    // failed send ends the loop but not the exchange: replies that have arrived are still read.
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
        // SIGPIPE would end the test program.
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += size_t(n);
    }
    char buf[4096];
    // The time limit applies to each recv and not to the whole exchange, so a peer that keeps
    // sending can hold this loop for longer than waitSeconds.
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n == 0) {
            closed = true;
            break;
        }
        if (n < 0) {
            // A reset counts as closed by the peer. A timeout reports a different errno and leaves
            // closed false.
            closed = errno == ECONNRESET;
            break;
        }
        out.append(buf, size_t(n));
    }
    ::close(fd);
    return out;
}

// Splits a byte stream of HTTP replies into (header, body) pairs by their
// Content-Length.
inline std::vector<std::pair<std::string, std::string>> splitReplies(const std::string& stream)
{
    std::vector<std::pair<std::string, std::string>> out;
    size_t pos = 0;
    while (pos < stream.size()) {
        // A header without its closing blank line ends the split, and the incomplete rest is left
        // out of the result.
        size_t end = stream.find("\r\n\r\n", pos);
        if (end == std::string::npos)
            break;
        std::string head = stream.substr(pos, end + 4 - pos);
        size_t length = 0;
        size_t cl = head.find("Content-Length: ");
        // The name is matched with exactly this spelling, and 16 is its length including the colon
        // and the blank. A header without it is given an empty body.
        if (cl != std::string::npos)
            length = size_t(std::strtoul(head.c_str() + cl + 16, nullptr, 10));
        // substr shortens a body that was cut off; pos then lies past the end and the loop stops.
        out.emplace_back(head, stream.substr(end + 4, length));
        pos = end + 4 + length;
    }
    return out;
}

} // namespace httpadmin

#endif
