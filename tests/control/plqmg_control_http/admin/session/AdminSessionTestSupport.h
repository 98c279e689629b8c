// Test doubles around the RTMP administration session: the administration
// server's services (users, virtual hosts, the built-in client id and a
// dispatcher that answers at once), an engine that records what a client
// writes and closes, and a connecting peer that runs the plain handshake,
// cuts commands into chunks and reads the server's replies back.
#ifndef KVR_TESTS_CONTROL_HTTP_ADMIN_SESSION_ADMINSESSIONTESTSUPPORT_H
#define KVR_TESTS_CONTROL_HTTP_ADMIN_SESSION_ADMINSESSIONTESTSUPPORT_H

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "PLQMGUtils/ZQInputStream.h"
#include "control/plqmg_control_http/admin/amf/ZQCommand.h"
#include "control/plqmg_control_http/admin/session/WDXClientSession.h"
#include "control/plqmg_control_http/util/ZQAsyncIO.h"
#include "control/plqmg_control_http/util/ZQPermissionSet.h"

namespace adminsession {

// Stands for a logged-in administrator whose names are fixed at construction. The address rules
// and users files are public so that FakeServices::authenticate can fill them in before it hands
// the identity out.
class FakeIdentity : public IWDXAdminIdentity {
public:
    FakeIdentity(const ZQString& name, const ZQString& adaptor, const ZQString& vhost)
        : m_name(name), m_adaptor(adaptor), m_vhost(vhost)
    {
    }
    const ZQPermissionSet& getAddressRules() const override { return rules; }
    ZQString getAdaptorName() const override { return m_adaptor; }
    ZQString getVHostName() const override { return m_vhost; }
    ZQString getName() const override { return m_name; }
    std::vector<ZQString> getUsersFiles() const override { return usersFiles; }
    ZQAdminInfoPtr getAdminRecord() const override
    {
        // Each call builds a fresh record. Its scope is empty on "_defaultVHost_" and the virtual
        // host's name elsewhere, so "vh1" yields the scope "vh1".
        ZQAdminInfoPtr record(new ZQAdminInfo(m_name, ZQString(), ZQString(), ZQString(), m_adaptor, m_vhost));
        record->setAuthenticated(true);
        record->setScope(m_vhost.equals(ZQString(u"_defaultVHost_")) ? u"" : m_vhost.c_str());
        return record;
    }
    ZQPermissionSet rules;
    std::vector<ZQString> usersFiles;

private:
    ZQString m_name, m_adaptor, m_vhost;
};

// The manager is a member, so the pointer from getStreamManager is valid only while the host
// lives. The FakeServices::vhosts map keeps each host alive.
class FakeVHost : public IWDXAdminVHost {
public:
    WDXAdminStreamMgr* getStreamManager() override { return &manager; }
    WDXAdminStreamMgr manager;
};

// Users "admin"/"secret" (and "vadmin"/"secret" on virtual host "vh1",
// named by host "vh1.example"); records the checks in the order they run.
class FakeServices : public IWDXAdminServices {
public:
    // Guards calls and vhosts. The other fields are read and written without it, so set them
    // before another thread can call in.
    std::mutex lock;
    std::vector<std::string> calls;
    bool configLoads = true;
    bool vhostDisabled = false;
    std::string password = "secret";
    // The dispatcher answers calls at once (else never).
    bool answerCalls = true;
    std::vector<ZQString> usersFiles;
    // Address rules every identity gets (text form, "" for none).
    std::string denyList;
    std::map<std::string, IWDXAdminVHostPtr> vhosts;
    ZQString lastVHost;
    ZQString lastHost;

