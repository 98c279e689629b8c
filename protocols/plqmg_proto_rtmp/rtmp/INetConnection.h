// The RTMP client library's interface to the RTMP plug-in: net connections
// with remote calls and replies, net streams and remote shared objects, the
// callback interfaces the plug-in implements, and the two entry functions.
//
// Virtual operations are kept in the system's slot order. Strings are
// NUL-terminated 8-bit texts; AMF0 arguments cross as byte ranges.
//
// Threads: every INetConnection, INetStream and ISharedObject operation may
// be called from any thread (the connection's API lock is re-entrant, so a
// sink may call back into its own connection). Callbacks run on the
// connection's receive thread, except "NetConnection.Connect.Failed" (the
// connect-and-send thread) and the "NetConnection.Connect.Closed" of a local
// close (the caller's thread). INetStreamSink callbacks (but for the status
// of a failed "createStream") and OnResultHandler::onResult run with the
// API lock held; INetConnectionSink callbacks, OnResultHandler::onError and
// shared-object callbacks run without it. The sink may see "Closed" twice.
// releaseNetConnection must not run on the connection's receive thread.
#ifndef KVR_PROTO_RTMP_INETCONNECTION_H
#define KVR_PROTO_RTMP_INETCONNECTION_H

#include <cstdint>

// The reply to a remote call from the server.
class IRetValue {
public:
    virtual ~IRetValue() = default;
    // Appends AMF0 bytes to the reply (they must begin with the command
    // object) and marks it a result; null data appends nothing.
    virtual void setResult(const uint8_t* data, uint32_t length) = 0;
    // Appends four status strings (null taken as empty).
    virtual void setError(const char* level, const char* code, const char* description, const char* details) = 0;
};

// Receives the answer to one call. Owned by its creator.
class OnResultHandler {
public:
    virtual ~OnResultHandler() = default;
    // The AMF0 bytes after the command object of the "_result".
    virtual void onResult(const uint8_t* data, uint32_t length) = 0;
    // The three fields of the "_error" status object (empty when absent).
    virtual void onError(const char* code, const char* level, const char* description) = 0;
};

class INetStreamSink {
public:
    virtual ~INetStreamSink() = default;
    virtual void onStatus(const char* code, const char* level, const char* description, const char* details) = 0;
    // Never called by the library.
    virtual void onReserved(int32_t, int32_t, int32_t, int32_t) {}
    // A data or command message: its name and the AMF0 bytes after it.
    virtual void onCommand(const char* name, const uint8_t* data, uint32_t length) = 0;
    // Audio, video and every other message type that passed the filters.
    virtual void onData(uint32_t timestamp, uint8_t type, const uint8_t* data, uint32_t length) = 0;
};

class INetStream {
public:
    virtual ~INetStream() = default;
    virtual bool close() = 0;
    virtual bool publish(const char* name, const char* type) = 0;
    virtual bool unpublish() = 0;
    virtual bool play(const char* name, double start, double length, uint8_t first, uint8_t second) = 0;
    virtual bool seek(double position) = 0;
    virtual bool pause(uint8_t flag) = 0;
    virtual bool receive(uint8_t type, uint8_t flag) = 0;
    virtual bool setBufferTime(double seconds) = 0;
    virtual uint32_t bufferTime() = 0;
    virtual double time() = 0;
    virtual bool sendNumber(const char*, int32_t) { return true; }
    virtual bool sendData(const char* name, const uint8_t* data, uint32_t length) = 0;
    virtual bool sendMediaWithHeader(double timestamp, uint8_t type, const uint8_t* header, uint32_t headerLength,
                                     const uint8_t* data, uint32_t length) = 0;
    virtual bool sendMedia(double timestamp, uint8_t type, const uint8_t* data, uint32_t length) = 0;
};

// One property change given to ISharedObjectSink::onSync.
struct SharedObjectSyncEvent {
    const char* code; // "change", "reject", "success", "delete"
    const char* name;
    const uint8_t* value; // AMF0 with marker
    uint32_t valueLength;
};

class ISharedObjectSink {
public:
    virtual ~ISharedObjectSink() = default;
    // Never called by the library.
    virtual void onReserved() {}
    virtual void onMessage(const char* method, const uint8_t* data, uint32_t length) = 0;
    virtual void onSync(const SharedObjectSyncEvent* event) = 0;
};

class ISharedObject {
public:
    // Forgets the state; the object stays joined on the server.
    virtual ~ISharedObject() = default;
    virtual bool use() = 0;
    // Has no function; false.
    virtual bool reserved() = 0;
    // The value as AMF0 with marker: its length when it fits, else 0.
    virtual uint32_t getProperty(const char* name, uint8_t* buffer, uint32_t size) = 0;
    virtual bool setProperty(const char* name, const uint8_t* data, uint32_t length) = 0;
    virtual bool send(const char* method, const uint8_t* data, uint32_t length) = 0;
};

class INetConnectionSink {
public:
    // Never called by the library.
    virtual ~INetConnectionSink() = default;
    virtual void onStatus(const char* code, const char* level, const char* description, const char* details) = 0;
    // A remote call from the server: data and length are its arguments;
    // ret is null when the server expects no reply.
    virtual void onCommand(const char* name, const uint8_t* data, uint32_t length, IRetValue* ret) = 0;
};

class INetConnection {
public:
    virtual ~INetConnection() = default;
    virtual bool call(const char* method, const uint8_t* data, uint32_t length, OnResultHandler* handler) = 0;
    virtual bool close() = 0;
    virtual bool connect(const char* url, const uint8_t* data, uint32_t length, void* service) = 0;
    virtual bool connect(const char* url, const uint8_t* data, uint32_t length) = 0;
    virtual bool setParameter(const char* name, const char* value) = 0;
    virtual bool getUrl(char* buffer, uint32_t* size) = 0;
    virtual int32_t setAudioCodecs(int32_t codecs) = 0;
    virtual int32_t setVideoCodecs(int32_t codecs) = 0;
    virtual bool isConnected() = 0;
    virtual INetStream* createStream(INetStreamSink* sink) = 0;
    virtual bool deleteStream(INetStream* stream) = 0;
    virtual ISharedObject* createSharedObject(const char* name, int32_t persistent, ISharedObjectSink* sink) = 0;
    virtual void deleteSharedObject(ISharedObject* object) = 0;
    virtual bool reserved(int32_t, int32_t, int32_t) = 0;
};

// Stores a new connection bound to the sink in *connection; with a null
// sink stores null and creates nothing.
void createNetConnection(INetConnection** connection, INetConnectionSink* sink);
// Closes the connection and destroys it.
void releaseNetConnection(INetConnection* connection);

#endif
