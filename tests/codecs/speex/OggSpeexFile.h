// A small Ogg reader and writer for the Speex interop tests: the packets of
// the first logical stream of an Ogg file (page CRCs checked), and a file of
// one Speex stream at 8 kHz with one packet per page (the Speex header, the
// comment packet, then the audio packets). ffmpeg writes and reads the other
// side of the same files.
#ifndef KVR_TESTS_CODECS_SPEEX_OGGSPEEXFILE_H
#define KVR_TESTS_CODECS_SPEEX_OGGSPEEXFILE_H

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <speex/speex.h>
#include <speex/speex_header.h>

namespace kvrtest {

using Bytes = std::vector<unsigned char>;

inline uint32_t oggCrc(const Bytes& page)
{
    uint32_t crc = 0;
    for (unsigned char byte : page) {
        crc ^= static_cast<uint32_t>(byte) << 24;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

inline uint32_t le32(const unsigned char* p)
{
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// The packets of the first stream, in order; false with a reason when a
// page is cut short, its capture pattern or CRC is wrong, or a packet is
// left unfinished.
inline bool readOggPackets(const std::string& path, std::vector<Bytes>& packets, std::string& error)
{
    std::ifstream in(path, std::ios::binary);
    const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    packets.clear();
    Bytes current;
    bool haveSerial = false;
    uint32_t serial = 0;
    size_t at = 0;
    while (at < file.size()) {
        if (file.size() - at < 27 || std::memcmp(&file[at], "OggS", 4) != 0) {
            error = "no page at byte " + std::to_string(at);
            return false;
        }
        const unsigned segments = file[at + 26];
        if (file.size() - at < 27 + segments) {
            error = "segment table cut short";
            return false;
        }
        size_t body = 0;
        for (unsigned i = 0; i < segments; ++i)
            body += file[at + 27 + i];
        const size_t pageSize = 27 + segments + body;
        if (file.size() - at < pageSize) {
            error = "page body cut short";
            return false;
        }
        Bytes page(file.begin() + at, file.begin() + at + pageSize);
        const uint32_t stored = le32(&page[22]);
        std::memset(&page[22], 0, 4);
        if (oggCrc(page) != stored) {
            error = "bad CRC at byte " + std::to_string(at);
            return false;
        }
        const uint32_t pageSerial = le32(&page[14]);
        if (!haveSerial) {
            serial = pageSerial;
            haveSerial = true;
        }
        if (pageSerial == serial) {
            size_t data = 27 + segments;
            for (unsigned i = 0; i < segments; ++i) {
                const unsigned lace = page[27 + i];
                current.insert(current.end(), page.begin() + data, page.begin() + data + lace);
                data += lace;
                if (lace < 255) {
                    packets.push_back(current);
                    current.clear();
                }
            }
        }
        at += pageSize;
    }
    if (!current.empty()) {
        error = "last packet unfinished";
        return false;
    }
    return true;
}

class OggSpeexWriter {
public:
    explicit OggSpeexWriter(int framesPerPacket = 1) : m_framesPerPacket(framesPerPacket) {}

    // Header and comment packets followed by one page per audio packet;
    // each audio packet holds framesPerPacket frames of 160 samples.
    bool write(const std::string& path, const std::vector<Bytes>& audioPackets)
    {
        std::ofstream out(path, std::ios::binary);
        SpeexHeader header;
        speex_init_header(&header, 8000, 1, &speex_nb_mode);
        header.frames_per_packet = m_framesPerPacket;
        header.vbr = 0;
        int size = 0;
        char* packed = speex_header_to_packet(&header, &size);
        const Bytes headerPacket(packed, packed + size);
        speex_header_free(packed);
        const std::string vendor = "kvr test";
        Bytes comments;
        appendLe32(comments, static_cast<uint32_t>(vendor.size()));
        comments.insert(comments.end(), vendor.begin(), vendor.end());
        appendLe32(comments, 0);

        uint32_t sequence = 0;
        writePage(out, headerPacket, 0x02, 0, sequence++);
        writePage(out, comments, 0x00, 0, sequence++);
        uint64_t granule = 0;
        for (size_t i = 0; i < audioPackets.size(); ++i) {
            granule += 160u * static_cast<unsigned>(m_framesPerPacket);
            writePage(out, audioPackets[i], i + 1 == audioPackets.size() ? 0x04 : 0x00, granule, sequence++);
        }
        return static_cast<bool>(out);
    }

private:
    static void appendLe32(Bytes& b, uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            b.push_back(static_cast<unsigned char>(v >> (8 * i)));
    }

    static void writePage(std::ofstream& out, const Bytes& packet, unsigned char type, uint64_t granule,
                          uint32_t sequence)
    {
        Bytes page = {'O', 'g', 'g', 'S', 0, type};
        for (int i = 0; i < 8; ++i)
            page.push_back(static_cast<unsigned char>(granule >> (8 * i)));
        appendLe32(page, 0x4B565231);
        appendLe32(page, sequence);
        appendLe32(page, 0);
        Bytes lacing(packet.size() / 255, 255);
        lacing.push_back(static_cast<unsigned char>(packet.size() % 255));
        page.push_back(static_cast<unsigned char>(lacing.size()));
        page.insert(page.end(), lacing.begin(), lacing.end());
        page.insert(page.end(), packet.begin(), packet.end());
        const uint32_t crc = oggCrc(page);
        for (int i = 0; i < 4; ++i)
            page[22 + i] = static_cast<unsigned char>(crc >> (8 * i));
        out.write(reinterpret_cast<const char*>(page.data()), static_cast<std::streamsize>(page.size()));
    }

    int m_framesPerPacket;
};

} // namespace kvrtest

#endif
