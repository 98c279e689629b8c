// ActiveStreamManager: the media hub of one RTMP call leg. It owns the
// leg's published stream and the server streams the leg plays, reads one
// audio frame per call from them (mixing when several are played), hands on
// the H.264 units of the first played stream, and sends the leg's audio,
// silence, activity level and H.264 video (with its decoder configuration)
// on the published stream. It also holds the jitter-buffer settings of
// rtmp.xml that every played stream's buffer receives.
//
// Threads: readAudio, readVideo, add, remove, stop and destruction take the
// mutex; writeFrame and sendActivityLevel run without it on the thread that
// writes to the leg and touch only the published stream, which exists from
// start until destruction.
#ifndef KVR_PROTO_RTMP_RTMPACTIVESTREAMSMANAGER_H
#define KVR_PROTO_RTMP_RTMPACTIVESTREAMSMANAGER_H

#include <cstdint>
#include <list>
#include <memory>
#include <vector>

#include "PLQMGUtils/ZQConfigNode.h"
#include "PLQMGUtils/ZQObject.h"
#include "PLQMGUtils/ZQString.h"
#include "PLQMGUtils/ZQThreadAnnotations.h"
#include "PLQMGUtils/ZQThreadOnlyMutex.h"
#include "protocols/plqmg_proto_rtmp/RTMPConnection.h"
#include "protocols/plqmg_proto_rtmp/RTMPVideoConfig.h"

class H264ByteStreamParser;
class IkvrPluginManager;
class INetConnection;
class KVRFrame;
class WDXCStream;

class ActiveStreamManager : public ZQObject {
public:
    // Played streams one leg may hear at once.
    static constexpr size_t kMaxPlayedStreams = 16;
    static constexpr uint32_t kHeaderBytes = 256;
    static constexpr uint32_t kStoredNalBytes = 245;

    enum VideoRead { VIDEO_NONE = 0, VIDEO_READ = 1, VIDEO_TOO_BIG = 2 };

    // Reads the "Audio"/"RtmpBuffer" settings below callLegs (may be null).
    ActiveStreamManager(const ZQConfigNodePtr& callLegs, const RTMPConnectionPtr& connection,
                        IkvrPluginManager* manager);
    // The same over a bare net connection (not owned).
    ActiveStreamManager(const ZQConfigNodePtr& callLegs, INetConnection* connection, IkvrPluginManager* manager);
    ~ActiveStreamManager() override;
    ActiveStreamManager(const ActiveStreamManager&) = delete;
    ActiveStreamManager& operator=(const ActiveStreamManager&) = delete;

    void start(const ZQString& publishName);
    bool addPlayedStream(const ZQString& name);
    bool removePlayedStream(const ZQString& name);
    bool stop();

    // Fills frame (capacity at least 512) and sets *codecId to what was read,
    // rtmpmedia::kNothingRead when nothing was. Always true.
    bool readAudio(KVRFrame* frame, uint32_t* codecId);
    // The next H.264 unit of the first played stream into frame.
    VideoRead readVideo(KVRFrame* frame);
    bool writeFrame(KVRFrame* frame);
    bool sendActivityLevel(int32_t level);

    size_t playedCount();

    // Settings as read (for tests).
    uint32_t monitoringInterval() const { return m_monitoringInterval; }
    uint32_t activityThreshold() const { return m_activityThreshold; }
    uint32_t delayedFrameThreshold() const { return m_delayedThreshold; }
    double speedLimit() const { return m_speedLimit; }

    // The connection is live but the leg's stream is not yet published
    // (not yet asked for, or not yet started by the server): media written
    // now is dropped, not an error.
    bool awaitingPublish();

private:
    void readSettings(const ZQConfigNodePtr& callLegs);
    bool canSend();
    void sendH264(const unsigned char* data, uint32_t length);
    void sendUnit(const unsigned char* unit, uint32_t length);
    WDXCStream* findPlayed(const ZQString& name) REQUIRES(m_mutex);

    std::list<WDXCStream*> m_played GUARDED_BY(m_mutex);
    RTMPConnectionPtr m_connection;
    INetConnection* m_net;
    IkvrPluginManager* const m_manager;
    // Set by start on the leg thread before any write; read by the writer.
    WDXCStream* m_published = nullptr;
    ZQThreadOnlyMutex m_mutex;
    uint32_t m_monitoringInterval = 10;
    uint32_t m_activityThreshold = 0;
    uint32_t m_delayedThreshold = 100;
    double m_speedLimit = 1.0;
    bool m_readingStarted GUARDED_BY(m_mutex) = false;
    uint32_t m_lastReadTick GUARDED_BY(m_mutex) = 0;
    bool m_silenceSent = false;
    alignas(short) unsigned char m_mixerInput[512] GUARDED_BY(m_mutex);
    unsigned char m_header[kHeaderBytes];
    unsigned char m_stored[kStoredNalBytes];
    uint32_t m_storedLength = 0;
    std::unique_ptr<H264ByteStreamParser> m_parser;
    std::vector<unsigned char> m_feed;
    short m_positivePeaks[256] GUARDED_BY(m_mutex);
    short m_negativePeaks[256] GUARDED_BY(m_mutex);
    float m_durationCarry GUARDED_BY(m_mutex) = 0.0f;
    RTMPVideoConfig m_videoConfig;
};

class ActiveStreamManagerPtr : public ZQPtr<ActiveStreamManager> {
public:
    ActiveStreamManagerPtr(ActiveStreamManager* streams = nullptr) : ZQPtr<ActiveStreamManager>(streams) {}
    ActiveStreamManagerPtr(const ActiveStreamManagerPtr& other) = default;
    ActiveStreamManagerPtr& operator=(const ActiveStreamManagerPtr& other) = default;
    ~ActiveStreamManagerPtr() override = default;
};

#endif
