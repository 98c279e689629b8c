// Helpers of the RTMP leg media tests: a stepped millisecond clock, the
// codec plug-ins loaded into this process's plug-in manager (the test
// codec's G.711, raw and pass-through opus and H264, and the NM and Speex
// plug-ins of mod/), and a net connection whose streams record what is sent
// and let a test deliver messages to their sinks.
#ifndef KVR_TESTS_RTMP_MEDIA_MEDIATESTSUPPORT_H
#define KVR_TESTS_RTMP_MEDIA_MEDIATESTSUPPORT_H

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/PLQMGPlugins.h"
#include "protocols/plqmg_proto_rtmp/RTMPMediaClock.h"
#include "protocols/plqmg_proto_rtmp/rtmp/INetConnection.h"
#include "tests/core/LogCapture.h"

namespace mediatest {

// Inline, so one variable for the whole program: tests write it directly, steppedTick hands it to
// the media clock, and time stands still until a test moves it.
inline uint32_t g_now = 0;
inline uint32_t steppedTick()
{
    return g_now;
}
// Puts the media clock on g_now, starting at start.
inline void useSteppedClock(uint32_t start = 1000)
{
    g_now = start;
    rtmpmedia::setTickSource(&steppedTick);
}

// Remembers loaded paths for the life of the process, so the SetUp of a later test gets true
// without a second loadPlugin. A path that failed is not remembered and is tried again on the next
// call.
inline bool loadOnce(const std::string& path)
{
    static std::vector<std::string> loaded;
    for (const std::string& p : loaded) {
        if (p == path)
            return true;
    }
    if (KVRPluginManager::getInstance()->loadPlugin(ZQString(path.c_str())) != 0)
        return false;
    loaded.push_back(path);
    return true;
}

// The test codec plug-in and the NM and Speex plug-ins; false when one did
// not load.
inline bool loadCodecs()
{
    const char* testCodec = std::getenv("KVR_TEST_CODEC");
    const char* binary = std::getenv("KVR_BINARY_DIR");
    const std::string mod = std::string(binary != nullptr ? binary : ".") + "/dist/mod/";
    // The null check has to come first: loadOnce takes a std::string, which must not be built from
    // a null pointer. A failed load ends the chain, so the plug-ins after it are not tried.
    return testCodec != nullptr && loadOnce(testCodec) && loadOnce(mod + "KVRCodecNM.so") &&
           loadOnce(mod + "KVRCodecSpeex.so");
}

inline IkvrPluginManager* manager()
{
    return KVRPluginManager::getInstance();
}

// One message a stream sent.
struct Sent {
    uint8_t type;
    uint32_t timestamp;
    std::vector<uint8_t> bytes; // header followed by data
    std::string name;           // for data messages
    int32_t number = 0;
};

// Records what is asked of it and reports success; sendResult lets a test make the media sends
// report failure, though the message is recorded all the same. It keeps the sink pointer without
// owning it.
class FakeNetStream : public INetStream {
public:
    explicit FakeNetStream(INetStreamSink* sink) : sink(sink) {}
    bool close() override
    {
        closed = true;
        return true;
    }
    bool publish(const char* name, const char* type) override
    {
        published = name;
        publishType = type;
        return true;
    }
    bool unpublish() override
    {
        unpublished = true;
        return true;
    }
    bool play(const char* name, double start, double length, uint8_t, uint8_t) override
    {
        played = name;
        playStart = start;
        playLength = length;
        return true;
    }
    bool seek(double) override { return true; }
    bool pause(uint8_t) override { return true; }
    bool receive(uint8_t type, uint8_t) override
    {
        received.push_back(type);
        return true;
    }
    bool setBufferTime(double) override { return true; }
    uint32_t bufferTime() override { return 0; }
    double time() override { return 0; }
    bool sendNumber(const char* name, int32_t value) override
    {
        Sent s{18, 0, {}, name, value};
        sent.push_back(s);
        return true;
    }
    bool sendData(const char* name, const uint8_t*, uint32_t) override
    {
        Sent s{18, 0, {}, name};
        sent.push_back(s);
        return true;
    }
    bool sendMediaWithHeader(double timestamp, uint8_t type, const uint8_t* header, uint32_t headerLength,
                             const uint8_t* data, uint32_t length) override
    {
        // Header and payload are joined in bytes, so a one-byte header with 160 bytes of data is
        // stored as 161, and a message with neither leaves bytes empty. The cast drops a fraction
        // of the timestamp.
        Sent s{type, static_cast<uint32_t>(timestamp), {}, ""};
        if (header != nullptr)
            s.bytes.insert(s.bytes.end(), header, header + headerLength);
        if (data != nullptr)
            s.bytes.insert(s.bytes.end(), data, data + length);
        sent.push_back(s);
        return sendResult;
    }
    bool sendMedia(double timestamp, uint8_t type, const uint8_t* data, uint32_t length) override
    {
        return sendMediaWithHeader(timestamp, type, nullptr, 0, data, length);
    }

