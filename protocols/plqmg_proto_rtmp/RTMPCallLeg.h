// The call leg of protocol "rtmp": the RTMP side of a call, one user of a
// media server application. Its signalling runs over the application's leg
// service: the leg announces itself with "onLeg", reports its states with
// "onLegStatus" and sends DTMF and indications with "onLegMessage"; the
// server drives it with "onLegStatus", "onLegMessage",
// "AddPLQToServerStream" and "RemovePLQToServerStream".
//
// Two ways in: the leg service's "CreateOutGoingCall" runs setup with the
// role "originator"; a bridge node's originate (slot 9) picks an RTMP
// profile from the destination and runs setup with the role "receiver".
//
// The media slots and the leg's streams live in RTMPCallLegMedia.cpp.
//
// Threads: the state handlers (slots 2-8) run on the leg's thread; the
// read and write slots on the media path's threads; originate, DTMF and
// indications on whichever thread the core calls them from; incoming
// messages on the plug-in's message thread, under the leg service's legs
// lock. The settings mutex guards silence level, silence timeout and
// activity interval.
//
// Ownership: made by ProtoRTMPLegFactory, owned by the call-leg manager and
// deleted through the virtual destructor, which takes the leg out of its
// service's table and gives its connection back.
#ifndef KVR_PROTO_RTMP_RTMPCALLLEG_H
#define KVR_PROTO_RTMP_RTMPCALLLEG_H

#include <cstdint>
#include <vector>

#include "PLQMGUtils/ZQConfigNode.h"
#include "PLQMGUtils/ZQObject.h"
#include "PLQMGUtils/ZQThreadAnnotations.h"
#include "PLQMGUtils/ZQThreadOnlyMutex.h"
#include "core/IkvrPluginManager.h"
#include "core/PLQMGCallLeg.h"
#include "protocols/plqmg_proto_rtmp/RTMPActiveStreamsManager.h"
#include "protocols/plqmg_proto_rtmp/RTMPCallLegService.h"
#include "protocols/plqmg_proto_rtmp/RTMPConnection.h"
#include "protocols/plqmg_proto_rtmp/RTMPLegMedia.h"

class RTMPConnectionManager;

class ProtoRTMPLeg : public KVRCallLeg, public ZQObject, public RTMPLegMediaSettings {
public:
    static constexpr uint32_t kMaxSilenceLevel = 100;
    static constexpr uint32_t kMaxSilenceTimeout = 10000;
    static constexpr uint32_t kMaxActivityInterval = 10000;
    // How long after the announcement outgoing audio waits for the
    // server's "leg.message.type.writeCodec" before the default codec
    // stands.
    static constexpr uint32_t kWriteCodecWaitMillis = 500;

    ProtoRTMPLeg();
    ~ProtoRTMPLeg() override;

    KVRStatus startHandler() override;
    KVRStatus ringHandler() override;
    KVRStatus hangupHandler() override;
    KVRStatus resetHandler() override;
    KVRStatus executeHandler() override;
    KVRStatus sendrecvHandler() override;
    KVRStatus holdHandler() override;
    KVRCause createCall(KVRCallerProfile* profile) override;
    KVRStatus hangupCall(KVRCause cause) override;
    KVRStatus readRawFrame(KVRFrame* frame) override;
    KVRStatus writeRawFrame(KVRFrame* frame) override;
    KVRStatus SendDtmfEvent(const char* digits) override;
    KVRStatus indicate(KVRCallLegIndications indication) override;
    void setAudioDumpDir(const ZQString& dir) override;
    ZQString getAudioDumpDir() override;
    ZQString getAudioPropsFileName() override;
    ZQString getIncomingAudioFileName() override;
    ZQString getDecodedAudioFileName() override;
    ZQString getOutgoingAudioFileName() override;

    // Binds the leg to its service, takes a stream name and a connection,
    // sets the codecs and the audio settings and announces the leg. 200, or
    // the cause why the leg cannot go on (500, 480).
    KVRCause setup(const ZQString& role, const ZQString& reference);
    // A message from the server for this leg (message thread).
    void handleMessage(const RtmpMGMessagePtr& message);
    // The status message of a leg status code (0-8); false when nothing
    // goes out for the code or the leg has no service.
    bool sendStatus(int code);

    void setLegService(const RTMPCallLegServicePtr& service);
    RTMPCallLegServicePtr getLegService();
    RTMPConnectionPtr getConnection();
    ZQString getPublishStreamName();

    // The setters of the audio settings (settings mutex); out-of-range
    // values are logged and change nothing.
    void setSilenceLevel(uint32_t level);
    void setSilenceTimeout(uint32_t timeout);
    void setActivityInterval(uint32_t interval);
    uint32_t getSilenceLevel() override;
    uint32_t getSilenceTimeout() override;
    uint32_t getActivityInterval() override;

    // Makes the codec of that identifier the write codec when it is not
    // already; true when nothing had to change (RTMPCallLegMedia.cpp).
    bool testandSetWriteCodec(uint8_t codecId);

    // The write-codec identifier a "leg.message.type.writeCodec" name
    // selects; false for any other name (names are lower case).
    static bool writeCodecId(const ZQString& name, uint8_t& codecId);
    // The cause "onLegStatus" "leg.state.hangup" carries: none 485, else
    // the decimal number, 480 for 0.
    static KVRCause hangupCause(const std::vector<ZQString>& params);

private:
    RtmpMGMessagePtr newMessage();
    bool send(const RtmpMGMessagePtr& message);
    void onLegStatus(const std::vector<ZQString>& params);
    void onLegMessage(const std::vector<ZQString>& params);
    IkvrPluginManager* pluginManager();
    void applyAudioSettings();

    // The stream manager's side (RTMPCallLegMedia.cpp): made at setup,
    // publishing at start, closed at hang-up, server streams played and
    // stopped on the server's request.
    void createStreamManager();
    bool hasStreamManager();
    void publishStream();
    void closeStreams();
    void playServerStreams(const std::vector<ZQString>& names);
    void stopServerStreams(const std::vector<ZQString>& names);
    ActiveStreamManagerPtr streamManager();
    // Deletes the stream manager (its streams with it) unless another
    // thread still holds it.
    void releaseStreamManager();

    RTMPConnectionManager* m_manager;
    ZQString m_publishStreamName;
    ZQThreadOnlyMutex m_settingsLock;
    uint32_t m_silenceLevel GUARDED_BY(m_settingsLock) = 0;
    uint32_t m_silenceTimeout GUARDED_BY(m_settingsLock) = 0;
    ZQConfigNodePtr m_callLegsNode;
    uint32_t m_activityInterval GUARDED_BY(m_settingsLock) = 1000;
    // Set once by setup (or by the service before it) and read on every
    // thread afterwards: under the settings mutex.
    RTMPCallLegServicePtr m_legService GUARDED_BY(m_settingsLock);
    RTMPConnectionPtr m_connection GUARDED_BY(m_settingsLock);
    ZQString m_dumpDir GUARDED_BY(m_settingsLock);
    // Made once by setup; the media slots reach it through m_media.
    ActiveStreamManagerPtr m_streams GUARDED_BY(m_settingsLock);
    RTMPLegMedia m_media;
};

// The "rtmp" leg factory.
class ProtoRTMPLegFactory : public KvrPluginFactory<KVRCallLeg> {
public:
    KVRCallLeg* create() override;
    int destroy(KVRCallLeg* leg) override;
};

#endif