    void record(const std::string& what)
    {
        std::lock_guard<std::mutex> guard(lock);
        calls.push_back(what);
    }
    void splitAdminUser(const ZQString& user, ZQString& server, ZQString& adaptor, ZQString& admin) override
    {
        record("split");
        server = ZQString();
        adaptor = ZQString(u"_defaultRoot_");
        // "a1/vadmin" gives adaptor "a1" and admin "vadmin". Without a slash the whole text is the
        // admin and the adaptor stays "_defaultRoot_".
        int slash = user.indexOf(u'/');
        admin = slash >= 0 ? user.substring(slash + 1, -1) : user;
        if (slash >= 0)
            adaptor = user.substring(0, slash);
    }
    bool loadServerConfig() override
    {
        record("config");
        return configLoads;
    }
    bool resolveVHostAlias(const ZQString& host, ZQString&, ZQString& vhost) override
    {
        record("resolve");
        // The host is kept before it is matched, so a test can see what was asked even when the
        // lookup returns false. In that case vhost is left untouched.
        lastHost = host;
        if (host.equals(ZQString(u"vh1.example")) || host.equals(ZQString(u"vh1"))) {
            vhost = ZQString(u"vh1");
            return true;
        }
        return false;
    }
    LoginResult authenticate(const ZQString& adaptor, const ZQString&, const ZQString& vhost, const ZQString& admin,
                             const ZQString& password, IWDXAdminIdentityPtr& out) override
    {
        record("authenticate");
        lastVHost = vhost;
        // This comes before the credentials, so a wrong password on a disabled host still reports
        // LOGIN_VHOST_DISABLED.
        if (vhostDisabled)
            return LOGIN_VHOST_DISABLED;
        // "admin" is known on any virtual host, "vadmin" only on "vh1". The out parameter is
        // written only when the login is accepted.
        bool known = (admin.equals(ZQString(u"admin")) ||
                      (admin.equals(ZQString(u"vadmin")) && vhost.equals(ZQString(u"vh1"))));
        if (!known || !password.equals(ZQString(this->password.c_str())))
            return LOGIN_REFUSED;
        FakeIdentity* id = new FakeIdentity(admin, adaptor, vhost);
        id->usersFiles = usersFiles;
        if (!denyList.empty())
            id->rules.setDenyList(ZQString(denyList.c_str()));
        out = IWDXAdminIdentityPtr(id);
        return LOGIN_ACCEPTED;
    }
    IWDXAdminVHostPtr getVHost(const ZQString& adaptor, const ZQString& vhost) override
    {
        // record takes the same lock, and std::mutex is not recursive, so this call has to stay
        // ahead of the guard below or the thread would block itself.
        record("vhost");
        std::lock_guard<std::mutex> guard(lock);
        std::string key = adaptor.toMultiByte().c_str() + std::string("/") + vhost.toMultiByte().c_str();
        // operator[] inserts an empty pointer for a new key such as "_defaultRoot_/vh1", and the
        // next lines fill it. Later calls with the same names get the same host.
        IWDXAdminVHostPtr& v = vhosts[key];
        if (!v)
            v = IWDXAdminVHostPtr(new FakeVHost());
        return v;
    }
    bool getClientID(IWDXAdminSession& session, const plq::ZQMessagePtr& call) override
    {
        ZQCommand request(*call.Ptr());
        ZQCommand reply;
        // The reply carries the request's transaction id so that the client can match it to its
        // call.
        reply.transactionId() = request.getTransactionId();
        reply.commandObject().setNull();
        char id[16];
        // Eight hex digits and the terminator fit in the 16 bytes; a hash code of 255 becomes
        // "000000FF".
        std::snprintf(id, sizeof id, "%08X", static_cast<unsigned>(session.hashCode()));
        reply.addArg(ZQAmfValue(id));
        return session.sendMessage(reply.toMessage());
    }
    bool dispatch(const IWDXAdminSessionPtr& session, const plq::ZQMessagePtr& call) override
    {
        ZQCommand request(*call.Ptr());
        // Recorded before answerCalls is looked at, so a call that gets no reply still appears in
        // the list. The reply repeats the method name as its description.
        record(std::string("dispatch ") + request.getMethodName());
        if (!answerCalls)
            return true;
        ZQCommand reply;
        reply.transactionId() = request.getTransactionId();
        reply.commandObject().setNull();
        reply.setStatus(ZQMBString("status"), ZQMBString("dispatched"), ZQMBString(request.getMethodName()));
        return session->sendMessage(reply.toMessage());
    }
    IAdminCommandAdaptor* getCommandAdaptor() override { return nullptr; }
};

// An engine that only records: writes are collected per handle, close
// marks the handle closed.
class RecordingEngine : public ZQAsyncIO {
public:
    std::mutex lock;
    std::vector<uint8_t> written;
    int closes = 0;
    bool refuseWrites = false;

