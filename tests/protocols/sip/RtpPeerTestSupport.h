// Test helper for the RTP tests: a UDP peer of the test on 127.0.0.1 that
// sends datagrams and reads what a session sends it, a free loopback port
// for a session, and an RTP datagram builder.
#ifndef KVR_TESTS_PROTOCOLS_SIP_RTPPEERTESTSUPPORT_H
#define KVR_TESTS_PROTOCOLS_SIP_RTPPEERTESTSUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "platform/zqSocket.h"
#include "platform/zqUdpSocket.h"
#include "protocols/sip/toolkit/RtpWire.h"

namespace rtppeer {

typedef std::vector<uint8_t> Bytes;

class Peer {
public:
    Peer()
    {
        m_socket = zqUdpSocketOpen();
        EXPECT_TRUE(zqUdpSocketBind(m_socket, "127.0.0.1", 0));
        EXPECT_TRUE(zqUdpSocketLocalPort(m_socket, m_port));
        EXPECT_TRUE(zqUdpParseAddress("127.0.0.1", m_loopback));
    }
    ~Peer() { zqUdpSocketClose(m_socket); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    unsigned port() const { return m_port; }
    void send(const Bytes& datagram, int port)
    {
        ASSERT_EQ(zqUdpSocketSendTo(m_socket, datagram.data(), datagram.size(), m_loopback,
                                    static_cast<unsigned>(port)),
                  static_cast<long>(datagram.size()));
    }
    // The next datagram within waitMs; empty when none came.
    Bytes receive(int waitMs = 1000)
    {
        if (zqSocketWaitReadable(m_socket, waitMs) != 1)
            return Bytes();
        Bytes data(70000);
        uint32_t from = 0;
        unsigned fromPort = 0;
        long n = zqUdpSocketReceive(m_socket, data.data(), data.size(), from, fromPort);
        data.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return data;
    }
    // The next packet's header and payload; false when none came or it is
    // not RTP.
    bool receive(rtpwire::Header& header, Bytes& payload, int waitMs = 1000)
    {
        Bytes data = receive(waitMs);
        if (data.empty() || !rtpwire::parseHeader(data.data(), data.size(), header))
            return false;
        payload.assign(data.begin() + static_cast<long>(header.payloadOffset),
                       data.begin() + static_cast<long>(header.payloadOffset + header.payloadLength));
        return true;
    }

private:
    int m_socket;
    unsigned m_port = 0;
    uint32_t m_loopback = 0;
};

// A loopback port that was free a moment ago.
inline int freePort()
{
    int s = zqUdpSocketOpen();
    unsigned port = 0;
    EXPECT_TRUE(zqUdpSocketBind(s, "127.0.0.1", 0));
    EXPECT_TRUE(zqUdpSocketLocalPort(s, port));
    zqUdpSocketClose(s);
    return static_cast<int>(port);
}

// Opens something on a loopback port picked free for it (into port): open
// binds it, and is tried again on another port when the one picked was
// taken in between (five tries at most). False when no try opened.
inline bool openOnFreePort(int& port, const std::function<bool(int)>& open)
{
    for (int attempt = 0; attempt < 5; ++attempt) {
        port = freePort();
        if (open(port))
            return true;
    }
    return false;
}

inline Bytes rtp(uint8_t type, uint16_t sequence, uint32_t timestamp, const Bytes& payload, bool marker = false)
{
    Bytes d(rtpwire::kHeaderLength);
    rtpwire::writeHeader(d.data(), type, marker, sequence, timestamp, 0x11223344);
    d.insert(d.end(), payload.begin(), payload.end());
    return d;
}

} // namespace rtppeer

#endif
