// WdxNetConnection: the INetConnection of one server connection, and the
// MessageHandler through which its engine hands it received messages.
// Remote calls and their results, incoming calls with replies, the stream
// and shared-object tables, and the connect command.
//
// Threads: see INetConnection.h. The API lock (re-entrant) guards the
// tables and settings; the transaction lock, taken only inside it, guards
// the transaction counter. Lock order: API lock, then a stream's lock,
// then the shared-object registry and state locks.
#ifndef KVR_PROTO_RTMP_WDXNETCONNECTION_H
#define KVR_PROTO_RTMP_WDXNETCONNECTION_H

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "PLQMGUtils/ZQThreadOnlyMutex.h"
#include "protocols/plqmg_proto_rtmp/rtmp/INetConnection.h"
#include "protocols/plqmg_proto_rtmp/rtmp/RtmpConnectionCore.h"

class WdxNetStream;
class WdxSharedObject;

class WdxNetConnection : public INetConnection, public MessageHandler {
public:
    static constexpr const char* kDefaultFlashVer = "PLQc/0.9 (compatible; PLQc/0.9)";

    explicit WdxNetConnection(INetConnectionSink* sink);
    // Stops the engine and joins its threads, then frees the streams and
    // shared objects that are left. Never on the receive thread.
    ~WdxNetConnection() override;

    // INetConnection, in slot order.
    bool call(const char* method, const uint8_t* data, uint32_t length, OnResultHandler* handler) override;
    bool close() override;
    bool connect(const char* url, const uint8_t* data, uint32_t length, void* service) override;
    bool connect(const char* url, const uint8_t* data, uint32_t length) override;
    bool setParameter(const char* name, const char* value) override;
    bool getUrl(char* buffer, uint32_t* size) override;
    int32_t setAudioCodecs(int32_t codecs) override;
    int32_t setVideoCodecs(int32_t codecs) override;
    bool isConnected() override;
    INetStream* createStream(INetStreamSink* sink) override;
    bool deleteStream(INetStream* stream) override;
    ISharedObject* createSharedObject(const char* name, int32_t persistent, ISharedObjectSink* sink) override;
    void deleteSharedObject(ISharedObject* object) override;
    bool reserved(int32_t, int32_t, int32_t) override;

    // MessageHandler, in slot order (engine threads).
    void onStreamMessage(uint32_t streamId, uint32_t timestamp, uint8_t type, const uint8_t* data,
                         uint32_t length) override;
    void onSharedObjectMessage(uint32_t timestamp, uint8_t type, const uint8_t* data, uint32_t length) override;
    void onStatus(const char* code, const char* level, const char* description, const char* details) override;
    void onCommand(const char* name, int32_t transactionId, const uint8_t* data, uint32_t length) override;
    void onResult(int32_t transactionId, const uint8_t* data, uint32_t length) override;
    void onError(int32_t transactionId, const uint8_t* data, uint32_t length) override;
    void onUserControl(uint32_t streamId, uint32_t eventType) override;

    // For the streams: a call whose transaction id is handed back; the
    // stream table entry under the server's id; dropping a pending result
    // (true when the entry was there).
    bool callWithTransaction(const char* method, const uint8_t* data, uint32_t length, OnResultHandler* handler,
                             int32_t* transactionId);
    void enterStreamId(WdxNetStream* stream, int32_t streamId);
    bool removePendingResult(int32_t transactionId, OnResultHandler* handler);

    RtmpConnectionCore& core() { return *m_core; }
    // Connect parameters, newest first (for tests).
    std::vector<std::pair<std::string, std::string>> parameters();

private:
    void destroyStreamsAndObjects() REQUIRES(m_apiLock);
    RtmpMessagePtr buildConnect(const std::string& app, const std::string& url, bool service, const uint8_t* data,
                                uint32_t length) REQUIRES(m_apiLock);

    std::unique_ptr<RtmpConnectionCore> m_core;
    ZQThreadOnlyMutex m_apiLock;
    // Taken only inside the API lock.
    ZQThreadOnlyMutex m_transactionLock ACQUIRED_AFTER(m_apiLock);
    int32_t m_nextTransaction GUARDED_BY(m_transactionLock) = 1;
    std::string m_url GUARDED_BY(m_apiLock);
    // One set by stream and an index by the server's stream id: the ids
    // sorted in one array and their streams at the same places in another,
    // so that the receive thread's look-up for every media message reads a
    // few adjacent cache lines whatever the number of streams.
    std::set<WdxNetStream*> m_streams GUARDED_BY(m_apiLock);
    std::vector<int32_t> m_streamIds GUARDED_BY(m_apiLock);
    std::vector<WdxNetStream*> m_streamsAtId GUARDED_BY(m_apiLock);
    WdxNetStream* streamWithId(int32_t streamId) REQUIRES(m_apiLock);
    std::set<WdxSharedObject*> m_sharedObjects GUARDED_BY(m_apiLock);
    std::map<int32_t, OnResultHandler*> m_pending GUARDED_BY(m_apiLock);
    int32_t m_audioCodecs GUARDED_BY(m_apiLock) = 0;
    int32_t m_videoCodecs GUARDED_BY(m_apiLock) = 0;
    std::vector<std::pair<std::string, std::string>> m_parameters GUARDED_BY(m_apiLock);
    bool m_parametersSet GUARDED_BY(m_apiLock) = false;
    INetConnectionSink* const m_sink;
};

#endif