    ZQObjectPtr createChannel(int32_t, ZQObjectPtr*, bool, int) override { return ZQObjectPtr(); }
    bool onConnect(const ZQObjectPtr&) override { return true; }
    void disconnect(const ZQObjectPtr&) override {}
    bool queueRead(const ZQObjectPtr&) override { return true; }
    bool queueWrite(const ZQObjectPtr&) override { return true; }
    ZQObjectPtr createTransport(const ZQString&, const ZQObjectPtr&) override { return ZQObjectPtr(); }
    bool canGC(const ZQObjectPtr&) override { return true; }
    bool importConnection(ZQBuffer&, int) override { return false; }
    int write(int32_t, ZQBuffer& buffer, int) override
    {
        std::lock_guard<std::mutex> guard(lock);
        // A refused write reports 0 bytes and records nothing.
        if (refuseWrites)
            return 0;
        // The bytes are copied out of the buffer, and those of every handle go into this one
        // vector in the order of the calls.
        written.insert(written.end(), buffer.begin(), buffer.begin() + buffer.length());
        return static_cast<int>(buffer.length());
    }
    bool close(int32_t, bool) override
    {
        std::lock_guard<std::mutex> guard(lock);
        // Repeated closes of one handle are counted one by one, so a test can notice a double
        // close.
        ++closes;
        return true;
    }
    bool readAsync(int32_t) override { return true; }
    ZQString getPeerAddress(int32_t) override { return ZQString(u"127.0.0.1"); }
    std::vector<uint8_t> take()
    {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<uint8_t> out;
        // Swapping under the lock empties the store, so each written byte is handed out once.
        out.swap(written);
        return out;
    }
    int closeCount()
    {
        std::lock_guard<std::mutex> guard(lock);
        return closes;
    }
};

inline ZQAmfValue number(double d)
{
    ZQAmfValue v;
    v.setNumber(d);
    return v;
}

inline ZQBuffer bufferOf(const std::vector<uint8_t>& bytes)
{
    // The extra byte gives even empty input a block of nonzero size; the buffer's length below is
    // still the exact byte count.
    ZQMemoryPtr block(new ZQMemory(static_cast<uint32_t>(bytes.size() + 1), nullptr));
    if (!bytes.empty())
        std::memcpy(block->getData(), bytes.data(), bytes.size());
    ZQBuffer b;
    b.set(block, 0, static_cast<uint32_t>(bytes.size()));
    return b;
}

// Chunks of one message on chunk stream 3: a full header, then 128-byte
// pieces.
inline std::vector<uint8_t> chunked(uint8_t type, uint32_t streamId, const uint8_t* data, uint32_t n)
{
    // 0x03 is format 0 on chunk stream 3. Then come a zero timestamp, the length with its high
    // byte first, the type, and the stream id with its low byte first. A length of 300 is sent as
    // 00 01 2C.
    std::vector<uint8_t> out = {0x03, 0, 0, 0, uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n), type,
                                uint8_t(streamId), uint8_t(streamId >> 8), uint8_t(streamId >> 16),
                                uint8_t(streamId >> 24)};
    // 300 bytes go out as pieces of 128, 128 and 44, with 0xC3 (format 3, chunk stream 3) before
    // the second and third. 128 is RTMP's default chunk size, and nothing here announces another.
    // With n = 0 only the header is sent.
    for (uint32_t at = 0; at < n; at += 128) {
        if (at > 0)
            out.push_back(0xC3);
        uint32_t k = n - at < 128 ? n - at : 128;
        out.insert(out.end(), data + at, data + at + k);
    }
    return out;
}

inline std::vector<uint8_t> chunked(ZQCommand& command, uint32_t streamId = 0)
{
    plq::ZQMessagePtr m = command.toMessage();
    return chunked(m->getTypeByte(), streamId, m->getData(), m->getLength());
}

