// ProtoSIPLeg: the SIP plug-in's call leg. It originates calls through the
// call session (createCall), answers inbound ones when the workflow says so
// (indicate), and hangs up the SIP side. Its media slots are the leg's media
// paths (SipLegMedia) over the call session's RTP sessions.
//
// Threads: the state handlers, indicate and createCall run on the leg's (or
// its creator's) thread; the media slots on the bridge threads. Toolkit work
// is posted to the stack thread; the leg waits for it holding no lock.
#ifndef KVR_PROTOCOLS_SIP_SIPCALLLEG_H
#define KVR_PROTOCOLS_SIP_SIPCALLLEG_H

#include <atomic>

#include "PLQMGUtils/ZQString.h"
#include "PLQMGUtils/ZQThreadOnlyMutex.h"
#include "core/PLQMGCallLeg.h"
#include "protocols/sip/SipLegMedia.h"
#include "protocols/sip/callLegSession.h"

class IkvrPluginManager;
class sipManager;

class ProtoSIPLeg : public KVRCallLeg {
public:
    ProtoSIPLeg();
    ~ProtoSIPLeg() override;

    void reset(bool flushDtmf) override;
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

    void setCallSession(const callLegSessionPtr& session);
    callLegSessionPtr getCallSession();
    // Installs the three codecs made by the plug-in manager; false when the
    // read or write one is missing or cannot be made or set. All three are
    // tried.
    bool setCodecs(const ZQString& readCodec, const ZQString& writeCodec, const ZQString& videoCodec);

    // The plug-in manager the codecs come from (set at registration).
    static void setPluginManager(IkvrPluginManager* manager);
    // Whether the plug-in manager has a factory for codecs of that name
    // (true when no manager was given: the codecs stay as configured).
    static bool canMakeCodec(const ZQString& name);
    // A new codec of that name from it; empty when none can be made.
    static KVRCodecPtr newCodec(const ZQString& name);

    // The consumer the call's RTP sessions deliver to.
    SipLegMedia& media() { return m_media; }

    // An incoming call's wait for this leg's thread: started when its
    // INVITE was taken (sinceMs), ended by the first handler the thread
    // runs (or when the leg goes without one). Counted in the SIP manager's
    // set-up gauge; enter false when the gauge counted it in already.
    void startSetupWait(uint64_t sinceMs, bool enter = true);
    void endSetupWait();

private:
    sipManager* m_sipManager;
    ZQThreadOnlyMutex m_sessionMutex; // guards m_callSession; nothing is taken under it
    callLegSessionPtr m_callSession;
    KVRCallerProfile* m_callerProfile = nullptr;
    ZQString m_audioDumpDir;
    bool m_answerSent = false;
    std::atomic<uint64_t> m_setupWaitSinceMs{0};
    SipLegMedia m_media;
};

// createCall's checks of outside text. Exposed for the tests.
// A user part of RFC 3261's user characters (unreserved, escaped, and
// &=+$,;?/), 1 to 128 of them.
bool isValidSipUser(const ZQString& user);
// A host name or dotted IPv4 address, with an optional :port.
bool isValidSipHost(const ZQString& host);
// A header for an outgoing INVITE as "name: value": name an RFC 3261 token
// that is not one the stack writes, value without CR, LF or NUL.
bool isAllowedExtraHeader(const std::string& name, const std::string& value);

#endif
