// The connection engine: connect order and fall-backs, pacing, keep-alive,
// the receive loop and stopping.
#include "protocols/plqmg_proto_rtmp/rtmp/RtmpSession.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "PLQMGUtils/ZQSleep.h"
#include "PLQMGUtils/ZQThread.h"
#include "platform/zqEvent.h"
#include "platform/zqTcpClient.h"
#include "platform/zqWinsockErrors.h"
#include "protocols/plqmg_proto_rtmp/rtmp/RtmpConnectionCore.h"
#include "protocols/plqmg_proto_rtmp/rtmp/RtmptTunnel.h"
#include "protocols/plqmg_proto_rtmp/rtmp/rtmp_internal.h"

using namespace rtmpwire;

RtmpEngineSettings g_rtmpEngineSettings;

namespace {
constexpr int kModeSocket = 0;
constexpr int kModeTunnel = 1;
constexpr size_t kSocketCapacity = 4096;
constexpr size_t kTunnelCapacity = 8192;
} // namespace

// ---- WorkerThread ----

WorkerThread::WorkerThread() : m_done(zqCreateEvent(true, true)) {}

WorkerThread::~WorkerThread()
{
    join();
    zqCloseEvent(m_done);
}

bool WorkerThread::start(void (*body)(void*), void* argument)
{
    if (m_done == nullptr)
        return false;
    m_body = body;
    m_argument = argument;
    m_threadId.store(0, std::memory_order_release);
    zqResetEvent(m_done);
    m_running.store(true, std::memory_order_release);
    if (zqCreateThread(0, &WorkerThread::run, this, 0) == 0) {
        m_running.store(false, std::memory_order_release);
        zqSetEvent(m_done);
        return false;
    }
    return true;
}

int WorkerThread::run(void* argument)
{
    auto* self = static_cast<WorkerThread*>(argument);
    self->m_threadId.store(zqGetThreadID(), std::memory_order_release);
    try {
        self->m_body(self->m_argument);
    } catch (...) {
        log(LOG_ERROR, "engine thread ended by an exception");
    }
    self->m_threadId.store(0, std::memory_order_release);
    self->m_running.store(false, std::memory_order_release);
    // Last touch of the object: the joiner may free it once this is set.
    zqSetEvent(self->m_done);
    return 0;
}

bool WorkerThread::isCurrent() const
{
    unsigned long id = m_threadId.load(std::memory_order_acquire);
    return id != 0 && id == zqGetThreadID();
}

bool WorkerThread::join(uint32_t milliseconds)
{
    if (m_done == nullptr || isCurrent())
        return false;
    return zqWaitEvent(m_done, milliseconds) == ZQ_WAIT_OBJECT_0;
}

// ---- RtmpSession ----

RtmpSession::RtmpSession(RtmpConnectionCore* core)
    : m_core(core), m_socket(ZQ_INVALID_SOCKET), m_tunnel(new RtmptTunnel(this)),
      m_reader(new RtmpChunkReader), m_wake(zqCreateEvent(false, false))
{
    m_writer.setOutput(&RtmpSession::output, this);
}

RtmpSession::~RtmpSession()
{
    {
        ZQMutexLock lock(m_closedLock);
        m_closed.store(true, std::memory_order_release);
    }
    m_tunnel->setStop();
    zqTcpShutdown(m_socket.load());
    wake();
    joinThreads();
    m_tunnel->close();
    zqTcpClose(m_socket.exchange(ZQ_INVALID_SOCKET));
    zqCloseEvent(m_wake);
}

uint32_t RtmpSession::now() const
{
    uint32_t (*clock)() = g_rtmpEngineSettings.clock;
    return (clock != nullptr ? clock() : clockMillis()) & 0x7FFFFFFF;
}

void RtmpSession::wake()
{
    zqSetEvent(m_wake);
}

void RtmpSession::onQueued()
{
    if (!m_directSend.load()) {
        wake();
        return;
    }
    // The pending mark goes up before the lock is tried, and the holder
    // looks at it after letting go: one of the two sends the message.
    m_sendPending.store(true);
    while (m_sendPending.load()) {
        if (!m_sendLock.trylockMutex())
            return;
        m_sendPending.store(false);
        const bool done = sendNow();
        m_sendLock.unlockMutex();
        if (!done) {
            wake();
            return;
        }
    }
}

