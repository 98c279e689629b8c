#include "core/KVRMediaAppNodes.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "PLQMGUtils/ZQFileUtil.h"
#include "PLQMGUtils/ZQMBString.h"
#include "PLQMGUtils/ZQSleep.h"
#include "PLQMGUtils/zqSplitString.h"
#include "core/KVRCodec.h"
#include "core/KVRLogger.h"
#include "core/KVRRuntime.h"
#include "core/PLQMGBuffer.h"
#include "core/PLQMGCallLeg.h"
#include "core/PLQMGPlugins.h"
#include "platform/zqClock.h"

namespace {

using plq::util::ZQFileUtil;

const char16_t kErrorPrompt[] = u"error.raw";
const char16_t kFirstPrompt[] = u"desired-exten.raw";
const char16_t kRetryPrompt[] = u"valid-exten.raw";
const char16_t kDigitsVariable[] = u"dtmfDigits";

// File modes of getNewFile.
const unsigned int kFilePlay = 1;
const unsigned int kFileRecord = 2;

const unsigned int kPlayFrameBytes = 100000;
// Bytes read from a file at a time: raw frames, coded frames.
const unsigned int kRawReadBytes = 2048;
const unsigned int kCodedReadBytes = 1024;
// A short last chunk is padded up to the previous one, within this bound.
const unsigned int kPadLimitBytes = 4096;
const unsigned int kRecordPcmBytes = 4096;
const unsigned int kRecordCodedBytes = 1024;
// A recording fills gaps of silence longer than this (less 20 ms).
const int64_t kGapFillMs = 100;
const int64_t kGapKeepMs = 20;
const double kPollMs = 10;
const double kDtmfPollMs = 20;
const unsigned int kDigitBatch = 128;
// The default time-out of getDTMF; a smaller number counts as seconds.
const uint32_t kDefaultDigitTimeoutMs = 10000;
const uint32_t kSecondsBelow = 1000;

std::string mb(const ZQString& text)
{
    return std::string(text.toMultiByte().c_str());
}

KVRLogger* logger()
{
    return KVRLogger::getInstance();
}

int64_t nowMs()
{
    return zqClockMonotonicMillis();
}

void sleepUntil(int64_t due)
{
    const int64_t ahead = due - nowMs();
    if (ahead > 0)
        plq::util::msleep(static_cast<double>(ahead));
}

// The file, once opened, with the codec its contents are in. Closes and
// deletes the file on every way out.
struct OpenFile {
    KVRFile* file = nullptr;
    ~OpenFile()
    {
        if (file != nullptr) {
            file->closeFile();
            // The virtual destructor runs the plug-in's own deletion.
            delete file;
        }
    }
};

// The name's place in the audio directory, and whether its contents are
// frames of the read codec. False, with a log line, when the name would
// leave the audio directory.
bool audioPath(KVRCallLeg* leg, const ZQString& name, const ZQString& readCodecName, bool caseSensitive,
               ZQString& path, ZQString& extension, bool& raw)
{
    ZQString fileName = name;
    // A name whose first "." comes first is a frame file of the read codec.
    if (fileName.indexOf(u'.') == 0)
        fileName += readCodecName;
    const ZQString audioDir = KVRRuntime::getInstance()->getDir(KVR_DIR_AUDIO);
    if (!ZQFileUtil::resolvePath(audioDir, fileName, path, false, false)) {
        logger()->log(CALLLEG, ERROR,
                      "[LEG ID:%u] - Refused file name %s: only names inside the audio directory are allowed\n",
                      leg->getId(), mb(name).c_str());
        return false;
    }
    const ZQString own = ZQFileUtil::stripPath(fileName);
    const int dot = own.indexOf(u'.');
    extension = dot < 0 ? ZQString() : own.substring(dot + 1, own.length());
    raw = caseSensitive ? extension.equals(readCodecName) : extension.equalsIgnoreCase(readCodecName);
    return true;
}

// Answers the leg and waits until it has rung.
KVRStatus answerAndWait(KVRCallLeg* leg)
{
    KVRStatus status = leg->answer();
    if (status != KVR_STATUS_SUCCESS) {
        logger()->log(CALLLEG, DEBUG, "[LEG ID:%u] - Error returned in answering the call-leg\n", leg->getId());
        return status;
    }
    while (leg->getState() < CS_RING)
        plq::util::msleep(kPollMs);
    return KVR_STATUS_SUCCESS;
}

KVRStatus playFile(KVRCallLeg* leg, const ZQString& name, uint32_t options)
{
    KVRStatus status = answerAndWait(leg);
    if (status != KVR_STATUS_SUCCESS)
        return status;
    KVRCodecPtr readCodec = leg->getReadCodec();
    if (readCodec.Ptr() == nullptr) {
        logger()->log(CALLLEG, DEBUG, "[LEG ID:%u] - readCodec not set\n", leg->getId());
        return KVR_STATUS_FAILURE;
    }
    if (name.isEmpty())
        return KVR_STATUS_FAILURE;

    auto playErrorPrompt = [&]() {
        if (name != kErrorPrompt)
            playFile(leg, ZQString(kErrorPrompt), options);
        return KVR_STATUS_FAILURE;
    };

    ZQString path, extension;
    bool raw = false;
    if (!audioPath(leg, name, readCodec->getCodecName(), false, path, extension, raw))
        return playErrorPrompt();
    KVRPluginManager* plugins = KVRPluginManager::getInstance();
    OpenFile open;
    open.file = plugins->getNewFile(path, kFilePlay);
    if (open.file == nullptr) {
        logger()->log(CALLLEG, ERROR, "[LEG ID:%u] - Error opening file %s\n", leg->getId(), mb(path).c_str());
        return playErrorPrompt();
    }
    KVRFile* file = open.file;

    KVRCodecPtr codec = raw ? readCodec : plugins->getNewCodec(extension);
    if (codec.Ptr() == nullptr) {
        logger()->log(CALLLEG, ERROR, "[LEG ID:%u] - Error initing codec type %s\n", leg->getId(),
                      mb(extension).c_str());
        return KVR_STATUS_FAILURE;
    }
    const int msPerFrame = codec->getmsPerFrame();
    const unsigned int chunkBytes = std::min(codec->getCodecBytesPerFrame(), kPlayFrameBytes);
    const unsigned int readBytes = raw ? kRawReadBytes : kCodedReadBytes;

    std::unique_ptr<KVRFrame> frame(new KVRFrame(kPlayFrameBytes));
    frame->setCodec(codec);
    std::vector<unsigned char> fileBytes(readBytes);
    const int64_t start = nowMs();
    int64_t planned = 0;
    unsigned int previousBytes = 0;
    bool endedByLeg = true;
    status = KVR_STATUS_SUCCESS;

    while (leg->ready()) {
        if (leg->testFlag(BREAK_APPS))
            break;
        if ((options & KVR_PLAY_STOP_ON_DTMF) != 0 && leg->hasDTMF() > 0) {
            status = KVR_STATUS_BREAK;
            endedByLeg = false;
            break;
        }
        if (file->audioBufferInuse() <= chunkBytes) {
            unsigned int got = readBytes;
            if (file->readFile(fileBytes.data(), &got) == KVR_STATUS_SUCCESS && got > 0)
                file->audioBufferWrite(fileBytes.data(), std::min(got, readBytes));
        }
        unsigned int bytes = file->audioBufferRead(frame->data, chunkBytes);
        if (bytes == 0) {
            endedByLeg = false;
            break;
        }
        // The last chunk is padded with silence from the end of its real
        // bytes up to the size of the chunks before it.
        if (bytes < previousBytes) {
            const unsigned int upTo = std::min(previousBytes, kPadLimitBytes);
            if (upTo > bytes)
                std::memset(frame->data + bytes, 0, upTo - bytes);
            bytes = std::max(bytes, upTo);
        }
        previousBytes = bytes;
        frame->samples = raw ? bytes : bytes / 2;
        frame->length = bytes;
        frame->flags = 0;
        frame->duration = msPerFrame > 0 ? static_cast<uint64_t>(msPerFrame) : 0;
        status = leg->writeFrame(frame.get());
        if (status != KVR_STATUS_SUCCESS) {
            endedByLeg = false;
            break;
        }
        // writeFrame stamps what a converted chunk decoded to; a chunk sent
        // as it is keeps the codec's frame duration.
        planned += static_cast<int64_t>(frame->duration);

        const int64_t elapsed = nowMs() - start;
        if (elapsed <= planned) {
            // Sleeping only nine tenths of the lead keeps the play slightly
            // ahead of real time.
            plq::util::msleep(static_cast<double>(planned - elapsed) * 900 / 1000);
            while (leg->ready() && leg->testFlag(MEDIA_SUSPENDED))
                plq::util::msleep(kPollMs);
            KVRFrame* incoming = leg->getReadFrame(KVR_MEDIA_AUDIO);
            KVRStatus read = leg->readFrame(incoming, KVR_MEDIA_AUDIO);
            if (read != KVR_STATUS_SUCCESS && read != KVR_STATUS_NO_DATA) {
                status = KVR_STATUS_SUCCESS;
                endedByLeg = false;
                break;
            }
        }
    }
    if (endedByLeg)
        status = leg->testFlag(MOVED) ? KVR_STATUS_SUCCESS : KVR_STATUS_BREAK;
    leg->reset(false);
    return status;
}

// The recorded frame in the file's codec: out and its length; false when
// it cannot be converted.
bool convertForFile(KVRFrame* frame, const KVRCodecPtr& fileCodec, std::vector<unsigned char>& pcm,
                    std::vector<unsigned char>& coded, const unsigned char*& out, unsigned int& length)
{
    KVRCodecPtr frameCodec = frame->getCodec();
    if (frameCodec.Ptr() != nullptr && frameCodec->getCodecId() == fileCodec->getCodecId()) {
        out = frame->data;
        length = frame->length;
        return true;
    }
    const unsigned char* samples = frame->data;
    unsigned int pcmBytes = frame->length;
    if (frameCodec.Ptr() != nullptr) {
        pcmBytes = kRecordPcmBytes;
        if (frameCodec->decode(frame->data, frame->length, reinterpret_cast<short*>(pcm.data()), &pcmBytes) != 0)
            return false;
        samples = pcm.data();
    }
    unsigned int codedBytes = kRecordCodedBytes;
    if (fileCodec->encode(reinterpret_cast<const short*>(samples), pcmBytes, coded.data(), &codedBytes) != 0)
        return false;
    out = coded.data();
    length = codedBytes;
    return true;
}

KVRStatus recordFile(KVRCallLeg* leg, const ZQString& name)
{
    KVRStatus status = leg->answer();
    if (status != KVR_STATUS_SUCCESS) {
        logger()->log(CALLLEG, DEBUG, "[LEG ID:%u] - Error returned in answering the call-leg\n", leg->getId());
        return status;
    }
    KVRCodecPtr readCodec = leg->getReadCodec();
    if (readCodec.Ptr() == nullptr) {
        logger()->log(CALLLEG, DEBUG, "[LEG ID:%u] - readCodec not set\n", leg->getId());
        leg->reset(true);
        return KVR_STATUS_FAILURE;
    }
    ZQString path, extension;
    bool raw = false;
    if (!audioPath(leg, name, readCodec->getCodecName(), true, path, extension, raw)) {
        leg->reset(true);
        return KVR_STATUS_FAILURE;
    }
    KVRPluginManager* plugins = KVRPluginManager::getInstance();
    OpenFile open;
    open.file = plugins->getNewFile(path, kFileRecord);
    if (open.file == nullptr) {
        logger()->log(CALLLEG, ERROR, "[LEG ID:%u] - Error opening file %s\n", leg->getId(), mb(path).c_str());
        leg->reset(true);
        return KVR_STATUS_FAILURE;
    }
    KVRFile* file = open.file;
    KVRCodecPtr fileCodec = raw ? readCodec : plugins->getNewCodec(extension);
    if (fileCodec.Ptr() == nullptr) {
        logger()->log(CALLLEG, ERROR, "[LEG ID:%u] - Error initing codec type %s\n", leg->getId(),
                      mb(extension).c_str());
        leg->reset(true);
        return KVR_STATUS_FAILURE;
    }
    const int64_t msPerFrame = fileCodec->getmsPerFrame();
    std::vector<unsigned char> pcm(kRecordPcmBytes);
    std::vector<unsigned char> coded(kRecordCodedBytes);

    const int64_t start = nowMs();
    int64_t written = 0;
    KVRStatus lastRead = KVR_STATUS_SUCCESS;
    status = KVR_STATUS_FAILURE;
    bool done = false;
    while (!done && leg->ready()) {
        if (leg->testFlag(BREAK_APPS)) {
            status = KVR_STATUS_FAILURE;
            break;
        }
        if (leg->hasDTMF() > 0) {
            char digit = 0;
            if (leg->dequeueDTMF(&digit, 1) == 1 && digit == '#') {
                logger()->log(CALLLEG, ERROR,
                              "[LEG ID:%u] - DTMF Digit # received, breaking, written %d ms of data\n",
                              leg->getId(), static_cast<int>(nowMs() - start));
                status = lastRead;
                break;
            }
        }
        KVRFrame* frame = leg->getReadFrame(KVR_MEDIA_AUDIO);
        if (!raw)
            frame->setCodec(fileCodec);
        lastRead = leg->readFrame(frame, KVR_MEDIA_AUDIO);
        if (lastRead != KVR_STATUS_SUCCESS && lastRead != KVR_STATUS_NO_DATA) {
            logger()->log(CALLLEG, ERROR, "[LEG ID:%u] - Error reading Frame\n", leg->getId());
            status = lastRead;
            break;
        }
        if (frame->length > 0 && (frame->flags & KVR_FRAME_SILENCE) == 0) {
            const unsigned char* out = nullptr;
            unsigned int length = 0;
            KVRStatus write = KVR_STATUS_FAILURE;
            if (convertForFile(frame, fileCodec, pcm, coded, out, length))
                write = file->writeFile(out, &length);
            if (write != KVR_STATUS_SUCCESS) {
                logger()->log(CALLLEG, ERROR, "[LEG ID:%u] - Error writing Frame\n", leg->getId());
                status = write;
                break;
            }
            written += static_cast<int64_t>(frame->duration);
            continue;
        }
        const int64_t elapsed = nowMs() - start;
        if (elapsed == 0) {
            plq::util::msleep(20);
        } else if (elapsed > written) {
            if (elapsed - written > kGapFillMs) {
                file->doFillGap(static_cast<uint64_t>(elapsed - written - kGapKeepMs));
                written = elapsed - kGapKeepMs;
            } else {
                plq::util::msleep(static_cast<double>(msPerFrame) * 500 / 1000);
            }
        } else {
            plq::util::msleep(static_cast<double>(msPerFrame) * 900 / 1000);
        }
    }
    leg->reset(true);
    return status;
}

KVRStatus echo(KVRCallLeg* leg)
{
    KVRStatus status = answerAndWait(leg);
    if (status != KVR_STATUS_SUCCESS)
        return status;
    if (!leg->ready())
        return leg->testFlag(MOVED) ? KVR_STATUS_SUCCESS : KVR_STATUS_BREAK;

    uint64_t previousDuration = 20;
    bool timing = false;
    int64_t due = 0;
    status = KVR_STATUS_SUCCESS;
    bool broken = true;
    while (leg->ready()) {
        if (leg->testFlag(BREAK_APPS))
            break;
        if (leg->hasDTMF() > 0) {
            char digit = 0;
            if (leg->dequeueDTMF(&digit, 1) == 1 && digit == '#') {
                logger()->log(CALLLEG, ERROR, "[LEG ID:%u] - DTMF Digit # received, breaking\n", leg->getId());
                broken = false;
                break;
            }
        }
        KVRFrame* frame = leg->getReadFrame(KVR_MEDIA_AUDIO);
        status = leg->readFrame(frame, KVR_MEDIA_AUDIO);
        if (status != KVR_STATUS_SUCCESS && status != KVR_STATUS_NO_DATA) {
            logger()->log(CALLLEG, DEBUG, "[LEG ID:%u] - Error reading Frame\n", leg->getId());
            broken = false;
            break;
        }
        if (!timing)
            due = nowMs();
        if (frame->length == 0 && (frame->flags & KVR_FRAME_SILENCE) == 0) {
            due += static_cast<int64_t>(previousDuration);
            if (frame->duration > 0)
                previousDuration = frame->duration;
            sleepUntil(due);
            timing = false;
            continue;
        }
        if (status != KVR_STATUS_NO_DATA && !leg->testFlag(MEDIA_SUSPENDED)) {
            KVRStatus written = leg->writeFrame(frame);
            if (written == KVR_STATUS_QUIET) {
                timing = false;
                continue;
            }
            if (written != KVR_STATUS_SUCCESS) {
                logger()->log(CALLLEG, DEBUG, "[LEG ID:%u] - Error writing Frame\n", leg->getId());
                status = written;
                broken = false;
                break;
            }
        }
        if (frame->duration > 0)
            previousDuration = frame->duration;
        due += static_cast<int64_t>(frame->duration);
        timing = true;
        sleepUntil(due);
    }
    if (broken)
        status = leg->testFlag(MOVED) ? KVR_STATUS_SUCCESS : KVR_STATUS_BREAK;
    leg->reset(false);
    return status;
}

// The absolute value of the field's leading decimal number.
uint32_t fieldNumber(const ZQString& field)
{
    return static_cast<uint32_t>(std::abs(field.atoi()));
}

} // namespace

