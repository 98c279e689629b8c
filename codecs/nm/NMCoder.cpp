/*
 * Wraps the block coder's create, code and destroy calls in two classes, one for each direction.
 * An object keeps its coder state inside an NMCoderRecord from constructor to destructor, and each
 * coding call points that record at the caller's buffers, rewinds its bit position and runs one
 * block. Because the state lives on between calls, blocks must be passed in stream order.
 */
#include "codecs/nm/NMCoder.h"

#include <cstdio>

#include "codecs/nm/NMTables.h"

namespace {

// 256 samples of two bytes make 512, the only size decode accepts.
constexpr int kPcmBytes = nm::kSamplesPerBlock * 2;

NMCoderRecord emptyRecord()
{
    NMCoderRecord r{};
    r.blockSize = nm::kBlockBytes;
    return r;
}

} // namespace

Linear2NMEncoder::Linear2NMEncoder() : m_record(emptyRecord())
{
    if (nm::createState(nm::kKindEncoder, &m_record.state) != nm::kResultOk)
        std::printf("Error: Linear2NMEncoder constructor - memory allocation failed\n");
}

Linear2NMEncoder::~Linear2NMEncoder()
{
    // emptyRecord starts the pointer at null, so a state that was never created is not handed to
    // destroyState.
    if (m_record.state)
        (void)nm::destroyState(m_record.state, nm::kKindEncoder);
}

bool Linear2NMEncoder::encode(const short* pcm, unsigned char* coded, int size)
{
    if (size != nm::kBlockBytes) {
        std::printf("Error: Input buffer size must be %d", nm::kBlockBytes);
        return false;
    }
    // The record's one PCM field serves both directions; the encoder only
    // reads through it.
    m_record.pcm = const_cast<short*>(pcm);
    m_record.coded = coded;
    // The record outlives the call, so the write position is set back to the start of coded for
    // every block.
    m_record.writeBytePos = 0;
    m_record.writeBitPos = 0;
    const uint16_t rc = nm::encodeBlock(m_record.state, &m_record);
    if (rc != nm::kResultOk) {
        std::printf("Error: encoder returned error %d \n", rc);
        return false;
    }
    return true;
}

NM2LinearDecoder::NM2LinearDecoder() : m_record(emptyRecord())
{
    if (nm::createState(nm::kKindDecoder, &m_record.state) != nm::kResultOk)
        std::printf("Error: NM2LinearDecoder memory initialization failed\n");
}

NM2LinearDecoder::~NM2LinearDecoder()
{
    if (m_record.state)
        (void)nm::destroyState(m_record.state, nm::kKindDecoder);
}

bool NM2LinearDecoder::decode(const unsigned char* coded, short* pcm, int size)
{
    if (size != kPcmBytes) {
        std::printf("input buffer size must be %d", kPcmBytes);
        return false;
    }
    // The decoder only reads the block through the shared record field.
    m_record.coded = const_cast<unsigned char*>(coded);
    m_record.pcm = pcm;
    m_record.readBytePos = 0;
    m_record.readBitPos = 0;
    const uint16_t rc = nm::decodeBlock(m_record.state, &m_record);
    if (rc != nm::kResultOk) {
        std::printf("Error: Decoder returned error %d \n", rc);
        return false;
    }
    return true;
}