void RtmpSession::requestIdlePoll()
{
    {
        ZQMutexLock lock(m_engineLock);
        m_idlePollRequested = true;
    }
    wake();
}

void RtmpSession::joinThreads()
{
    m_sendThread.join();
    m_receiveThread.join();
}

bool RtmpSession::start(const char* host, int port, int scheme)
{
    if (onEngineThread())
        return false;
    ZQMutexLock lock(m_closedLock);
    if (isOpen())
        return false;
    // A connection that ended is wound down before the next one starts.
    joinThreads();
    m_host = host != nullptr ? host : "";
    m_port = port;
    m_scheme = scheme;
    m_reader.reset(new RtmpChunkReader);
    m_writer.reset();
    m_receivePos = m_receiveFill = 0;
    {
        ZQMutexLock sendLock(m_sendLock);
        m_sendFill = m_sendPos = 0;
        m_credit = m_reserve = 0;
    }
    RtmptTunnel::globalInit();
    m_closed.store(false, std::memory_order_release);
    if (!m_sendThread.start(&RtmpSession::sendThreadBody, this)) {
        m_closed.store(true, std::memory_order_release);
        return false;
    }
    wake();
    return true;
}

void RtmpSession::markClosed()
{
    ZQMutexLock lock(m_closedLock);
    m_closed.store(true, std::memory_order_release);
}

void RtmpSession::shutdownTransport()
{
    zqTcpShutdown(m_socket.load());
}

void RtmpSession::stop()
{
    markClosed();
    wake();
    if (m_mode.load() == kModeSocket) {
        // Ends a recv blocked on the receive thread; the descriptor stays
        // until no thread can use it.
        shutdownTransport();
        m_tunnel->cancelOpen();
        return;
    }
    m_tunnel->setStop();
    m_tunnel->cancelOpen();
    if (!onReceiveThread())
        while (m_receiveThread.running())
            plq::util::msleep(20);
    m_tunnel->close();
}

void RtmpSession::sendThreadBody(void* self)
{
    static_cast<RtmpSession*>(self)->sendThread();
}

void RtmpSession::receiveThreadBody(void* self)
{
    static_cast<RtmpSession*>(self)->receiveThread();
}

bool RtmpSession::connectOnce(int port, int scheme, int* error)
{
    if (!isOpen()) {
        *error = 10004;
        return false;
    }
    m_connectedPort.store(port);
    if (scheme == RTMP_SCHEME_RTMP) {
        m_mode.store(kModeSocket);
        m_sendCapacity = kSocketCapacity;
        // A new socket for every attempt: a failed connect leaves a socket
        // in no state worth reusing.
        zqTcpClose(m_socket.exchange(ZQ_INVALID_SOCKET));
        int sock = zqTcpSocket(error);
        if (sock == ZQ_INVALID_SOCKET)
            return false;
        m_socket.store(sock);
        int rc = zqTcpConnect(sock, m_host.c_str(), port, g_rtmpEngineSettings.connectTimeoutMillis, &m_closed);
        if (rc != 0) {
            *error = rc;
            zqTcpClose(m_socket.exchange(ZQ_INVALID_SOCKET));
            return false;
        }
        // A stop that came while connecting must still end the receive side.
        if (!isOpen())
            zqTcpShutdown(sock);
        m_answerStart = clockMillis();
        return true;
    }
    m_mode.store(kModeTunnel);
    m_sendCapacity = kTunnelCapacity;
    // The answer time-out covers "/open/1" too: a tunnel server has it
    // from the first request on.
    m_answerStart = clockMillis();
    if (!m_tunnel->open(m_host.c_str(), port, scheme == RTMP_SCHEME_RTMPS, error,
                        g_rtmpEngineSettings.answerTimeoutMillis))
        return false;
    return true;
}

