// KVRCodec: the base of every audio codec. A codec plug-in derives from it,
// fills the descriptive parameters with setParams at the end of its
// constructor and supplies the three coding operations. KVRCodecPtr is the
// counted handle through which codecs are passed and held.
//
// Threads: a codec keeps coding state from frame to frame and is used by one
// thread at a time (each leg direction holds codecs of its own); the count
// may be raised and lowered from any thread.
//
// Ownership: a codec is made by its plug-in's factory, put straight into a
// KVRCodecPtr, and deleted by its own library's code when the last handle
// lets go.
#ifndef KVR_CORE_KVRCODEC_H
#define KVR_CORE_KVRCODEC_H

#include <cstdint>

#include "PLQMGUtils/ZQObject.h"
#include "PLQMGUtils/ZQString.h"
#include "core/KVRTypes.h"

// Virtual operations follow those of ZQObject in the system's slot order:
// encode, decode, getSilenceFrame.
class KVRCodec : public ZQObject {
public:
    // An empty name and zero numbers until setParams.
    KVRCodec();
    // Copies every field; the copy's count starts at 0.
    KVRCodec(const KVRCodec& other);
    KVRCodec& operator=(const KVRCodec& other) = default;
    ~KVRCodec() override;

    // Codes pcmBytes bytes of 16-bit PCM (one frame: getBytesPerFrame).
    // *outLength holds the capacity of out on entry and the bytes written on
    // return (0 allowed: nothing complete yet). 0 on success.
    virtual KVRStatus encode(const short* pcm, unsigned int pcmBytes, unsigned char* out,
                             unsigned int* outLength) = 0;
    // Decodes length coded bytes into 16-bit PCM. *pcmBytes holds the
    // capacity of pcm in bytes on entry and the bytes written on return (0
    // allowed). A payload whose PCM would not fit is refused whole with a
    // non-zero status and *pcmBytes 0; nothing is written past the capacity.
    virtual KVRStatus decode(const unsigned char* in, unsigned int length, short* pcm,
                             unsigned int* pcmBytes) = 0;
    // Writes one coded frame of silence for sampleCount samples and sets
    // *outLength to its size (0 allowed: a codec may write nothing).
    virtual KVRStatus getSilenceFrame(unsigned char* out, unsigned int sampleCount,
                                      unsigned int* outLength) = 0;

    // Stores the seven values; returns 0.
    KVRStatus setParams(uint8_t codecId, const ZQString& codecName, unsigned int samplesPerSecond,
                        int msPerFrame, unsigned int samplesPerFrame, unsigned int bytesPerFrame,
                        unsigned int codecBytesPerFrame);
    // Copies out every value whose pointer is not null, and the name always;
    // returns 0.
    KVRStatus getParams(uint8_t* codecId, ZQString& codecName, unsigned int* samplesPerSecond,
                        int* msPerFrame, unsigned int* samplesPerFrame, unsigned int* bytesPerFrame,
                        unsigned int* codecBytesPerFrame) const;

    uint8_t getCodecId() const { return m_codecId; }
    const ZQString& getCodecName() const { return m_codecName; }
    unsigned int getSamplesPerSecond() const { return m_samplesPerSecond; }
    int getmsPerFrame() const { return m_msPerFrame; }
    unsigned int getSamplesPerFrame() const { return m_samplesPerFrame; }
    unsigned int getBytesPerFrame() const { return m_bytesPerFrame; }
    unsigned int getCodecBytesPerFrame() const { return m_codecBytesPerFrame; }

    // A bit set of the plug-in's own; the core sets and tests none.
    void setFlag(unsigned int bits) { m_flags |= bits; }
    unsigned int testFlag(unsigned int bits) const { return m_flags & bits; }
    void clearFlag(unsigned int bits) { m_flags &= ~bits; }

private:
    uint8_t m_codecId;
    ZQString m_codecName;
    unsigned int m_samplesPerSecond;
    int m_msPerFrame;
    unsigned int m_samplesPerFrame;
    unsigned int m_bytesPerFrame;
    unsigned int m_codecBytesPerFrame;
    unsigned int m_flags;
};

// A default handle is null. Construction and copy take a reference on a
// codec that is not null; destruction and reassignment give it back.
class KVRCodecPtr : public ZQPtr<KVRCodec> {
public:
    KVRCodecPtr(KVRCodec* codec = nullptr) : ZQPtr<KVRCodec>(codec) {}
    KVRCodecPtr(const KVRCodecPtr& other) = default;
    KVRCodecPtr& operator=(const KVRCodecPtr& other) = default;
    ~KVRCodecPtr() override = default;
};

#endif