KVRStatus KVRPlayFile(KVRCallLeg* leg, const ZQString& fileName, uint32_t options)
{
    return playFile(leg, fileName, options);
}

KVRStatus KVRRecordFile(KVRCallLeg* leg, const ZQString& fileName)
{
    return recordFile(leg, fileName);
}

KVRStatus KVREcho(KVRCallLeg* leg)
{
    return echo(leg);
}

KVRStatus KVRGetDTMF(KVRCallLeg* leg, uint32_t /*unused*/, uint32_t maxDigits, const ZQString& terminators,
                     uint32_t timeoutMs, ZQString& digits)
{
    digits.clear();
    const int64_t start = nowMs();
    int64_t lastBatch = 0;
    bool seenBatch = false;
    uint32_t left = maxDigits;
    while (leg->ready() && left > 0) {
        if (leg->testFlag(BREAK_APPS) || !leg->ready())
            return KVR_STATUS_FAILURE;
        const int64_t elapsed = nowMs() - start;
        if (elapsed > static_cast<int64_t>(timeoutMs)) {
            logger()->log(CALLLEG, DEBUG, "[LEG ID:%u] - Timed Out on DTMF (total %d)\n", leg->getId(),
                          static_cast<int>(elapsed));
            return KVR_STATUS_TIMEOUT;
        }
        KVRFrame* frame = leg->getReadFrame(KVR_MEDIA_AUDIO);
        KVRStatus read = leg->readFrame(frame, KVR_MEDIA_AUDIO);
        if (read != KVR_STATUS_SUCCESS && read != KVR_STATUS_NO_DATA)
            break;
        while (leg->hasDTMF() > 0 && left > 0) {
            lastBatch = nowMs();
            seenBatch = true;
            char batch[kDigitBatch];
            const unsigned int count = leg->dequeueDTMF(batch, kDigitBatch);
            if (count == 0)
                return KVR_STATUS_FAILURE;
            for (unsigned int i = 0; i < count && left > 0; ++i) {
                if (terminators.indexOf(static_cast<char16_t>(static_cast<unsigned char>(batch[i]))) >= 0)
                    return KVR_STATUS_SUCCESS;
                digits += static_cast<char16_t>(static_cast<unsigned char>(batch[i]));
                --left;
            }
        }
        if (seenBatch && left > 0 && nowMs() - lastBatch > static_cast<int64_t>(timeoutMs / 3)) {
            logger()->log(CALLLEG, DEBUG, "[LEG ID:%u] - Timed Out on DTMF (digit Timeout %d)\n", leg->getId(),
                          static_cast<int>(timeoutMs / 3));
            return KVR_STATUS_TIMEOUT;
        }
        if (left > 0)
            plq::util::msleep(kDtmfPollMs);
    }
    return leg->ready() && left == 0 ? KVR_STATUS_SUCCESS : KVR_STATUS_FAILURE;
}