// A connect command: user and password arguments as given (strings, or a
// number for the password when asNumber).
inline ZQCommand connectCommand(const char* tcUrl, const std::vector<ZQAmfValue>& args, double objectEncoding = -1)
{
    ZQCommand c;
    c.setMethodName(ZQMBString("connect"));
    c.transactionId().setNumber(1.0);
    ZQDataArrayPtr object(new ZQDataArray());
    object->append("app", ZQAmfValue("admin"));
    object->append("tcUrl", ZQAmfValue(tcUrl));
    // The default of -1 leaves the member out, whereas 0 is sent explicitly, so a test can tell
    // the two cases apart.
    if (objectEncoding >= 0) {
        ZQAmfValue e;
        e.setNumber(objectEncoding);
        object->append("objectEncoding", e);
    }
    c.commandObject().setContainer(object.Ptr(), ZQAmfValue::OBJECT);
    for (const ZQAmfValue& a : args)
        c.addArg(a);
    return c;
}

// Reads what the server wrote: skips the 3073 handshake bytes once, then
// hands out every complete message.
class ReplyReader {
public:
    void feed(const std::vector<uint8_t>& bytes)
    {
        m_pending.insert(m_pending.end(), bytes.begin(), bytes.end());
        if (!m_handshakeSkipped) {
            // 3073 is the version byte plus two blocks of 1536. Until that much has arrived the
            // bytes just collect, so the reply may come in pieces of any size.
            if (m_pending.size() < 3073)
                return;
            m_pending.erase(m_pending.begin(), m_pending.begin() + 3073);
            m_handshakeSkipped = true;
        }
        parse();
    }
    std::vector<plq::ZQMessagePtr> messages;

private:
    // The server's chunk headers: any format on any chunk stream, chunk
    // size changes honoured.
    void parse()
    {
        // at moves only past complete chunks, while p probes ahead. A break leaves the unfinished
        // chunk in m_pending, and the next feed reads it again from its first byte.
        size_t at = 0;
        while (at < m_pending.size()) {
            size_t p = at;
            uint8_t b = m_pending[p++];
            int fmt = b >> 6;
            uint32_t csid = b & 0x3F;
            if (csid == 0) {
                if (p + 1 > m_pending.size())
                    break;
                csid = 64 + m_pending[p++];
            } else if (csid == 1) {
                if (p + 2 > m_pending.size())
                    break;
                // The low byte comes first: 0A 01 gives 64 + 10 + 256 = 330.
                csid = 64 + m_pending[p] + 256u * m_pending[p + 1];
                p += 2;
            }
            // Header bytes by format. Format 1 omits the stream id, format 2 also the length and
            // type, and format 3 everything; what is omitted is taken from the last header on the
            // same chunk stream, hence the state kept in m_streams. Rereading a header after a
            // break stores the same values again.
            static const int sizes[4] = {11, 7, 3, 0};
            if (p + sizes[fmt] > m_pending.size())
                break;
            Stream& s = m_streams[csid];
            const uint8_t* h = &m_pending[p];
            uint32_t ts = 0;
            if (fmt <= 2)
                ts = (uint32_t(h[0]) << 16) | (uint32_t(h[1]) << 8) | h[2];
            if (fmt <= 1) {
                s.length = (uint32_t(h[3]) << 16) | (uint32_t(h[4]) << 8) | h[5];
                s.type = h[6];
            }
            if (fmt == 0)
                s.streamId = h[7] | (uint32_t(h[8]) << 8) | (uint32_t(h[9]) << 16) | (uint32_t(h[10]) << 24);
            p += sizes[fmt];
            // A timestamp of 0xFFFFFF announces four more bytes. Format 3 has no timestamp field,
            // so it relies on the flag from the last header. The time itself is not kept.
            if ((fmt <= 2 && ts == 0xFFFFFF) || (fmt == 3 && s.extended)) {
                if (p + 4 > m_pending.size())
                    break;
                p += 4;
            }
            if (fmt <= 2)
                s.extended = ts == 0xFFFFFF;
            uint32_t want = s.length - uint32_t(s.data.size());
            uint32_t k = want < m_chunkSize ? want : m_chunkSize;
            if (p + k > m_pending.size())
                break;
            s.data.insert(s.data.end(), m_pending.begin() + p, m_pending.begin() + p + k);
            p += k;
            at = p;
            if (s.data.size() == s.length) {
                // Type 1 sets the chunk size for the chunks that follow. The top bit is not part
                // of the size and is masked off.
                if (s.type == 1 && s.length >= 4)
                    m_chunkSize = (uint32_t(s.data[0]) << 24 | uint32_t(s.data[1]) << 16 |
                                   uint32_t(s.data[2]) << 8 | s.data[3]) & 0x7FFFFFFF;
                plq::ZQMessagePtr m = plq::newZQMessage();
                if (!s.data.empty() && !m->append(s.data.data(), uint32_t(s.data.size())))
                    break;
                m->setType(s.type);
                m->setStreamId(s.streamId);
                messages.push_back(m);
                // Must be emptied here, because a following format 3 chunk starts a new message
                // with the same length and type.
                s.data.clear();
            }
        }
        m_pending.erase(m_pending.begin(), m_pending.begin() + at);
    }

