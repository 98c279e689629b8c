// One net connection to a media server application, by category: the
// category fixes the client version announced, the remote method that
// carries call-control messages and who reads what arrives. The handler is
// the client library's sink: it turns status reports and the server's calls
// into call-control messages and posts them into the connection's message
// queue (read on the plug-in's message thread).
//
// Threads: the handler's callbacks run on the library's threads and only
// build and post messages. sendMGMessage may run on any thread (send lock).
// The last reference must not go on the connection's own receive thread.
#ifndef KVR_PROTO_RTMP_RTMPCONNECTION_H
#define KVR_PROTO_RTMP_RTMPCONNECTION_H

#include <cstdint>

#include "PLQMGUtils/ZQObject.h"
#include "PLQMGUtils/ZQString.h"
#include "PLQMGUtils/ZQThreadAnnotations.h"
#include "PLQMGUtils/ZQThreadOnlyMutex.h"
#include "protocols/plqmg_proto_rtmp/RtmpMGMessageQueue.h"
#include "protocols/plqmg_proto_rtmp/rtmp/INetConnection.h"

enum RTMPConnectionCategory {
    RTMP_CATEGORY_LEG_REGISTRY = 0,
    RTMP_CATEGORY_CONTROL_REGISTRY = 1,
    RTMP_CATEGORY_LEG_SERVICE = 2,
    RTMP_CATEGORY_AUX_LEG_SERVICE = 3,
    RTMP_CATEGORY_CONTROL_SERVICE = 4,
};

class RTMPConnection;

class RTMPConnectionMsgHandler : public INetConnectionSink {
public:
    explicit RTMPConnectionMsgHandler(RTMPConnection* connection) : m_connection(connection) {}

    void onStatus(const char* code, const char* level, const char* description, const char* details) override;
    void onCommand(const char* name, const uint8_t* data, uint32_t length, IRetValue* ret) override;

    // Set by the first status report.
    bool hasFirstResponse();

    // The arguments of an "onRequest" call from the registry at
    // registryUrl (category 0 or 1) as a service request; false (logged)
    // when an argument is not a string.
    static bool readRequest(const ZQString& registryUrl, int category, const uint8_t* data, uint32_t length,
                            RtmpMGMessage& message);

private:
    RTMPConnection* m_connection;
    ZQThreadOnlyMutex m_lock;
    bool m_firstResponse GUARDED_BY(m_lock) = false;
};

class RTMPConnection : public ZQObject {
public:
    static constexpr size_t kSendBufferSize = 10238;

    // Makes the net connection and starts connecting: with a non-empty
    // passcode as type "service", else "nonprivate". Messages go into queue,
    // or into a new queue of the connection's own when it is none.
    RTMPConnection(const ZQString& url, const ZQString& passcode, int category,
                   const RtmpMGMessageQueuePtr& queue = RtmpMGMessageQueuePtr());
    // The same with extra connect-argument bytes.
    RTMPConnection(const ZQString& url, const ZQString& passcode, int category, const uint8_t* extra,
                   uint32_t extraLength, const RtmpMGMessageQueuePtr& queue = RtmpMGMessageQueuePtr());
    // Ends the library's threads, then deletes the handler: never waits
    // for a first status.
    ~RTMPConnection() override;
    RTMPConnection(const RTMPConnection&) = delete;
    RTMPConnection& operator=(const RTMPConnection&) = delete;

    // The client version announced for a category.
    static const char* flashVersion(int category);
    // The second "onRequest" argument rewritten onto the host of the
    // registry whose URL is given.
    static ZQString rewriteServiceUrl(const ZQString& registryUrl, const ZQString& argument);

    // The URL with its user name and password replaced by "***", for logs.
    static ZQString maskUrl(const ZQString& url);

    // Sends the message as "MGCallLegServiceMessage" (category 2) or
    // "MGControlServiceMessage" (category 4); other categories log and send
    // nothing.
    void sendMGMessage(const RtmpMGMessagePtr& message);
    // call() without result handler when connected and both are given.
    bool remoteCall(const char* method, const uint8_t* data, uint32_t length);
    // Closes the net connection when it is connected.
    bool close();

    RtmpMGMessageQueuePtr getMessageQueue();
    void setMessageQueue(const RtmpMGMessageQueuePtr& queue);
    INetConnection* getNetConnection() const { return m_netConnection; }
    bool isConnected() const { return m_netConnection != nullptr && m_netConnection->isConnected(); }
    bool hasFirstResponse() { return m_handler->hasFirstResponse(); }
    const ZQString& getURL() const { return m_url; }
    const ZQString& getPasscode() const { return m_passcode; }
    int getCategory() const { return m_category; }

private:
    friend class RTMPConnectionMsgHandler;
    void init(const RtmpMGMessageQueuePtr& queue, const uint8_t* extra, uint32_t extraLength);
    void post(const RtmpMGMessagePtr& message);

    RTMPConnectionMsgHandler* m_handler;
    ZQThreadOnlyMutex m_sendLock;
    uint8_t m_sendBuffer[kSendBufferSize] GUARDED_BY(m_sendLock);
    INetConnection* m_netConnection = nullptr;
    const ZQString m_url;
    ZQThreadOnlyMutex m_queueLock;
    RtmpMGMessageQueuePtr m_queue GUARDED_BY(m_queueLock);
    const ZQString m_passcode;
    const int m_category;
};

class RTMPConnectionPtr : public ZQPtr<RTMPConnection> {
public:
    RTMPConnectionPtr(RTMPConnection* connection = nullptr) : ZQPtr<RTMPConnection>(connection) {}
    RTMPConnectionPtr(const RTMPConnectionPtr& other) = default;
    RTMPConnectionPtr& operator=(const RTMPConnectionPtr& other) = default;
    ~RTMPConnectionPtr() override = default;
};

#endif
