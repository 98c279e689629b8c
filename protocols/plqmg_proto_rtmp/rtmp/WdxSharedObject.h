// Remote shared objects: WdxSharedObject (the ISharedObject the caller
// holds), the per-key state that every object of one key on one connection
// shares, the connection's registry of states, and the reader of incoming
// shared-object messages (type 19).
//
// Threads: ISharedObject operations come from any thread and only append to
// the connection's command queue; incoming messages are processed on the
// receive thread. Each state has its own lock; sink callbacks run after it
// is released, without the connection's API lock. Registry and objects hold
// states jointly: when the registry is emptied (the connection closed) the
// states are marked closed and their objects answer false or 0. Lock
// order: registry lock, then a state's lock.
#ifndef KVR_PROTO_RTMP_WDXSHAREDOBJECT_H
#define KVR_PROTO_RTMP_WDXSHAREDOBJECT_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "PLQMGUtils/ZQThreadOnlyMutex.h"
#include "protocols/plqmg_proto_rtmp/rtmp/INetConnection.h"
#include "protocols/plqmg_proto_rtmp/rtmp/RtmpMessage.h"

class RtmpConnectionCore;

// Shared-object event types.
enum RtmpSharedObjectEvent : uint8_t {
    SO_USE = 1,
    SO_REQUEST_CHANGE = 3,
    SO_CHANGE = 4,
    SO_SUCCESS = 5,
    SO_SEND_MESSAGE = 6,
    SO_STATUS = 7,
    SO_CLEAR = 8,
    SO_REMOVE = 9,
    SO_REQUEST_REMOVE = 10,
    SO_USE_SUCCESS = 11,
};

struct RtmpSharedObjectProperty {
    enum State { REQUESTED = 1, CONFIRMED = 0, SYNCHRONISED = 4 };
    std::string name;
    // The value as AMF0 with its marker.
    std::vector<uint8_t> value;
    uint32_t version = 0;
    int state = SYNCHRONISED;
};

struct RtmpSharedObjectState {
    RtmpSharedObjectState(const char* name, const std::string& url, bool persistent, RtmpConnectionCore* core,
                          ISharedObjectSink* sink);

    const std::string name;
    const std::string url;
    const bool persistent;
    RtmpConnectionCore* const core;
    ISharedObjectSink* const sink;

    ZQThreadOnlyMutex lock;
    bool closed GUARDED_BY(lock) = false;
    bool awaitingUseSuccess GUARDED_BY(lock) = true;
    std::vector<RtmpSharedObjectProperty> properties GUARDED_BY(lock);

    uint32_t flags() const { return persistent ? 2 : 0; }
    RtmpSharedObjectProperty* find(const std::string& property) REQUIRES(lock);
    // A message of this object with one event.
    RtmpMessagePtr message(uint32_t version, uint8_t eventType, const uint8_t* data, uint32_t length) const;
};

using RtmpSharedObjectStatePtr = std::shared_ptr<RtmpSharedObjectState>;

class RtmpSharedObjectRegistry {
public:
    // The state of the key, made and registered when there is none.
    RtmpSharedObjectStatePtr findOrCreate(const char* name, const std::string& url, bool persistent,
                                          RtmpConnectionCore* core, ISharedObjectSink* sink);
    // Marks every state closed and forgets them.
    void clear();
    size_t size();

    // Reads one incoming shared-object message and applies its events to
    // the state of its key. A message whose header, event framing or event
    // fields do not fit its length is dropped whole. Sink calls follow
    // once the state's lock is released.
    void onMessage(const std::string& url, const uint8_t* data, uint32_t length);

private:
    ZQThreadOnlyMutex m_lock;
    std::vector<RtmpSharedObjectStatePtr> m_states GUARDED_BY(m_lock);
};

// False for names the server must never see (control bytes, path and
// separator characters, "//", a leading "../" or "/../").
bool rtmpSharedObjectNameAllowed(const char* name);

// The ISharedObject of one createSharedObject call; the slots are kept in
// the system's order. Without a state (a refused name) every operation
// answers false or 0.
class WdxSharedObject : public ISharedObject {
public:
    explicit WdxSharedObject(RtmpSharedObjectStatePtr state);
    ~WdxSharedObject() override;

    bool use() override;
    bool reserved() override { return false; }
    uint32_t getProperty(const char* name, uint8_t* buffer, uint32_t size) override;
    bool setProperty(const char* name, const uint8_t* data, uint32_t length) override;
    bool send(const char* method, const uint8_t* data, uint32_t length) override;

    const RtmpSharedObjectStatePtr& state() const { return m_state; }

private:
    RtmpSharedObjectStatePtr m_state;
};

#endif
