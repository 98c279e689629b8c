// The media path of KVRCallLeg: handing out and filling the read frame,
// writing frames to the protocol side with codec conversion (decode, gain,
// re-framing through the byte buffer, encode), gain and activity level, and
// the FLV audio dumps.
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "PLQMGUtils/ZQFileUtil.h"
#include "PLQMGUtils/ZQMBString.h"
#include "core/KVRFLVWriter.h"
#include "core/KVRLogger.h"
#include "core/PLQMGBuffer.h"
#include "core/PLQMGCallLeg.h"
#include "platform/zqClock.h"

namespace {

// Frames of the target codec the re-framing buffer holds.
const unsigned int kWriteBufferFrames = 50;

// The core's PCM runs at 8000 Hz.
const unsigned int kPcmSamplesPerMs = 8;

// The milliseconds a frame of PCM samples covers. A codec's frame duration
// is not used: a block of NM at 22.05 kHz counts 11 ms but carries 92 or 93
// samples (11.6 ms). What is short of a whole millisecond is carried into
// the next frame, so a stream's durations add up to its real length.
uint64_t pcmDurationMs(uint32_t samples, uint32_t& carry)
{
    const uint64_t total = static_cast<uint64_t>(samples) + carry;
    carry = static_cast<uint32_t>(total % kPcmSamplesPerMs);
    return total / kPcmSamplesPerMs;
}

// The multimedia clock: milliseconds, 32 bits, wrapping.
uint32_t mediaClockMs()
{
    return static_cast<uint32_t>(zqClockMonotonicMillis());
}

std::string mb(const ZQString& text)
{
    return std::string(text.toMultiByte().c_str());
}

// One frame of PCM taken out of the re-framing buffer. Per thread, since a
// leg is written by one relay thread at a time and the size depends on the
// target codec; it grows once and is reused.
std::vector<unsigned char>& reframeScratch(unsigned int bytes)
{
    thread_local std::vector<unsigned char> scratch;
    if (scratch.size() < bytes)
        scratch.resize(bytes);
    return scratch;
}

} // namespace

KVRFrame* KVRCallLeg::getReadFrame(KVRMediaType /*type*/)
{
    m_readFrame->flags = 0;
    m_readFrame->length = 0;
    m_readFrame->activityCheck = false;
    m_readFrame->activityThreshold = 0;
    return m_readFrame;
}

KVRStatus KVRCallLeg::readFrame(KVRFrame* frame, KVRMediaType /*type*/)
{
    return readRawFrame(frame);
}

KVRStatus KVRCallLeg::doWrite(KVRFrame* frame, int /*ioFlags*/)
{
    if (frame->length == 0 && (frame->flags & KVR_FRAME_SILENCE) == 0)
        return KVR_STATUS_SUCCESS;
    KVRStatus status = writeRawFrame(frame);
    if (status != KVR_STATUS_SUCCESS)
        legLog(CALLLEG, DEBUG, "Error writing Frame\n");
    return status;
}