void RtmpSession::sendThread()
{
    const RtmpEngineSettings& s = g_rtmpEngineSettings;
    int firstPort = m_port;
    if (firstPort < 0)
        firstPort = m_scheme == RTMP_SCHEME_RTMPT ? s.rtmptPort : m_scheme == RTMP_SCHEME_RTMPS ? s.rtmpsPort : s.rtmpPort;
    int error = 0;
    bool connected = connectOnce(firstPort, m_scheme, &error);
    if (!connected && m_scheme == RTMP_SCHEME_RTMP && m_port < 0) {
        const struct { int port; int scheme; } fallbacks[] = {
            {s.fallbackSecurePort, RTMP_SCHEME_RTMP},
            {s.fallbackHttpPort, RTMP_SCHEME_RTMP},
            {s.fallbackTunnelPort, RTMP_SCHEME_RTMPT},
        };
        for (const auto& f : fallbacks) {
            if (!isOpen())
                break;
            int fallbackError = 0;
            if (connectOnce(f.port, f.scheme, &fallbackError)) {
                connected = true;
                break;
            }
            error = fallbackError;
        }
    }
    if (connected && isOpen()) {
        {
            ZQMutexLock sendLock(m_sendLock);
            m_lastFlush = now();
        }
        if (m_receiveThread.start(&RtmpSession::receiveThreadBody, this)) {
            sendLoop();
            m_writer.clearControlQueues();
            return;
        }
        error = 8; // not enough memory for the thread
    }
    ZQMutexLock lock(m_closedLock);
    m_closed.store(true, std::memory_order_release);
    char details[320];
    snprintf(details, sizeof details, "host:%s port:%d error: %d", m_host.c_str(), firstPort, error);
    m_core->reportStatus("NetConnection.Connect.Failed", "error", "Connection failed", details);
}

int64_t RtmpSession::creditNow(uint32_t t)
{
    const int64_t bandwidth = m_writer.peerBandwidth();
    if (m_credit < 0)
        m_credit = 0;
    if (m_credit > bandwidth / 20)
        m_credit = bandwidth / 20;
    const uint32_t elapsed = (t - m_lastFlush) & 0x7FFFFFFF;
    m_credit += int64_t(elapsed) * bandwidth / 1000;
    if (elapsed > 50)
        m_reserve = bandwidth / 20;
    if (m_credit < m_reserve)
        m_credit = m_reserve;
    return m_credit;
}

bool RtmpSession::sendNow()
{
    if (!m_directSend.load() || m_sendFill > m_sendPos)
        return false;
    const uint32_t t = now();
    const int64_t credit = creditNow(t);
    if (credit <= 64)
        return false;
    bool more = false;
    m_writer.produceAll(credit, &more);
    if (m_sendFill == 0)
        return !more;
    m_reserve -= int64_t(m_sendFill);
    m_credit -= int64_t(m_sendFill);
    m_lastFlush = t;
    // A failed send is left to the send thread, whose write meets the
    // error again and ends the connection.
    // Counted first: once the peer has the bytes, the count includes them.
    m_socketWrites.fetch_add(1, std::memory_order_relaxed);
    const long n = zqTcpSendNoWait(m_socket.load(), m_sendBuffer, m_sendFill);
    if (n < 0)
        return false;
    m_sendPos = size_t(n);
    if (m_sendPos < m_sendFill)
        return false;
    m_sendFill = m_sendPos = 0;
    return !more;
}

bool RtmpSession::sendPass(uint32_t* waitMillis)
{
    ZQMutexLock lock(m_sendLock);
    m_sendPending.store(false);
    // What a send at once could not write goes first.
    if (m_sendFill > m_sendPos && !flush())
        return false;
    const uint32_t t = now();
    int64_t credit = creditNow(t);
    bool more = false;
    if (credit > 64)
        m_writer.produceAll(credit, &more);
    if (m_mode.load() == kModeTunnel) {
        bool poll = false;
        {
            ZQMutexLock engineLock(m_engineLock);
            poll = m_idlePollRequested;
            m_idlePollRequested = false;
        }
        // A send request about to go out polls as well as an idle one.
        if (poll && m_sendFill == 0)
            m_tunnel->idlePoll();
    }
    if (m_sendFill > 0) {
        m_reserve -= int64_t(m_sendFill);
        m_credit -= int64_t(m_sendFill);
        credit = m_credit;
        m_lastFlush = t;
        if (!flush())
            return false;
        // Output left: the next pass at once, or after a pause when the
        // credit is spent. Nothing left: wait as after an empty pass.
        if (more)
            *waitMillis = credit < 1 ? 50 : 0;
        else
            *waitMillis = credit > 64 ? g_rtmpEngineSettings.idleWaitMillis : 50;
    } else {
        *waitMillis = credit > 64 ? g_rtmpEngineSettings.idleWaitMillis : 50;
    }
    // Once the handshake is out, other threads may write on the socket.
    if (m_mode.load() == kModeSocket && !m_directSend.load() && m_writer.state() == RtmpChunkWriter::SEND_CHUNKS)
        m_directSend.store(true);
    return true;
}

