// WDXClientSession: the RTMP half of the administration interface, one per
// accepted RTMP administration connection. Its client (WDXAdminClient)
// speaks the chunk stream; the session reads whole messages, logs the
// administrator in on "connect" (the checks in order: arguments, user
// split, server configuration, tcUrl and objectEncoding, virtual-host key
// and host name, virtual host, authentication, address rules, binding),
// then routes each later command: stream and connection commands to the
// log streams of its virtual host, the RTMP method list to the built-in
// "@getClientID" or the method dispatcher, anything else to an error
// result with the connection kept open.
//
// Every failed login is answered the same way ("_error", code
// "kvr.request.rejected", "Authentication failed."), then "close", and
// the connection is closed: a peer learns nothing about which check failed.
// A bad-input line names the byte count and the read position only, since
// the bytes may carry a connect with its password.
//
// Threads: onData and everything it calls run on the engine's threads, one
// at a time per connection; replies arrive on command threads through
// sendMessage. The stream lock guards the streams map (order: stream
// manager, stream lock, log stream).
#ifndef KVR_CONTROL_HTTP_ADMIN_SESSION_WDXCLIENTSESSION_H
#define KVR_CONTROL_HTTP_ADMIN_SESSION_WDXCLIENTSESSION_H

#include <cstdint>
#include <map>

#include "control/plqmg_control_http/admin/session/IWDXAdminSession.h"
#include "control/plqmg_control_http/admin/session/WDXAdminClient.h"
#include "control/plqmg_control_http/admin/session/WDXAdminStream.h"
#include "control/plqmg_control_http/util/WDXSession.h"

class ZQAsyncIO;
class ZQCommand;

// The engine's message as a control-module message (header and payload
// copied); null when the payload cannot be copied.
plq::ZQMessagePtr toControlMessage(const ZQMessage& m);

class WDXClientSession : public IWDXAdminSession, public IWDXClientSession {
public:
    // The RTMP method list: the only methods served over RTMP.
    static bool isRtmpMethod(const char* name);

    // engine: the engine of the connections; modeBits: the adaptor's RTMP
    // channel flags.
    WDXClientSession(IWDXAdminServices* owner, ZQAsyncIO* engine, uint8_t modeBits);
    ~WDXClientSession() override;

    // IWDXClientSession.
    void attachClient(int32_t id) override;
    bool detach() override;
    void onData(const ZQBuffer& buffer, uint32_t count) override;
    IWDXAdminClient* getClient() override { return m_client.Ptr(); }

    bool sendMessage(const plq::ZQMessagePtr& message) override;
    int hashCode() const override { return IWDXAdminSession::hashCode(); }

    bool isConnected();
    bool readNext();
    bool closeHandle();

    // Called by the stream manager.
    bool playStream(const WDXAdminStreamPtr& stream, int32_t streamId, int32_t duration);
    bool closeStream(int32_t streamId);

    const WDXAdminClientPtr& client() const { return m_client; }

    // One received message (the engine's message form); public for tests.
    bool onMessage(const ZQMessagePtr& message);

private:
    bool onConnect(const plq::ZQMessagePtr& message, ZQCommand& command);
    bool acceptConnect(ZQCommand& command);
    bool onCall(const plq::ZQMessagePtr& message, ZQCommand& command);
    void rejectLogin(const plq::ZQMessagePtr& message);

    ZQAsyncIO* m_engine;
    uint8_t m_modeBits;
    WDXAdminClientPtr m_client;
    ZQThreadOnlyMutex m_streamLock;
    std::map<uint32_t, WDXAdminStreamPtr> m_streams GUARDED_BY(m_streamLock);
};

#endif
