// What the stack-level SIP suites share: call-leg events that take no part
// in a call unless told, a stack on a thread of its own on a free loopback
// port (one for the program, never stopped, as the gateway's) and a TCP
// peer of the test that reads final answers.
#ifndef KVR_TESTS_PROTOCOLS_SIP_STACKTESTSUPPORT_H
#define KVR_TESTS_PROTOCOLS_SIP_STACKTESTSUPPORT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "protocols/sip/SipPeerTestSupport.h"
#include "protocols/sip/toolkit/SipToolkit.h"

namespace stacktest {

// Call-leg events that answer nothing: no answer taken, re-INVITEs refused
// with 488, no credentials; the state changes are the suite's.
class QuietCalls : public siptk::CallLegEvents {
public:
    bool callLegAnswer(siptk::CallLeg&, void*, const siptk::Message&) override { return false; }
    int callLegReInvite(siptk::CallLeg&, void*, const siptk::Message&, std::string&) override { return 488; }
    void callLegProvisional(siptk::CallLeg&, void*, const siptk::Message&) override {}
    void callLegInfo(siptk::CallLeg&, void*, const siptk::Message&) override {}
    bool callLegCredentials(siptk::CallLeg&, void*, const std::string&, std::string&, std::string&) override
    {
        return false;
    }
};

// Rejects every incoming call with 486 and counts them.
class RejectingCalls : public QuietCalls {
public:
    std::atomic<int> offered{0};
    void callLegStateChanged(siptk::CallLeg& leg, void*, int state, int) override
    {
        if (state == siptk::CALL_LEG_STATE_OFFERING) {
            offered.fetch_add(1);
            leg.reject(486);
        }
    }
};

// A stack on a thread of its own on a loopback UDP port picked free for it
// (port); started by start, again on another port when another process took
// the port before the stack bound it (sippeer::runStackOnFreePort). Never
// stopped.
class StackThread {
public:
    StackThread() = default;
    StackThread(const StackThread&) = delete;
    StackThread& operator=(const StackThread&) = delete;

    // configure completes the configuration for the port (more transports,
    // the log); attach sets the stack's handlers once it is built, on its
    // thread. ok says whether the loop runs.
    void start(const std::function<void(siptk::StackConfig&)>& configure,
               const std::function<void(siptk::Stack&)>& attach)
    {
        ok = sippeer::runStackOnFreePort(port, m_thread, [this, configure, attach](int picked) {
            siptk::StackConfig c;
            c.udpAddresses = {"127.0.0.1"};
            c.udpPorts = {static_cast<uint16_t>(picked)};
            c.maxCallLegs = c.maxTransactions = c.maxRegClients = c.maxConnections = 100;
            if (configure)
                configure(c);
            if (stack.construct(c) != siptk::SIPTK_OK)
                return false;
            if (attach)
                attach(stack);
            m_built.store(true);
            stack.run([] { return true; }, 50);
            return true;
        }, [this] { return m_built.load() && stack.loopRunning(); }, 10000);
    }

    siptk::Stack stack;
    int port = 0;
    bool ok = false;

private:
    std::atomic<bool> m_built{false};
    std::thread m_thread;
};

// The one T of the program, made on first use and never destroyed.
template <class T>
T& forTheProgram()
{
    static T* instance = new T();
    return *instance;
}

// Whether fd has something to read before the deadline.
inline bool readable(int fd, std::chrono::steady_clock::time_point deadline)
{
    const int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    pollfd pfd{fd, POLLIN, 0};
    return left > 0 && ::poll(&pfd, 1, left) == 1;
}

// A loopback TCP peer of the test: one connection to the stack, messages
// sent on it, final answers read.
class TcpPeer {
public:
    explicit TcpPeer(int gwPort)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in gw{};
        gw.sin_family = AF_INET;
        gw.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        gw.sin_port = htons(static_cast<uint16_t>(gwPort));
        ok = ::connect(m_fd, reinterpret_cast<sockaddr*>(&gw), sizeof gw) == 0;
        sockaddr_in local{};
        socklen_t len = sizeof local;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&local), &len);
        port = ntohs(local.sin_port);
    }
    ~TcpPeer() { ::close(m_fd); }
    TcpPeer(const TcpPeer&) = delete;
    TcpPeer& operator=(const TcpPeer&) = delete;

    bool send(const std::string& text)
    {
        size_t sent = 0;
        while (ok && sent < text.size()) {
            ssize_t n = ::send(m_fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += static_cast<size_t>(n);
        }
        return ok;
    }
    // The next final answer within the time; empty when none came (also
    // when the stack closed the connection).
    std::string finalAnswer(int timeoutMs = 3000)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            size_t head = m_buffer.find("\r\n\r\n");
            if (head != std::string::npos) {
                std::string message = m_buffer.substr(0, head + 4);
                m_buffer.erase(0, head + 4);
                if (message.compare(0, 8, "SIP/2.0 ") == 0 && message.size() > 9 && message[8] >= '2')
                    return message;
                continue;
            }
            if (!stacktest::readable(m_fd, deadline))
                return std::string();
            char buffer[4096];
            ssize_t got = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (got <= 0)
                return std::string();
            m_buffer.append(buffer, static_cast<size_t>(got));
        }
    }
    bool ok = false;
    int port = 0;

private:
    int m_fd = -1;
    std::string m_buffer;
};

// An INVITE without a body from the peer at 127.0.0.1:localPort.
inline std::string invite(int localPort, const std::string& callId)
{
    return "INVITE sip:gw@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(localPort) +
           ";branch=z9hG4bK" + callId + "\r\nFrom: <sip:t@127.0.0.1>;tag=1\r\nTo: <sip:gw@127.0.0.1>\r\nCall-ID: " +
           callId + "\r\nCSeq: 1 INVITE\r\nContact: <sip:t@127.0.0.1:" + std::to_string(localPort) +
           ">\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
}

} // namespace stacktest

#endif