void RtmpSession::sendLoop()
{
    while (isOpen()) {
        uint32_t limit = 0;
        if (!sendPass(&limit)) {
            markClosed();
            shutdownTransport();
            m_tunnel->setStop();
            break;
        }
        if (limit == 0 || m_sendPending.load())
            continue;
        uint32_t before = now();
        zqWaitEvent(m_wake, limit);
        uint32_t waited = (now() - before) & 0x7FFFFFFF;
        if (waited > g_rtmpEngineSettings.keepAliveAfterMillis && isOpen()) {
            uint8_t tick[4];
            writeBE32(tick, now());
            m_writer.queueUserControl(RtmpChunkWriter::makeUserControl(RTMP_UC_PING_RESPONSE, tick, 4));
        }
    }
    // No other thread touches the socket after this.
    ZQMutexLock lock(m_sendLock);
    m_directSend.store(false);
}

bool RtmpSession::flush()
{
    bool ok = true;
    if (m_mode.load() == kModeSocket) {
        int sock = m_socket.load();
        while (m_sendPos < m_sendFill) {
            m_socketWrites.fetch_add(1, std::memory_order_relaxed);
            long n = zqTcpSend(sock, m_sendBuffer + m_sendPos, m_sendFill - m_sendPos);
            if (n <= 0) {
                ok = false;
                break;
            }
            m_sendPos += size_t(n);
        }
    } else {
        ok = m_tunnel->send(m_sendBuffer + m_sendPos, m_sendFill - m_sendPos) >= 0;
    }
    m_sendFill = m_sendPos = 0;
    return ok;
}

size_t RtmpSession::output(void* context, const uint8_t* data, size_t length)
{
    auto* self = static_cast<RtmpSession*>(context);
    size_t room = self->m_sendCapacity > self->m_sendFill ? self->m_sendCapacity - self->m_sendFill : 0;
    size_t n = std::min(room, length);
    memcpy(self->m_sendBuffer + self->m_sendFill, data, n);
    self->m_sendFill += n;
    return n;
}

size_t RtmpSession::input(void* context, uint8_t* buffer, size_t maxBytes)
{
    auto* self = static_cast<RtmpSession*>(context);
    size_t n = std::min(maxBytes, self->m_receiveFill - self->m_receivePos);
    memcpy(buffer, self->m_receiveBuffer + self->m_receivePos, n);
    self->m_receivePos += n;
    return n;
}

bool RtmpSession::controlEvent(void* context, const RtmpControlEvent& event)
{
    return static_cast<RtmpSession*>(context)->onControlEvent(event);
}

bool RtmpSession::onControlEvent(const RtmpControlEvent& event)
{
    if (event.type == RTMP_EVENT_USER_CONTROL) {
        uint32_t kind = event.value;
        if (kind == RTMP_UC_PING_REQUEST) {
            m_writer.queueUserControl(
                RtmpChunkWriter::makeUserControl(RTMP_UC_PING_RESPONSE, event.data + 2, event.length - 2));
            wake();
        } else if (kind == RTMP_UC_STREAM_BEGIN || kind == RTMP_UC_STREAM_EOF || kind == RTMP_UC_STREAM_DRY
                   || kind == RTMP_UC_STREAM_IS_RECORDED) {
            m_core->onUserControl(readBE32(event.data + 2), kind);
        }
        return true;
    }
    if (!m_writer.handleControlEvent(event)) {
        markClosed();
        shutdownTransport();
        m_tunnel->setStop();
        wake();
        return false;
    }
    wake();
    return true;
}