    struct Stream {
        uint32_t length = 0;
        uint8_t type = 0;
        uint32_t streamId = 0;
        bool extended = false;
        std::vector<uint8_t> data;
    };
    std::vector<uint8_t> m_pending;
    bool m_handshakeSkipped = false;
    uint32_t m_chunkSize = 128;
    std::map<uint32_t, Stream> m_streams;
};

// The plain handshake's opening: version 3 and a first block with a zero
// version field.
inline std::vector<uint8_t> plainOpening()
{
    std::vector<uint8_t> b(1537, 0);
    b[0] = 3;
    // Fills the block from its ninth byte on with a changing pattern, so an echo of it can be told
    // from zeros. The values wrap at 256: index 40 gives 280, stored as 24.
    for (size_t i = 9; i < b.size(); ++i)
        b[i] = uint8_t(i * 7);
    return b;
}

// A session on the recording engine whose peer has finished the
// handshake; commands go in with send, replies come out of the reader.
class SessionRig {
public:
    // The session gets plain pointers to the services and the engine, so the services must outlive
    // the rig.
    explicit SessionRig(FakeServices& services) : session(new WDXClientSession(&services, &engine, 1))
    {
        session->attachClient(7);
        std::vector<uint8_t> opening = plainOpening();
        send(opening);
        // send has already flushed, so the last transcript entry is the server's answer. The + 1
        // skips its version byte. If the server wrote too little, the echo stays all zeros.
        std::vector<uint8_t> echo(1536, 0);
        if (!transcript.empty() && !transcript.back().first && transcript.back().second.size() >= 1537)
            std::memcpy(echo.data(), transcript.back().second.data() + 1, 1536);
        // The second block: the server's first block echoed.
        send(echo);
    }
    // This body runs before the members are destroyed, so the engine still exists while the
    // session detaches.
    ~SessionRig() { session->detach(); }

    void send(const std::vector<uint8_t>& bytes)
    {
        if (!bytes.empty())
            transcript.emplace_back(true, bytes);
        // Empty input still reaches onData but leaves no transcript entry. The flush after it
        // collects what was written by the time onData returned; anything written later from
        // another thread needs another flush.
        session->onData(bufferOf(bytes), uint32_t(bytes.size()));
        flush();
    }
    // Reads what the server has written since.
    void flush()
    {
        std::vector<uint8_t> out = engine.take();
        if (!out.empty())
            transcript.emplace_back(false, out);
        reader.feed(out);
    }
    void send(ZQCommand& command, uint32_t streamId = 0) { send(chunked(command, streamId)); }

    // The command replies received so far (control messages skipped).
    std::vector<plq::ZQMessagePtr> commands()
    {
        // Built anew from all messages since the start, so earlier replies are returned again on
        // each call.
        std::vector<plq::ZQMessagePtr> out;
        for (auto& m : reader.messages)
            if (IAdminCmdHandler::isCommandMessage(*m.Ptr()))
                out.push_back(m);
        return out;
    }

    // Must stay declared ahead of session: members are built in this order and released in
    // reverse, and the session holds the engine's address.
    RecordingEngine engine;
    WDXClientSessionRef session;
    ReplyReader reader;
    // Every piece both sides sent, in order (true: the peer's).
    std::vector<std::pair<bool, std::vector<uint8_t>>> transcript;
};

} // namespace adminsession

#endif
