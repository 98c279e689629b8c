#include "core/KVRCodec.h"

KVRCodec::KVRCodec()
    : m_codecId(0), m_samplesPerSecond(0), m_msPerFrame(0), m_samplesPerFrame(0), m_bytesPerFrame(0),
      m_codecBytesPerFrame(0), m_flags(0)
{
}

KVRCodec::KVRCodec(const KVRCodec& other)
    : ZQObject(other), m_codecId(other.m_codecId), m_codecName(other.m_codecName),
      m_samplesPerSecond(other.m_samplesPerSecond), m_msPerFrame(other.m_msPerFrame),
      m_samplesPerFrame(other.m_samplesPerFrame), m_bytesPerFrame(other.m_bytesPerFrame),
      m_codecBytesPerFrame(other.m_codecBytesPerFrame), m_flags(other.m_flags)
{
}

KVRCodec::~KVRCodec() = default;

KVRStatus KVRCodec::setParams(uint8_t codecId, const ZQString& codecName, unsigned int samplesPerSecond,
                              int msPerFrame, unsigned int samplesPerFrame, unsigned int bytesPerFrame,
                              unsigned int codecBytesPerFrame)
{
    m_codecId = codecId;
    m_codecName = codecName;
    m_samplesPerSecond = samplesPerSecond;
    m_msPerFrame = msPerFrame;
    m_samplesPerFrame = samplesPerFrame;
    m_bytesPerFrame = bytesPerFrame;
    m_codecBytesPerFrame = codecBytesPerFrame;
    return 0;
}

KVRStatus KVRCodec::getParams(uint8_t* codecId, ZQString& codecName, unsigned int* samplesPerSecond,
                              int* msPerFrame, unsigned int* samplesPerFrame, unsigned int* bytesPerFrame,
                              unsigned int* codecBytesPerFrame) const
{
    if (codecId != nullptr)
        *codecId = m_codecId;
    codecName = m_codecName;
    if (samplesPerSecond != nullptr)
        *samplesPerSecond = m_samplesPerSecond;
    if (msPerFrame != nullptr)
        *msPerFrame = m_msPerFrame;
    if (samplesPerFrame != nullptr)
        *samplesPerFrame = m_samplesPerFrame;
    if (bytesPerFrame != nullptr)
        *bytesPerFrame = m_bytesPerFrame;
    if (codecBytesPerFrame != nullptr)
        *codecBytesPerFrame = m_codecBytesPerFrame;
    return 0;
}