KVRStatus KVRPlayAndGetDTMF(KVRCallLeg* leg, uint32_t minDigits, uint32_t maxDigits, const ZQString& terminators,
                            uint32_t tries, uint32_t timeoutMs, const ZQString& firstPrompt,
                            const ZQString& retryPrompt, ZQString& digits)
{
    leg->progress();
    if (leg->getState() != CS_EXEC)
        return KVR_STATUS_SUCCESS;
    KVRStatus status = KVR_STATUS_FAILURE;
    bool first = true;
    while (tries > 0) {
        KVRStatus played = KVRPlayFile(leg, first ? firstPrompt : retryPrompt, KVR_PLAY_STOP_ON_DTMF);
        first = false;
        if (played != KVR_STATUS_SUCCESS && played != KVR_STATUS_BREAK)
            return played;
        KVRStatus got = KVRGetDTMF(leg, minDigits, maxDigits, terminators, timeoutMs, digits);
        leg->flushDTMF();
        if (static_cast<uint32_t>(digits.length()) >= minDigits)
            return KVR_STATUS_SUCCESS;
        status = got == KVR_STATUS_TIMEOUT ? KVR_STATUS_TIMEOUT : KVR_STATUS_FAILURE;
        --tries;
        if (leg->getState() != CS_EXEC)
            return status;
    }
    return status;
}