    INetStreamSink* sink;
    std::string published, publishType, played;
    double playStart = 0, playLength = 0;
    std::vector<uint8_t> received;
    bool closed = false, unpublished = false;
    bool sendResult = true;
    std::vector<Sent> sent;
};

class FakeNetConnection : public INetConnection {
public:
    ~FakeNetConnection() override
    {
        // Streams not given back through deleteStream are owned here, so the connection must
        // outlive whoever still holds one.
        for (FakeNetStream* s : streams)
            delete s;
    }
    bool call(const char*, const uint8_t*, uint32_t, OnResultHandler*) override { return true; }
    bool close() override { return true; }
    bool connect(const char*, const uint8_t*, uint32_t, void*) override { return true; }
    bool connect(const char*, const uint8_t*, uint32_t) override { return true; }
    bool setParameter(const char*, const char*) override { return true; }
    bool getUrl(char*, uint32_t*) override { return false; }
    int32_t setAudioCodecs(int32_t codecs) override { return codecs; }
    int32_t setVideoCodecs(int32_t codecs) override { return codecs; }
    bool isConnected() override { return connected; }
    INetStream* createStream(INetStreamSink* sink) override
    {
        FakeNetStream* s = new FakeNetStream(sink);
        streams.push_back(s);
        return s;
    }
    bool deleteStream(INetStream* stream) override
    {
        for (size_t i = 0; i < streams.size(); ++i) {
            // Matched by address: a pointer that is not in the list gives false and leaves the
            // count alone. After a match, FakeNetStream pointers a test kept to the stream dangle.
            if (streams[i] == stream) {
                delete streams[i];
                streams.erase(streams.begin() + static_cast<long>(i));
                ++deleted;
                return true;
            }
        }
        return false;
    }
    ISharedObject* createSharedObject(const char*, int32_t, ISharedObjectSink*) override { return nullptr; }
    void deleteSharedObject(ISharedObject*) override {}
    bool reserved(int32_t, int32_t, int32_t) override { return false; }

    FakeNetStream* find(const std::string& name)
    {
        // The first stream in creation order wins, whether the name was played or published; null
        // tells that none has it, which tests use to see that a stream is gone.
        for (FakeNetStream* s : streams) {
            if (s->played == name || s->published == name)
                return s;
        }
        return nullptr;
    }

    bool connected = true;
    int deleted = 0;
    std::vector<FakeNetStream*> streams;
};

// An audio message: header byte and payload.
inline std::vector<uint8_t> audio(uint8_t header, size_t payload, uint8_t fill = 0x11)
{
    // payload + 1 bytes are filled and the first is then overwritten, so audio(0x70, 160) is 0x70
    // followed by 160 bytes of 0x11.
    std::vector<uint8_t> m(1 + payload, fill);
    m[0] = header;
    return m;
}

inline void deliver(INetStreamSink* sink, uint8_t type, const std::vector<uint8_t>& m, uint32_t ts = 0)
{
    // An empty message reaches the sink as a null pointer with length 0. The call runs in the
    // caller's thread and is over when deliver returns.
    sink->onData(ts, type, m.empty() ? nullptr : m.data(), static_cast<uint32_t>(m.size()));
}

inline std::vector<uint8_t> readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Access units of an Annex-B stream, each from its delimiter (with a
// four-byte start code) on.
inline std::vector<std::vector<uint8_t>> accessUnits(const std::vector<uint8_t>& s)
{
    std::vector<size_t> starts;
    // The bound i + 4 keeps the fifth byte readable and does not wrap on short input. The mask
    // takes the low five bits, the unit type, where 9 is the access unit delimiter.
    for (size_t i = 0; i + 4 < s.size(); ++i) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 0 && s[i + 3] == 1 && (s[i + 4] & 0x1F) == 9)
            starts.push_back(i);
    }
    std::vector<std::vector<uint8_t>> units;
    // Delimiters at 0 and 40 of a 100-byte stream give units of 40 and 60 bytes. Bytes before the
    // first delimiter are left out, and without a delimiter the result is empty.
    for (size_t k = 0; k < starts.size(); ++k)
        units.emplace_back(s.begin() + starts[k], k + 1 < starts.size() ? s.begin() + starts[k + 1] : s.end());
    return units;
}

} // namespace mediatest

#endif