// One read of the transport. Until the server has answered the connect
// command, the handshake and that answer must come within the answer
// time-out from answerStart; past it *answerTimedOut is set and -1 returned.
long RtmpSession::receive(uint32_t answerStart, bool* answerTimedOut)
{
    const bool socket = m_mode.load() == kModeSocket;
    if (!m_core->isConnected()) {
        const uint32_t limit = g_rtmpEngineSettings.answerTimeoutMillis;
        const uint32_t waited = clockMillis() - answerStart;
        long n = waited >= limit ? ZQ_TCP_TIMED_OUT
                 : socket        ? zqTcpRecvWithin(m_socket.load(), m_receiveBuffer, sizeof m_receiveBuffer, limit - waited)
                                 : m_tunnel->read(m_receiveBuffer, sizeof m_receiveBuffer, limit - waited);
        if (n == ZQ_TCP_TIMED_OUT || (!socket && n == RtmptTunnel::kReadTimedOut)) {
            *answerTimedOut = true;
            return -1;
        }
        return n;
    }
    return socket ? zqTcpRecv(m_socket.load(), m_receiveBuffer, sizeof m_receiveBuffer)
                  : m_tunnel->read(m_receiveBuffer, sizeof m_receiveBuffer);
}

void RtmpSession::receiveThread()
{
    RtmpChunkReader& reader = *m_reader;
    reader.setInput(&RtmpSession::input, this);
    reader.setControlEventHandler(&RtmpSession::controlEvent, this);
    const uint32_t answerStart = m_answerStart;
    bool answerTimedOut = false;
    // A connection carrying many streams delivers a small message every
    // millisecond or so; reading each as it comes costs a wake-up and a
    // system call per message. Once partly filled reads follow each other
    // within the spacing, each read waits out the spacing from the one
    // before and takes at once what arrived meanwhile; when nothing came,
    // the thread waits on the socket again. A full buffer is read again at
    // once, and a connection with a message now and then is read as it
    // comes.
    const uint32_t spacing = g_rtmpEngineSettings.readSpacingMillis;
    uint32_t lastRead = clockMillis() - spacing;
    bool spaced = false;
    while (isOpen()) {
        long n = ZQ_TCP_TIMED_OUT;
        if (spaced) {
            const uint32_t since = clockMillis() - lastRead;
            if (since < spacing)
                plq::util::msleep(spacing - since);
            n = zqTcpRecvNoWait(m_socket.load(), m_receiveBuffer, sizeof m_receiveBuffer);
            spaced = n != ZQ_TCP_TIMED_OUT;
        }
        if (n == ZQ_TCP_TIMED_OUT)
            n = receive(answerStart, &answerTimedOut);
        if (n < 0)
            break;
        const uint32_t readAt = clockMillis();
        if (!spaced)
            spaced = m_mode.load() == kModeSocket && m_core->isConnected() && readAt - lastRead < spacing;
        if (size_t(n) == sizeof m_receiveBuffer)
            spaced = false;
        lastRead = readAt;
        if (n == 0) {
            plq::util::msleep(20);
            continue;
        }
        m_receivePos = 0;
        m_receiveFill = size_t(n);
        bool more = true;
        while (RtmpMessagePtr message = reader.nextMessage(&more))
            m_core->onMessage(std::move(message));
        reader.decideAcknowledgement();
        if (reader.protocolError())
            break;
    }
    m_core->setConnected(false);
    if (answerTimedOut && isOpen()) {
        // A server that took the TCP connection and never completed the
        // handshake or answered the connect: a failed connect, reported
        // like one, so the owner's reconnecting goes on.
        {
            ZQMutexLock lock(m_closedLock);
            m_closed.store(true, std::memory_order_release);
            char details[320];
            snprintf(details, sizeof details, "host:%s port:%d error: %d", m_host.c_str(), m_connectedPort.load(),
                     int(ZQ_WSAETIMEDOUT));
            m_core->reportStatus("NetConnection.Connect.Failed", "error", "Connection failed", details);
        }
        wake();
    } else {
        m_core->reportStatus("NetConnection.Connect.Closed", "status", nullptr, nullptr);
    }
    if (isOpen()) {
        markClosed();
        wake();
    }
    shutdownTransport();
    reader.freeChannels();
}
