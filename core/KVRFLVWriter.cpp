/*
 * Turns audio frames into FLV tags and appends them to a file through buffered stdio. WriteAudio
 * drives the rest: while no file is open it calls Open and WriteHeader, then it fills the shared
 * m_tag and passes it to WriteTag, which lays out the bytes in m_out. Both buffers are reused from
 * frame to frame, so the calls on one writer must not overlap. Close flushes what is buffered, and
 * the destructor calls it too.
 */
#include "core/KVRFLVWriter.h"

#include <cstring>

#include "PLQMGUtils/ZQFileUtil.h"
#include "PLQMGUtils/ZQMBString.h"
#include "core/KVRLogger.h"
#include "core/PLQMGCallLeg.h"

namespace {

const uint8_t kHeaderAudio = 0x04;
const uint8_t kHeaderVideo = 0x01;
const uint8_t kHeaderScript = 0x08;
const uint32_t kHeaderSize = 9;
const uint32_t kTagHeaderSize = 11;
// Sound format 15 (device specific), 16-bit mono: coded data of a codec
// that FLV has no number for.
const uint8_t kUnknownCodecFlags = 0xF2;
const uint8_t kPcmFlags = 0x06;

// FLV numbers are big-endian, so the bytes are stored one by one, whatever the host's order. Bits
// above the low 24 are dropped.
void put24(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 16);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v);
}

void put32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    put24(p + 1, v);
}

} // namespace

void FLVTag::setDataSize(uint32_t size)
{
    // After a larger tag the buffer still holds old bytes past dataSize, so readers must go by
    // dataSize and not by data.size().
    dataSize = size;
    if (data.size() < size)
        data.resize(size);
}

void FLVTag::setTime(uint32_t ms)
{
    // For example, 20000000 ms is 0x1312D00, which gives timestamp 0x312D00 and extension 1.
    timestamp = ms & 0xFFFFFF;
    timestampExtension = static_cast<uint8_t>(ms >> 24);
}

CFLVWriter::CFLVWriter(const ZQString& fileName)
    : m_fileName(fileName), m_file(nullptr), m_headerFlags(0), m_openErrorReported(false),
      m_writeErrorReported(false)
{
}

CFLVWriter::~CFLVWriter()
{
    Close();
}

uint8_t CFLVWriter::audioFlagsFor(bool hasCodec, uint8_t codecId)
{
    // Tested first because WriteAudio passes id 0 for a frame without a codec, which would
    // otherwise take the byte of codec 0.
    if (!hasCodec)
        return kPcmFlags;
    switch (codecId) {
    case 0:
        return 0x80;
    case 8:
        return 0x70;
    case 111:
        return 0xB2;
    case 200:
        return 0x52;
    case 201:
        return 0x6A;
    case 202:
        return 0xCE;
    default:
        return kUnknownCodecFlags;
    }
}

bool CFLVWriter::Open()
{
    Close();
    m_file = plq::util::ZQFileUtil::fopen(m_fileName, ZQString(u"w+b"));
    if (m_file == nullptr) {
        // Every later frame tries again; saying so once is enough.
        if (!m_openErrorReported)
            KVRLogger::getInstance()->log(CORE, ERROR, "CFLVWriter::Open could not open file %s",
                                          m_fileName.toMultiByte().c_str());
        m_openErrorReported = true;
        return false;
    }
    return true;
}

bool CFLVWriter::WriteHeader()
{
    if (m_file == nullptr)
        return false;
    if (std::fseek(m_file, 0, SEEK_SET) != 0)
        return false;
    // The last four bytes are the size of the tag before the first one, which is 0.
    uint8_t header[kHeaderSize + 4] = {'F', 'L', 'V', 1, kHeaderAudio};
    put32(header + 5, kHeaderSize);
    put32(header + 9, 0);
    m_headerFlags = kHeaderAudio;
    return std::fwrite(header, 1, sizeof header, m_file) == sizeof header;
}

bool CFLVWriter::WriteTag(FLVTag& tag)
{
    if (m_file == nullptr)
        return false;
    switch (tag.tagType) {
    case FLV_TAG_AUDIO:
        m_headerFlags |= kHeaderAudio;
        break;
    case FLV_TAG_VIDEO:
        m_headerFlags |= kHeaderVideo;
        break;
    case FLV_TAG_SCRIPT:
        m_headerFlags |= kHeaderScript;
        break;
    default:
        break;
    }
    tag.streamId = 0;
    // A frame of 160 bytes has dataSize 161 with its flags byte, so total is 11 + 161 + 4 = 176
    // and the trailing size is 172.
    const size_t total = kTagHeaderSize + tag.dataSize + 4;
    if (m_out.size() < total)
        m_out.resize(total);
    uint8_t* p = m_out.data();
    p[0] = tag.tagType;
    put24(p + 1, tag.dataSize);
    put24(p + 4, tag.timestamp);
    // FLV puts the top eight bits of the time after the low 24.
    p[7] = tag.timestampExtension;
    put24(p + 8, tag.streamId);
    if (tag.dataSize > 0)
        std::memcpy(p + kTagHeaderSize, tag.data.data(), tag.dataSize);
    put32(p + kTagHeaderSize + tag.dataSize, kTagHeaderSize + tag.dataSize);
    return std::fwrite(p, 1, total, m_file) == total;
}

bool CFLVWriter::WriteAudio(KVRFrame* frame, uint32_t timeMs)
{
    if (frame == nullptr)
        return false;
    if (m_file == nullptr) {
        if (!Open())
            return false;
        if (!WriteHeader()) {
            reportWriteError();
            return false;
        }
    }
    KVRCodecPtr codec = frame->getCodec();
    const uint32_t length = frame->length;
    m_tag.tagType = FLV_TAG_AUDIO;
    // One byte more than the frame, for the sound format; an empty frame still gives a tag with
    // that byte.
    m_tag.setDataSize(length + 1);
    m_tag.setTime(timeMs);
    m_tag.data[0] = audioFlagsFor(codec.Ptr() != nullptr, codec.Ptr() != nullptr ? codec->getCodecId() : 0);
    if (length > 0)
        std::memcpy(m_tag.data.data() + 1, frame->data, length);
    if (!WriteTag(m_tag)) {
        reportWriteError();
        return false;
    }
    return true;
}

void CFLVWriter::reportWriteError()
{
    if (m_writeErrorReported)
        return;
    m_writeErrorReported = true;
    KVRLogger::getInstance()->log(CORE, ERROR, "CFLVWriter could not write to file %s; the dump is incomplete",
                                  m_fileName.toMultiByte().c_str());
}

void CFLVWriter::Close()
{
    if (m_file != nullptr) {
        // Buffered bytes may reach the disk only here, so a full disk can first show up at this
        // point.
        if (std::fflush(m_file) != 0)
            reportWriteError();
        plq::util::ZQFileUtil::fclose(m_file);
        m_file = nullptr;
    }
}