KVRStatus KVRCallLeg::writeFrame(KVRFrame* frame)
{
    if (frame == nullptr) {
        KVRLogger::getInstance()->log(CORE, ERROR, "KVR ASSERT [%s:%d]", __FILE__, __LINE__);
        return KVR_STATUS_FAILURE;
    }
    frame->activityLevel = -1;
    if (testFlag(MEDIA_SUSPENDED))
        return KVR_STATUS_SUCCESS;
    ZQMutexLock writing(m_writeLock);

    if (frame->videoMarker == 1) {
        KVRStatus status = writeRawFrame(frame);
        if (status != KVR_STATUS_SUCCESS)
            legLog(CALLLEG, DEBUG, "Error writing a Frame\n");
        return status;
    }

    KVRCodecPtr writeCodec = getWriteCodec();
    KVRCodecPtr frameCodec = frame->getCodec();
    if ((frame->flags & KVR_FRAME_SILENCE) != 0)
        return doWrite(frame, 1);
    if (writeCodec.Ptr() == nullptr)
        return KVR_STATUS_SUCCESS;

    const bool convert = frameCodec.Ptr() == nullptr || frameCodec->getCodecId() != writeCodec->getCodecId() ||
                         frameCodec->getSamplesPerSecond() != writeCodec->getSamplesPerSecond();
    const uint32_t now = mediaClockMs();

    KVRFrame* pcm = frame;
    if (frameCodec.Ptr() != nullptr) {
        if (m_dumpStart == 0) {
            m_dumpStart = static_cast<int32_t>(now);
            if (m_dumpDuration != 0)
                writeAudioPropsFile(frameCodec);
            else
                KVRLogger::getInstance()->log(CORE, ERROR, "StreamRecordDuration = 0");
        }
        if (!convert) {
            DumpAudioData(AUDIO_INCOMING, frame, now);
            return doWrite(frame, 1);
        }

        DumpAudioData(AUDIO_INCOMING, frame, now);
        unsigned int pcmBytes = m_decodedFrame->capacity;
        KVRStatus status = frameCodec->decode(frame->data, frame->length,
                                              reinterpret_cast<short*>(m_decodedFrame->data), &pcmBytes);
        m_decodedFrame->length = pcmBytes <= m_decodedFrame->capacity ? pcmBytes : 0;
        m_decodedFrame->setCodec(KVRCodecPtr());
        DumpAudioData(AUDIO_DECODED, m_decodedFrame, now);
        if (status == KVR_STATUS_NO_DATA)
            return KVR_STATUS_SUCCESS;
        if (status != KVR_STATUS_SUCCESS) {
            legLog(CALLLEG, ERROR, "Codec %s decoder error!\n", mb(frameCodec->getCodecName()).c_str());
            return status;
        }
        const short* samples = reinterpret_cast<const short*>(m_decodedFrame->data);
        if (frame->activityCheck &&
            getActivityLevel(samples, m_decodedFrame->length) < static_cast<int>(frame->activityThreshold)) {
            frame->quiet = true;
            return KVR_STATUS_QUIET;
        }
        applyAudioGain(reinterpret_cast<short*>(m_decodedFrame->data), m_decodedFrame->length);
        m_decodedFrame->samples = m_decodedFrame->length / 2;
        // The source frame covers what it decoded to; relays and playback
        // pace by it after the write.
        m_decodedFrame->duration = pcmDurationMs(m_decodedFrame->samples, m_decodeSampleCarry);
        frame->duration = m_decodedFrame->duration;
        m_decodedFrame->timestamp = frame->timestamp;
        m_decodedFrame->codecId = frame->codecId;
        pcm = m_decodedFrame;
    }

    // Encode the PCM in frames of the write codec's size.
    const unsigned int length = pcm->length;
    const unsigned int frameBytes = writeCodec->getBytesPerFrame();
    const uint32_t timestamp = frame->timestamp;
    auto fillEncoded = [&](unsigned int pcmLength, int32_t level) {
        m_encodedFrame->setCodec(writeCodec);
        m_encodedFrame->samples = pcmLength / 2;
        m_encodedFrame->timestamp = timestamp;
        m_encodedFrame->codecId = writeCodec->getCodecId();
        m_encodedFrame->activityLevel = level;
        m_encodedFrame->flags = 0;
        m_encodedFrame->videoMarker = 0;
        m_encodedFrame->duration = pcmDurationMs(pcmLength / 2, m_encodeSampleCarry);
    };

    if (length == 0)
        return KVR_STATUS_SUCCESS;

    // Bytes still waiting from an earlier odd-sized frame go out first: the
    // whole-frame shortcut only applies to an empty re-framing buffer.
    if (length == frameBytes && (m_writeBuffer == nullptr || m_writeBuffer->inuse() == 0)) {
        const short* samples = reinterpret_cast<const short*>(pcm->data);
        int32_t level = isActivityLevelRequired() ? getActivityLevel(samples, length) : -1;
        unsigned int outLength = m_encodedFrame->capacity;
        KVRStatus status = writeCodec->encode(samples, length, m_encodedFrame->data, &outLength);
        m_encodedFrame->length = outLength <= m_encodedFrame->capacity ? outLength : 0;
        // The codec goes on the frame first: the dump reads its flags byte
        // from it.
        fillEncoded(length, level);
        DumpAudioData(AUDIO_OUTGOING, m_encodedFrame, now);
        if (status != KVR_STATUS_SUCCESS) {
            legLog(CALLLEG, ERROR, "Codec %s encoder error!\n", mb(writeCodec->getCodecName()).c_str());
            return status;
        }
        return doWrite(m_encodedFrame, 1);
    }

    if (m_writeBuffer == nullptr) {
        m_writeBuffer = new KVRBuffer(frameBytes * kWriteBufferFrames);
        legLog(CALLLEG, DEBUG, "Write Buffer at %u bytes to adjust %u->%u\n", frameBytes, length, frameBytes);
    }
    if (m_writeBuffer->write(pcm->data, length) == 0) {
        legLog(CALLLEG, ERROR, "Write Buffer %u bytes Failed!\n", length);
        return KVR_STATUS_NOT_TAKEN;
    }
    const unsigned int whole = frameBytes > 0 ? m_writeBuffer->inuse() / frameBytes : 0;
    std::vector<unsigned char>& scratch = reframeScratch(frameBytes);
    KVRStatus result = KVR_STATUS_SUCCESS;
    for (unsigned int i = 0; i < whole; ++i) {
        m_writeBuffer->read(scratch.data(), frameBytes);
        const short* samples = reinterpret_cast<const short*>(scratch.data());
        int32_t level = isActivityLevelRequired() ? getActivityLevel(samples, frameBytes) : -1;
        unsigned int outLength = m_encodedFrame->capacity;
        KVRStatus status = writeCodec->encode(samples, frameBytes, m_encodedFrame->data, &outLength);
        m_encodedFrame->length = outLength <= m_encodedFrame->capacity ? outLength : 0;
        if (m_encodedFrame->length == 0)
            return status;
        if (status != KVR_STATUS_SUCCESS) {
            legLog(CALLLEG, ERROR, "Codec %s encoder error %d!\n", mb(writeCodec->getCodecName()).c_str(), status);
            return status;
        }
        fillEncoded(frameBytes, level);
        result = doWrite(m_encodedFrame, 1);
        if (result != KVR_STATUS_SUCCESS)
            break;
    }
    return result;
}

