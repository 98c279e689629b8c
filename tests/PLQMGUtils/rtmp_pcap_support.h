// Test helpers for RTMP conversations and tshark: a classic pcap of the
// segments of one loopback TCP conversation, and tshark's RTMP dissector
// listing of one side's messages, read from its PDML.
#ifndef KVR_TESTS_PLQMGUTILS_RTMP_PCAP_SUPPORT_H
#define KVR_TESTS_PLQMGUTILS_RTMP_PCAP_SUPPORT_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace rtmppcap {

struct Segment {
    bool fromClient;
    std::vector<uint8_t> bytes;
};

struct Listed {
    unsigned type;
    unsigned length;
    unsigned timestamp;
    bool operator==(const Listed&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Listed& l)
{
    return os << "{type " << l.type << ", length " << l.length << ", ts " << l.timestamp << "}";
}

inline uint16_t checksum(const uint8_t* p, size_t n)
{
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2)
        sum += uint32_t(p[i]) << 8 | p[i + 1];
    if (n & 1)
        sum += uint32_t(p[n - 1]) << 8;
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(~sum);
}

// A classic pcap of the conversation: handshake, the logged segments (cut
// to at most 32000 bytes), a FIN from the client. Loopback, link type 0.
inline void writePcap(const std::string& path, const std::vector<Segment>& log, uint16_t clientPort, uint16_t serverPort)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    uint32_t header[6] = {0xA1B2C3D4u, 0x00040002u, 0, 0, 65535, 0};
    std::fwrite(header, 4, 6, f);
    uint32_t seq[2] = {1000, 5000}; // client, server
    uint32_t when = 0;
    auto packet = [&](bool fromClient, uint8_t flags, const uint8_t* data, size_t n) {
        std::vector<uint8_t> pkt(4 + 20 + 20 + n, 0);
        pkt[0] = 2; // AF_INET in host order for the null link type
        uint8_t* ip = pkt.data() + 4;
        ip[0] = 0x45;
        uint16_t total = uint16_t(40 + n);
        ip[2] = uint8_t(total >> 8);
        ip[3] = uint8_t(total);
        ip[8] = 64;
        ip[9] = 6;
        uint8_t local[4] = {127, 0, 0, 1};
        std::memcpy(ip + 12, local, 4);
        std::memcpy(ip + 16, local, 4);
        uint16_t c = checksum(ip, 20);
        ip[10] = uint8_t(c >> 8);
        ip[11] = uint8_t(c);
        uint8_t* tcp = ip + 20;
        uint16_t sp = fromClient ? clientPort : serverPort, dp = fromClient ? serverPort : clientPort;
        tcp[0] = uint8_t(sp >> 8);
        tcp[1] = uint8_t(sp);
        tcp[2] = uint8_t(dp >> 8);
        tcp[3] = uint8_t(dp);
        uint32_t s = seq[fromClient ? 0 : 1], a = seq[fromClient ? 1 : 0];
        for (int i = 0; i < 4; ++i) {
            tcp[4 + i] = uint8_t(s >> (24 - 8 * i));
            tcp[8 + i] = uint8_t(a >> (24 - 8 * i));
        }
        tcp[12] = 0x50;
        tcp[13] = flags;
        tcp[14] = 0xFF;
        tcp[15] = 0xFF;
        if (n > 0)
            std::memcpy(tcp + 20, data, n);
        seq[fromClient ? 0 : 1] += uint32_t(n) + ((flags & 0x03) ? 1 : 0);
        ++when;
        uint32_t record[4] = {when / 1000, (when % 1000) * 1000, uint32_t(pkt.size()), uint32_t(pkt.size())};
        std::fwrite(record, 4, 4, f);
        std::fwrite(pkt.data(), 1, pkt.size(), f);
    };
    packet(true, 0x02, nullptr, 0);
    packet(false, 0x12, nullptr, 0);
    packet(true, 0x10, nullptr, 0);
    for (const Segment& s : log)
        for (size_t at = 0; at < s.bytes.size(); at += 32000)
            packet(s.fromClient, 0x18, s.bytes.data() + at, std::min<size_t>(32000, s.bytes.size() - at));
    packet(true, 0x11, nullptr, 0);
    std::fclose(f);
}

// tshark's RTMP messages from the client, chunk stream 2 left out, read
// from its PDML: each message header gives its chunk stream, the
// dissector's (calculated) timestamp and, when the header carries them,
// type and length; a shorter header keeps those of the chunk stream's
// previous message.
inline std::vector<Listed> tsharkListing(const std::string& pcap, uint16_t serverPort, uint16_t clientPort,
                                        bool* malformed = nullptr)
{
    std::ostringstream command;
    command << "tshark -n -r " << pcap << " -d tcp.port==" << serverPort << ",rtmpt -o rtmpt.max_packet_size:2000000"
            << " -Y 'tcp.srcport==" << clientPort << " && rtmpt.header.csid' -T pdml 2>/dev/null";
    FILE* tool = popen(command.str().c_str(), "r");
    std::vector<Listed> listed;
    if (tool == nullptr)
        return listed;
    struct Header {
        bool open = false;
        unsigned csid = 0;
        int type = -1, length = -1;
        unsigned timestamp = 0;
    } h;
    std::map<unsigned, std::pair<unsigned, unsigned>> last;
    auto finish = [&] {
        if (!h.open)
            return;
        auto& prev = last[h.csid];
        if (h.type >= 0)
            prev.first = unsigned(h.type);
        if (h.length >= 0)
            prev.second = unsigned(h.length);
        if (h.csid != 2)
            listed.push_back({prev.first, prev.second, h.timestamp});
        h = Header();
    };
    auto show = [](const std::string& line) {
        size_t at = line.find(" show=\"");
        if (at == std::string::npos)
            return 0UL;
        return std::stoul(line.substr(at + 7), nullptr, 0);
    };
    char buffer[1 << 16];
    std::string line;
    while (std::fgets(buffer, sizeof buffer, tool) != nullptr) {
        line = buffer;
        if (malformed != nullptr && line.find("_ws.malformed") != std::string::npos)
            *malformed = true;
        if (line.find("name=\"rtmpt.header.format\"") != std::string::npos) {
            finish();
            h.open = true;
        } else if (line.find("name=\"rtmpt.header.csid\"") != std::string::npos) {
            h.csid = unsigned(show(line));
        } else if (line.find("name=\"rtmpt.header.timestamp\"") != std::string::npos) {
            h.timestamp = unsigned(show(line));
        } else if (line.find("name=\"rtmpt.header.bodysize\"") != std::string::npos) {
            h.length = int(show(line));
        } else if (line.find("name=\"rtmpt.header.typeid\"") != std::string::npos) {
            h.type = int(show(line));
        }
    }
    finish();
    pclose(tool);
    return listed;
}

} // namespace rtmppcap

#endif
