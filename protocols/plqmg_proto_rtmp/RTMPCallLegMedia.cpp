// The media side of the RTMP call leg: the read and write slots and the
// write codec go through the leg's media (RTMPLegMedia), the streams belong
// to the leg's stream manager, made at setup, publishing from the start
// handler, closed by the hang-up handler, playing and stopping server
// streams on the server's request.
#include "protocols/plqmg_proto_rtmp/RTMPCallLeg.h"

#include "core/KVRLogger.h"
#include "protocols/plqmg_proto_rtmp/RTMPConnectionManager.h"

KVRStatus ProtoRTMPLeg::readRawFrame(KVRFrame* frame)
{
    return m_media.readRawFrame(frame);
}

KVRStatus ProtoRTMPLeg::writeRawFrame(KVRFrame* frame)
{
    return m_media.writeRawFrame(frame);
}

bool ProtoRTMPLeg::testandSetWriteCodec(uint8_t codecId)
{
    return m_media.testandSetWriteCodec(codecId);
}

void ProtoRTMPLeg::createStreamManager()
{
    RTMPConnectionPtr connection = getConnection();
    ActiveStreamManagerPtr streams(new ActiveStreamManager(m_callLegsNode, connection, pluginManager()));
    {
        ZQMutexLock guard(m_settingsLock);
        m_streams = streams;
    }
    m_media.setStreamManager(streams.Ptr());
}

ActiveStreamManagerPtr ProtoRTMPLeg::streamManager()
{
    ZQMutexLock guard(m_settingsLock);
    return m_streams;
}

bool ProtoRTMPLeg::hasStreamManager()
{
    return streamManager().Ptr() != nullptr;
}

void ProtoRTMPLeg::publishStream()
{
    ActiveStreamManagerPtr streams = streamManager();
    if (streams)
        streams->start(getPublishStreamName());
}

void ProtoRTMPLeg::closeStreams()
{
    ActiveStreamManagerPtr streams = streamManager();
    if (streams)
        streams->stop();
}

void ProtoRTMPLeg::playServerStreams(const std::vector<ZQString>& names)
{
    ActiveStreamManagerPtr streams = streamManager();
    for (const ZQString& name : names) {
        if (streams && !streams->addPlayedStream(name))
            legLog(RTMPLEG, DEBUG, "server stream %s not played", name.toMultiByte().c_str());
    }
}

void ProtoRTMPLeg::stopServerStreams(const std::vector<ZQString>& names)
{
    ActiveStreamManagerPtr streams = streamManager();
    for (const ZQString& name : names) {
        if (streams && !streams->removePlayedStream(name))
            legLog(RTMPLEG, DEBUG, "server stream %s not played, nothing to stop", name.toMultiByte().c_str());
    }
}

void ProtoRTMPLeg::releaseStreamManager()
{
    m_media.setStreamManager(nullptr);
    ActiveStreamManagerPtr streams;
    {
        ZQMutexLock guard(m_settingsLock);
        streams = m_streams;
        m_streams = ActiveStreamManagerPtr();
    }
}