bool KVRCallLeg::setWriteAudioGain(int level)
{
    if (level < 1) {
        m_writeGain = 0.0;
        return true;
    }
    if (level > 100)
        level = 100;
    m_writeGain = std::pow(10.0f, static_cast<float>(level) / 50.0f - 1.0f);
    return true;
}

bool KVRCallLeg::applyAudioGain(short* pcm, unsigned int bytes)
{
    const double gain = m_writeGain;
    if (gain == 1.0)
        return false;
    const unsigned int count = bytes / 2;
    for (unsigned int i = 0; i < count; ++i) {
        double value = std::trunc(static_cast<double>(pcm[i]) * gain);
        if (value > 32767.0)
            value = 32767.0;
        else if (value < -32768.0)
            value = -32768.0;
        pcm[i] = static_cast<short>(value);
    }
    return true;
}

int KVRCallLeg::getActivityLevel(const short* pcm, unsigned int bytes)
{
    if (bytes < 2)
        return 0;
    const unsigned int count = bytes / 2;
    int64_t sum = 0;
    for (unsigned int i = 0; i < count; ++i)
        sum += pcm[i] < 0 ? -static_cast<int64_t>(pcm[i]) : pcm[i];
    return static_cast<int>(sum / count);
}

void KVRCallLeg::writeAudioPropsFile(const KVRCodecPtr& codec)
{
    KVRLogger* logger = KVRLogger::getInstance();
    ZQString name = getAudioPropsFileName();
    if (name.isEmpty()) {
        logger->log(CORE, ERROR, "AudioProps file length = 0");
        return;
    }
    FILE* file = plq::util::ZQFileUtil::fopen(name, ZQString(u"a"));
    if (file == nullptr) {
        logger->log(CORE, ERROR, "Could not open audio props file %s", mb(name).c_str());
        return;
    }
    const unsigned int samplesPerFrame = codec->getSamplesPerFrame();
    const unsigned int bits = samplesPerFrame > 0 ? 8 * (codec->getBytesPerFrame() / samplesPerFrame) : 0;
    std::fprintf(file, "LegId : %s\r\nCodec Name : %s\r\nSample per Second : %u\r\nbits per sample : %u\r\n",
                 mb(m_uuid).c_str(), mb(codec->getCodecName()).c_str(), codec->getSamplesPerSecond(), bits);
    plq::util::ZQFileUtil::fclose(file);
}

void KVRCallLeg::DumpAudioData(TAudioType type, KVRFrame* frame, uint32_t nowMs)
{
    const uint32_t elapsed = nowMs - static_cast<uint32_t>(m_dumpStart);
    if (m_dumpDuration != -1 && elapsed >= static_cast<uint32_t>(m_dumpDuration))
        return;

    ZQString name;
    switch (type) {
    case AUDIO_INCOMING:
        name = getIncomingAudioFileName();
        break;
    case AUDIO_DECODED:
        name = getDecodedAudioFileName();
        break;
    case AUDIO_OUTGOING:
        name = getOutgoingAudioFileName();
        break;
    }

    auto found = m_dumpWriters.find(type);
    if (name.isEmpty()) {
        // A writer without a name marks a stream that had no file: the line
        // is written once per leg, not for every frame.
        bool reported = false;
        for (const auto& entry : m_dumpWriters)
            reported = reported || (entry.second && entry.second->getFileName().isEmpty());
        if (!reported)
            KVRLogger::getInstance()->log(CORE, ERROR, "Dump Audio szAudioDataDumpFilePath length = 0");
        if (found == m_dumpWriters.end())
            m_dumpWriters[type] = std::make_shared<CFLVWriter>(ZQString());
        return;
    }

    CFLVWriter* writer = nullptr;
    if (found != m_dumpWriters.end() && found->second && found->second->getFileName() == name) {
        writer = found->second.get();
    } else {
        std::shared_ptr<CFLVWriter> made(new (std::nothrow) CFLVWriter(name));
        if (!made) {
            KVRLogger::getInstance()->log(CORE, ERROR, "No FLV Writer");
            return;
        }
        m_dumpWriters[type] = made;
        writer = made.get();
    }
    writer->WriteAudio(frame, elapsed);
}

void KVRCallLeg::CloseFlvWriters()
{
    for (TAudioType type : {AUDIO_INCOMING, AUDIO_DECODED, AUDIO_OUTGOING}) {
        auto found = m_dumpWriters.find(type);
        if (found != m_dumpWriters.end() && found->second)
            found->second->Close();
    }
    m_dumpWriters.clear();
}