KVRStatus KVRPlayFileApp(KVRCallLeg* leg, ZQString& arguments)
{
    leg->progress();
    return KVRPlayFile(leg, arguments, 0);
}

KVRStatus KVRRecordApp(KVRCallLeg* leg, ZQString& arguments)
{
    leg->progress();
    return KVRRecordFile(leg, arguments);
}

KVRStatus KVREchoApp(KVRCallLeg* leg, ZQString& /*arguments*/)
{
    leg->progress();
    return KVREcho(leg);
}

KVRStatus KVRGetDTMFApp(KVRCallLeg* leg, ZQString& arguments)
{
    ZQString text = arguments;
    if (text.indexOf(u'|') == 0)
        text = ZQString(u"1") + text;
    if (!text.isEmpty() && text.charAt(text.length() - 1) == u'|')
        text += ZQString(kRetryPrompt);

    // Every field kept, empty ones too, so positions stay.
    std::vector<ZQString> fields;
    if (!text.isEmpty()) {
        ZQString current;
        for (int i = 0; i < text.length(); ++i) {
            const char16_t c = text.charAt(i);
            if (c == u'|') {
                fields.push_back(current);
                current.clear();
            } else {
                current += c;
            }
        }
        fields.push_back(current);
    }
    auto field = [&](size_t i) { return i < fields.size() ? fields[i] : ZQString(); };

    uint32_t minDigits = fieldNumber(field(0));
    uint32_t maxDigits = field(1).isEmpty() ? 5 : fieldNumber(field(1));
    uint32_t tries = field(2).isEmpty() ? 3 : fieldNumber(field(2));
    uint32_t timeoutMs = field(3).isEmpty() ? kDefaultDigitTimeoutMs : fieldNumber(field(3));
    ZQString firstPrompt = field(4).isEmpty() ? ZQString(kFirstPrompt) : field(4);
    ZQString retryPrompt = field(5).isEmpty() ? ZQString(kRetryPrompt) : field(5);
    if (minDigits == 0)
        minDigits = 1;
    if (maxDigits == 0)
        maxDigits = 5;
    if (tries == 0)
        tries = 3;
    if (timeoutMs == 0)
        timeoutMs = kDefaultDigitTimeoutMs;
    else if (timeoutMs < kSecondsBelow)
        timeoutMs *= 1000;
    if (maxDigits < minDigits)
        std::swap(minDigits, maxDigits);

    ZQString digits;
    KVRStatus status = KVRPlayAndGetDTMF(leg, minDigits, maxDigits, ZQString(u"#*"), tries, timeoutMs, firstPrompt,
                                         retryPrompt, digits);
    if (status == KVR_STATUS_SUCCESS && !digits.isEmpty())
        leg->setVariable(ZQString(kDigitsVariable), digits);
    return status;
}
