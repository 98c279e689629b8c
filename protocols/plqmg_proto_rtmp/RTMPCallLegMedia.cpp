// The media side of the RTMP call leg: the read and write slots, the
// choice of the write codec and the leg's stream manager. This build has
// no stream manager: setup makes none, the server's stream requests are
// refused as for a leg without one, reads give an empty 20 ms frame (no
// data, which the media path and the media nodes pace by) and writes drop
// the frame.
#include "protocols/plqmg_proto_rtmp/RTMPCallLeg.h"

#include "core/KVRLogger.h"

namespace {

struct WriteCodecName {
    uint8_t id;
    const char* name;
    const char* missing;
};

// The codecs the write side can switch to, and the line logged when the
// plug-in manager cannot make one.
const WriteCodecName kWriteCodecs[] = {
    {8, "G711a", "G711a codec not found, Cleaning up the call leg %s"},
    {111, "speex", "speex codec not found, Cleaning up the call leg %s"},
    {200, "nm", "NM codec not found, Cleaning up the call leg %s"},
    {201, "nm22k", "nm22k codec not found, Cleaning up the call leg %s"},
    {202, "opus", "Opus codec not found, Cleaning up the call leg %s"},
};

} // namespace

KVRStatus ProtoRTMPLeg::readRawFrame(KVRFrame* frame)
{
    if (frame == nullptr)
        return 0;
    frame->setCodec(getReadCodec());
    frame->length = 0;
    frame->videoMarker = 0;
    frame->duration = 20;
    return 0;
}

KVRStatus ProtoRTMPLeg::writeRawFrame(KVRFrame*)
{
    return 0;
}

bool ProtoRTMPLeg::testandSetWriteCodec(uint8_t codecId)
{
    if (codecId == 0)
        return true;
    KVRCodecPtr current = getWriteCodec();
    if (current && current->getCodecId() == codecId)
        return true;
    for (const WriteCodecName& entry : kWriteCodecs) {
        if (entry.id != codecId)
            continue;
        IkvrPluginManager* plugins = pluginManager();
        KVRCodecPtr codec = plugins != nullptr ? plugins->getNewCodec(ZQString(entry.name)) : KVRCodecPtr();
        if (codec) {
            setWriteCodec(codec);
            return false;
        }
        legLog(RTMPLEG, ERROR, entry.missing, getuuid().toMultiByte().c_str());
        setState(CS_HANGUP);
        return false;
    }
    legLog(RTMPLEG, ERROR, "testandSetWriteCodec: Unknown codec type requested, Cleaning up the call leg %s",
           getuuid().toMultiByte().c_str());
    setState(CS_HANGUP);
    return false;
}

void ProtoRTMPLeg::createStreamManager() {}

bool ProtoRTMPLeg::hasStreamManager()
{
    return false;
}

void ProtoRTMPLeg::publishStream() {}

void ProtoRTMPLeg::closeStreams() {}

void ProtoRTMPLeg::playServerStreams(const std::vector<ZQString>&) {}

void ProtoRTMPLeg::stopServerStreams(const std::vector<ZQString>&) {}
