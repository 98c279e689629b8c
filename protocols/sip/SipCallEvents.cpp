// Call-leg events, incoming INVITEs and outgoing call set-up.
#include "protocols/sip/SipCallEvents.h"

#include <chrono>
#include <deque>

#include "PLQMGUtils/ZQConditionSignal.h"
#include "PLQMGUtils/ZQThread.h"
#include "PLQMGUtils/ZQThreadOnlyMutex.h"
#include "core/KVRLogger.h"
#include "core/PLQMGCallLeg.h"
#include "core/PLQMGCallLegManager.h"
#include "protocols/sip/CallSessionManager.h"
#include "protocols/sip/ConfigReader.h"
#include "protocols/sip/RegisterSessionManager.h"
#include "protocols/sip/SIPCallLeg.h"
#include "protocols/sip/SipDigest.h"
#include "protocols/sip/SipGuessLimiter.h"
#include "protocols/sip/SipHelpers.h"
#include "protocols/sip/SipRegistrar.h"
#include "protocols/sip/callLegSession.h"
#include "protocols/sip/sipManager.h"
#include "protocols/sip/toolkit/SdpMessage.h"
#include "protocols/sip/toolkit/SipToolkit.h"

namespace {

KVRLogger* logger()
{
    return KVRLogger::getInstance();
}

// How long a caller refused for load waits before it tries again.
const char kRetryAfter[] = "Retry-After: 1";

long long nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string trim(const std::string& text)
{
    size_t start = text.find_first_not_of(" \t");
    if (start == std::string::npos)
        return std::string();
    size_t end = text.find_last_not_of(" \t");
    return text.substr(start, end - start + 1);
}

std::string hostOf(const std::string& address)
{
    size_t colon = address.find(':');
    return colon == std::string::npos ? address : address.substr(0, colon);
}

bool isRegistering(const SIPProfilesPtr& p)
{
    return p && p->doRegister;
}

bool isDynamic(const SIPProfilesPtr& p)
{
    return p && !p->doRegister && p->getRemoteAddressPart(1).equals(ZQString("*"));
}

// The address a profile's calls come from: the registrar for a registering
// profile, the bound client for a dynamic one, the configured peer for a
// static one; never looked up here (the stack thread takes the last result).
std::string expectedSource(const SIPProfilesPtr& p)
{
    if (!p)
        return std::string();
    if (p->doRegister) {
        ZQString host = p->getRemoteAddressPart(1);
        return toBytes(isHostName(host) ? resolveAddressCached(host) : host);
    }
    return hostOf(toBytes(p->getRemoteAddress()));
}

// One reject of an INVITE not kept yet: the warning names the profile.
// The call's own messages name the profile's global address: in the Via of
// its requests (else the profile's local address) and in its Contact.
void setCallLocalHosts(siptk::CallLeg& leg, const SIPProfiles& profile, int direction)
{
    auto hostOf = [](const ZQString& address) {
        std::string text = toBytes(address);
        return text.substr(0, text.find(':'));
    };
    std::string global = hostOf(profile.globalAddress);
    std::string via = !global.empty() ? global : hostOf(profile.localAddress);
    if (leg.setLocalHosts(via, global) != siptk::SIPTK_OK) {
        logger()->log(SIP, DEBUG, "Problem putting global Ip address into the via for profile : %S",
                      profile.profileID.c_str());
        return;
    }
    if (!global.empty())
        logger()->log(SIP, INFO, "callLegFinalDestResolvedEvent::Direction = %d, IP = %s \n", direction,
                      global.c_str());
}

void rejectCall(siptk::CallLeg& leg, const SIPProfilesPtr& profile, int code, const char* reason)
{
    if (profile)
        logger()->log(SIP, WARNING, "Rejecting call on profile %S with %d: %s", profile->profileID.c_str(), code,
                      reason);
    else
        logger()->log(SIP, WARNING, "Rejecting call with %d: %s", code, reason);
    leg.reject(code);
    CallSessionManager::removeCallProfile(&leg);
}

void challenge(siptk::CallLeg& leg, bool stale)
{
    sipManager* m = sipManager::peekInstance();
    if (m == nullptr || m->registrar == nullptr) {
        leg.respond(403);
        return;
    }
    std::string realm = toBytes(m->gatewayName);
    std::string nonce = m->registrar->verifier().issue(nowMs());
    std::string header = "Proxy-Authenticate: Digest realm=\"" + realm + "\", nonce=\"" + nonce +
                         "\", algorithm=MD5, qop=\"auth\"" + (stale ? ", stale=true" : "");
    if (leg.respond(407, {header}) != siptk::SIPTK_OK)
        logger()->log(SIP, DEBUG, "Error in responding to the request");
}

enum CredentialResult { CRED_NONE, CRED_OK, CRED_BAD, CRED_STALE };

// The INVITE's digest answer checked against a password with the gateway's
// nonces (realm gatewayName).
CredentialResult checkCredentials(const siptk::Message* msg, const ZQString& passwordText)
{
    sipManager* m = sipManager::peekInstance();
    if (m == nullptr || m->registrar == nullptr || msg == nullptr)
        return CRED_NONE;
    std::string realm = toBytes(m->gatewayName);
    SipNonceVerifier& verifier = m->registrar->verifier();
    CredentialResult result = CRED_NONE;
    for (const char* name : {"Proxy-Authorization", "Authorization"}) {
        for (unsigned i = 0; i < 8; ++i) {
            std::string value = msg->headerValue(std::string(name), i);
            if (value.empty())
                break;
            DigestCredentials c;
            if (!parseDigestCredentials(value, c) || c.realm != realm)
                continue;
            bool withQop = !c.qop.empty();
            SipNonceVerifier::Result r = verifier.check(c.nonce, nowMs());
            if (r == SipNonceVerifier::NONCE_STALE) {
                result = CRED_STALE;
                continue;
            }
            if (r != SipNonceVerifier::NONCE_OK)
                continue;
            std::string password = toBytes(passwordText);
            char ha1[33], expected[33];
            computeDigestHA1("md5", c.userName.c_str(), c.realm.c_str(), password.c_str(), c.nonce.c_str(), nullptr,
                             ha1);
            computeDigestResponse(ha1, c.nonce.c_str(), c.nonceCount.c_str(), c.clientNonce.c_str(),
                                  withQop ? c.qop.c_str() : nullptr, "INVITE", c.uri.c_str(), nullptr, expected);
            std::fill(password.begin(), password.end(), '\0');
            std::string response = c.response;
            for (char& ch : response)
                ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            bool matched = digestEquals(response, expected);
            logger()->log(SIP, DEBUG, "Digest response of user name %s %s", c.userName.c_str(),
                          matched ? "matched" : "did not match");
            if (!matched)
                return CRED_BAD;
            r = verifier.accept(c.nonce, withQop, c.nonceCount, nowMs());
            if (r == SipNonceVerifier::NONCE_STALE)
                return CRED_STALE;
            return r == SipNonceVerifier::NONCE_OK ? CRED_OK : CRED_BAD;
        }
    }
    return result;
}

// An offer that the first stream answers with nothing but telephone-event,
// or nothing at all.
bool hasNoUsableCodec(SDPSession& session)
{
    oa::Session* oaSession = session.offerAnswer();
    if (oaSession == nullptr || oaSession->streamCount() == 0)
        return false;
    sdp::Media* local = oaSession->localMedia(0);
    if (local == nullptr)
        return false;
    if (local->formats.empty())
        return true;
    return local->formats.size() == 1 && !local->rtpMaps.empty() && local->rtpMaps.front().encoding == "telephone-event";
}

// A dotted IPv4 address: four numbers of 0 to 255, nothing else.
bool isDottedIPv4(const std::string& text)
{
    int parts = 0;
    size_t at = 0;
    while (at <= text.size()) {
        size_t dot = text.find('.', at);
        std::string part = text.substr(at, dot == std::string::npos ? std::string::npos : dot - at);
        if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos ||
            std::stoi(part) > 255)
            return false;
        ++parts;
        if (dot == std::string::npos)
            break;
        at = dot + 1;
    }
    return parts == 4;
}

// Every media line in use has an IN IP4 connection address the gateway can
// send to (its own c= line, else the session's).
bool hasUsableConnection(const sdp::Message& offer)
{
    for (const sdp::Media& media : offer.media) {
        if (media.port == 0)
            continue;
        const sdp::Connection& c = media.connection.address.empty() ? offer.connection : media.connection;
        if (c.netType != "IN" || c.addrType != "IP4" || !isDottedIPv4(c.address))
            return false;
    }
    return true;
}

std::string displayNameOf(const siptk::Message* msg)
{
    siptk::Party from;
    if (msg == nullptr || !msg->party(siptk::HEADERTYPE_FROM, 0, from))
        return std::string();
    std::string name = trim(from.displayName);
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"')
        name = name.substr(1, name.size() - 2);
    if (name.size() > 200)
        name.resize(200);
    return name;
}

// Makes the gateway legs of accepted INVITEs and starts their threads, in
// the order the INVITEs came, on a thread of its own: neither waits for the
// stack thread, which only hands calls over.
class CallStarter {
public:
    static CallStarter& instance()
    {
        // Never destroyed: its thread runs as long as the process.
        static CallStarter* starter = new CallStarter();
        return *starter;
    }

    // The session is in the call-session table; its toolkit leg is kept.
    void start(const callLegSessionPtr& session, const ZQString& callee)
    {
        sipManager* m = sipManager::peekInstance();
        if (m != nullptr)
            m->setupGauge.entered(siptk::SETUP_LEG_START);
        Job job{session, callee, siptk::monotonicMs()};
        {
            ZQMutexLock lock(m_mutex);
            if (m_running) {
                m_jobs.push_back(job);
                m_signal.signalCondition();
                return;
            }
        }
        run(job); // no thread: made here, as before
    }

private:
    struct Job {
        callLegSessionPtr session;
        ZQString callee;
        uint64_t takenMs;
    };

    CallStarter() : m_mutex(false) { m_running = zqCreateThread(0, &CallStarter::main, this, 0) != 0; }

    static int main(void* self)
    {
        static_cast<CallStarter*>(self)->loop();
        return 0;
    }

    void loop()
    {
        sipManager::favourSignallingThread();
        for (;;) {
            std::deque<Job> jobs;
            {
                ZQMutexLock lock(m_mutex);
                while (m_jobs.empty())
                    m_signal.waitForCondition(m_mutex, 1000L);
                jobs.swap(m_jobs);
            }
            for (Job& job : jobs) {
                try {
                    run(job);
                } catch (...) {
                    logger()->log(SIP, ERROR, "Call leg could not be started: exception");
                }
            }
        }
    }

    // A call whose entry left the table gets no leg; one the core has no leg
    // for is refused on the stack thread. The leg is made and its thread
    // started without the session's lock, which the stack thread takes for
    // the call's CANCEL, ACK or BYE: it never waits for a leg to be made or
    // started. Under the lock the leg is only attached and its START
    // queued, so a CANCEL or BYE that comes before its thread runs hangs it
    // up after that, and the thread finds HANGUP. Once the thread runs, the
    // leg is not touched here: a hung-up leg's thread deletes it at once.
    static void run(Job& job)
    {
        sipManager* m = sipManager::peekInstance();
        callLegSession& session = *job.session.Ptr();
        {
            ZQMutexLock lock(session.sessionLock);
            if (!session.inCallTable()) {
                leftStart(m, job);
                return;
            }
        }
        KVRCause refusal = KVR_CAUSE_OK;
        KVRCallLeg* made = KVRCallLegManager::getInstance()->request(ZQString("sip"), refusal);
        bool on = false;
        bool attached = false;
        {
            ZQMutexLock lock(session.sessionLock);
            on = session.inCallTable();
            attached = on && made != nullptr && session.handleInviteCall(job.callee, made, job.takenMs);
            if (on && !attached)
                refuse(job, m, refusal);
        }
        if (!attached) {
            // Refused, or ended while its leg was made (its CANCEL or BYE
            // found the session without a leg and removed it): the leg goes
            // unstarted, after the session's lock (the core's lock comes
            // first).
            if (made != nullptr)
                KVRCallLegManager::getInstance()->cleanupLeg(made);
            if (!on)
                leftStart(m, job);
            return;
        }
        bool inTable = false;
        if (session.launchLeg(made, inTable) || !inTable)
            return;
        // Its thread could not start: refused as when the core has no leg.
        ZQMutexLock lock(session.sessionLock);
        if (session.inCallTable())
            refuse(job, m, KVR_CAUSE_OK);
    }

    static void leftStart(sipManager* m, const Job& job)
    {
        if (m != nullptr)
            m->setupGauge.left(siptk::SETUP_LEG_START, job.takenMs, siptk::monotonicMs());
    }

    // The call got no leg: refused on the stack thread. Under the session's
    // lock, the call still on.
    static void refuse(Job& job, sipManager* m, KVRCause refusal)
    {
        callLegSession& session = *job.session.Ptr();
        siptk::CallLeg* callLeg = session.callLeg;
        if (session.leg == nullptr && refusal != KVR_CAUSE_OK)
            leftStart(m, job);
        logger()->log(SIP, WARNING, "Rejecting call on profile %S: Invite call could not be completed",
                      session.profileId.c_str());
        // The core had no leg after all (another thread took the last one):
        // the gateway is full, not broken.
        const bool full = refusal == KVR_CAUSE_RESOURCE_PRIORITY;
        if (full && m != nullptr)
            m->setupGauge.refused(siptk::REFUSED_LEG_LIMIT);
        const int code = full ? 503 : 500;
        callLegSessionPtr held = job.session;
        auto reject = [held, code] {
            callLegSession& s = *held.Ptr();
            ZQMutexLock again(s.sessionLock);
            if (!s.inCallTable())
                return;
            siptk::CallLeg* toolkitLeg = s.callLeg;
            CallSessionManager::removeCallSession(toolkitLeg);
            toolkitLeg->reject(code);
        };
        if (m == nullptr || m->stack() == nullptr || !m->stack()->post(reject))
            CallSessionManager::removeCallSession(callLeg);
    }

    ZQThreadOnlyMutex m_mutex;
    ZQConditionSignal m_signal;
    std::deque<Job> m_jobs;
    bool m_running = false;
};

void acceptIncomingCall(siptk::CallLeg& leg, SIPProfilesPtr profile)
{
    sipManager* m = sipManager::peekInstance();
    const siptk::Message* msg = leg.receivedMessage();
    if (msg == nullptr || m == nullptr) {
        logger()->log(SIP, DEBUG, "Could not get the recv invite mesg\n");
        return;
    }
    std::string source = hostOf(msg->sourceAddress());
    if (profile && !isDynamic(profile)) {
        std::string expected = expectedSource(profile);
        if (expected.empty() || !isSameAddress(fromBytes(expected), fromBytes(source))) {
            rejectCall(leg, profile, 403,
                       "Error : Call Could not be created : Reason : configured Ip address != invite Ip address");
            return;
        }
    }
    bool defaultCopy = false;
    if (!profile) {
        SIPProfilesPtr base = m->configReader != nullptr ? m->configReader->findDefaultProfile()
                                                        : SIPProfilesPtr();
        if (!base) {
            rejectCall(leg, SIPProfilesPtr(), 403,
                       "Error : Call Could not be created : Reason : default profile not found");
            return;
        }
        SIPProfilesPtr copy(new SIPProfiles(*base.Ptr()));
        std::string local = leg.localAddress();
        if (!local.empty())
            copy->localAddress = fromBytes(local);
        CallSessionManager::addCallProfile(&leg, copy);
        profile = CallSessionManager::getCallProfile(&leg);
        if (!profile) {
            rejectCall(leg, SIPProfilesPtr(), 500, "Error : Call Could not be created : Reason : no profile");
            return;
        }
        defaultCopy = true;
        logger()->log(SIP, INFO, "Call taken on the default profile from %s", msg->sourceAddress().c_str());
    } else {
        CallSessionManager::addCallProfile(&leg, profile);
    }
    bool withSdp = hasSdpBody(msg);
    SDPSessionPtr sdpSession(new SDPSession(m->sdpManager));
    ZQString mediaAddress = profile->globalAddress.isEmpty() ? profile->localAddress : profile->globalAddress;
    if (mediaAddress.isEmpty())
        mediaAddress = fromBytes(leg.localAddress());
    callLegSessionPtr session(new callLegSession(1));
    // Whether video is offered depends on the profile's codecs.
    session->setProfile(profile);
    if (sdpSession->create(&leg, mediaAddress, session->supportsVideo()) != 0) {
        rejectCall(leg, profile, 500, "SDP session could not be created");
        return;
    }
    std::string callerUser = toBytes(getPartyAddress(msg, siptk::HEADERTYPE_FROM, SIP_PART_USER));
    std::string callerName = displayNameOf(msg);
    if (defaultCopy) {
        profile->userName = fromBytes(callerUser);
        profile->displayName = fromBytes(callerName);
    }
    bool privacy = false;
    std::string privacyText = msg->headerValue(std::string("Privacy"));
    size_t start = 0;
    while (start <= privacyText.size()) {
        size_t semi = privacyText.find(';', start);
        std::string token = trim(privacyText.substr(start, semi == std::string::npos ? std::string::npos : semi - start));
        if (token == "id" || token == "user")
            privacy = true;
        if (semi == std::string::npos)
            break;
        start = semi + 1;
    }
    ZQString callee = getPartyAddress(msg, siptk::HEADERTYPE_TO, SIP_PART_USER);
    session->setProfile(profile);
    session->setCallLeg(&leg);
    session->callManager = m->callSessionMgr;
    session->privacy = privacy;
    session->callerUser = fromBytes(callerUser);
    session->callerDisplayName = fromBytes(callerName);
    if (session->setSdpSession(sdpSession) != 0) {
        rejectCall(leg, profile, 500, "could not create sdp session");
        return;
    }
    if (withSdp) {
        if (sdpSession->AppDecapsulateRcvdMsg(msg) != 0) {
            rejectCall(leg, profile, 400, "Could not set SDP message body");
            return;
        }
    } else {
        session->offerReceived = false;
    }
    if (hasNoUsableCodec(*sdpSession.Ptr())) {
        sdp::Message offer;
        if (withSdp && sdp::Message::parse(msg->body(), offer) == sdp::SDP_OK &&
            session->offersUnavailableCodec(offer)) {
            // The profile has the codec but no plug-in can make it now.
            rejectCall(leg, profile, 488, "no codec of the offer can be made now");
            return;
        }
        logger()->log(SIP, ERROR, "Sending media not supported error...no supported codec found\n");
        rejectCall(leg, profile, 415, "Sending media not supported error...no supported codec found");
        return;
    }
    std::string contactUser = isValidSipUser(callee) ? toBytes(callee) : std::string("KVR");
    setCallLocalHosts(leg, *profile.Ptr(), siptk::CALL_LEG_DIRECTION_INCOMING);
    if (leg.acceptProvisional(180, contactUser) != siptk::SIPTK_OK) {
        rejectCall(leg, profile, 500, "Error in accepting the request");
        return;
    }
    // The gateway leg and its thread are made off the stack thread. The
    // table holds the session meanwhile (without a leg), so that a CANCEL
    // finds it and the starter sees the call is gone.
    {
        ZQMutexLock lock(session->sessionLock);
        CallSessionManager::addCallSession(&leg, session);
    }
    CallStarter::instance().start(session, callee);
}

// A new INVITE the gateway has no room for: 503 with Retry-After at once,
// before any other work for the call. The core's leg limit (its cause 417)
// and new calls waiting past the limit on the gateway's own work.
// The stack asks the same before it takes an INVITE over UDP (and answers
// its retransmissions alike); this is for the INVITEs it does not ask for.
bool refusedForLoad(siptk::CallLeg& leg, sipManager& m)
{
    int refusal = m.setupGauge.refusal(siptk::monotonicMs());
    if (refusal < 0)
        return false;
    siptk::LoadRefusal cause = static_cast<siptk::LoadRefusal>(refusal);
    m.setupGauge.refused(cause);
    logger()->log(SIP, DEBUG, "INVITE from %s refused with 503 (%s)", leg.remoteSource().c_str(),
                  siptk::CallSetupGauge::refusalName(cause));
    leg.respond(503, {kRetryAfter});
    return true;
}

// Room for a call: a leg left below the core's leg limit.
bool coreHasRoomForCall()
{
    KVRCallLegManager* legs = KVRCallLegManager::getInstance();
    return legs->count() + 1 <= legs->getLimit();
}

void onInviteRequest(siptk::CallLeg& leg)
{
    sipManager* m = sipManager::peekInstance();
    const siptk::Message* msg = leg.receivedMessage();
    if (m == nullptr || m->configReader == nullptr || msg == nullptr)
        return;
    if (refusedForLoad(leg, *m))
        return;
    // An offer that is no SDP at all is refused before anything else.
    if (hasSdpBody(msg)) {
        sdp::Message parsed;
        if (sdp::Message::parse(msg->body(), parsed) != sdp::SDP_OK) {
            logger()->log(SIP, WARNING, "INVITE from %s with an SDP body that does not parse: 400",
                          msg->sourceAddress().c_str());
            leg.respond(400);
            return;
        }
        if (!hasUsableConnection(parsed)) {
            logger()->log(SIP, WARNING, "INVITE from %s offers no IPv4 connection address to send to: 488",
                          msg->sourceAddress().c_str());
            leg.respond(488);
            return;
        }
    }
    ZQMutexLock lock(m->configReader->lock);
    std::vector<SIPProfilesPtr> matches;
    findMatchingProfiles(msg, matches);
    bool offered = !msg->headerValue(std::string("Proxy-Authorization")).empty() ||
                   !msg->headerValue(std::string("Authorization")).empty();
    std::string sourceHost = SipGuessLimiter::sourceHost(msg->sourceAddress());
    SipGuessLimiter* guesses = m->registrar != nullptr ? &m->registrar->guesses() : nullptr;
    long long guessNow = m->registrar != nullptr ? m->registrar->now() : 0;
    // Too many wrong guesses lately from this address: no check at all.
    if (offered && guesses != nullptr && guesses->blocked(sourceHost, std::string(), guessNow)) {
        leg.respond(403);
        return;
    }
    leg.respond(100);
    if (matches.empty()) {
        logger()->log(SIP, DEBUG, "No matching profile found - using the default profile now");
        SIPProfilesPtr base = m->configReader->findDefaultProfile();
        if (base && !base->password.isEmpty()) {
            // A password on "default" challenges every caller it takes.
            std::string user = toBytes(base->userName);
            if (offered && guesses != nullptr && guesses->blocked(sourceHost, user, guessNow)) {
                leg.respond(403);
                return;
            }
            CredentialResult r = checkCredentials(msg, base->password);
            if (r != CRED_OK) {
                if (r == CRED_BAD) {
                    if (guesses != nullptr)
                        guesses->failed(sourceHost, user, guessNow);
                    leg.respond(403);
                    return;
                }
                challenge(leg, r == CRED_STALE);
                return;
            }
        }
        acceptIncomingCall(leg, SIPProfilesPtr());
        return;
    }
    if (offered) {
        bool stale = false;
        for (const SIPProfilesPtr& candidate : matches) {
            SIPProfilesPtr resolved = resolveProfile(candidate->profileID, candidate);
            if (!resolved) {
                logger()->log(SIP, DEBUG, "Profile : %S not found", candidate->profileID.c_str());
                continue;
            }
            // A dynamic profile without password takes no calls, like its
            // REGISTERs: anyone could name its user.
            if (isDynamic(candidate) && candidate->password.isEmpty())
                continue;
            std::string user = toBytes(candidate->userName);
            if (guesses != nullptr && guesses->blocked(sourceHost, user, guessNow))
                continue;
            logger()->log(SIP, DEBUG, "Authorization started for username: %S", candidate->userName.c_str());
            CredentialResult r =
                candidate->password.isEmpty() ? CRED_OK : checkCredentials(msg, candidate->password);
            if (r == CRED_BAD && guesses != nullptr)
                guesses->failed(sourceHost, user, guessNow);
            logger()->log(SIP, DEBUG, "Authorization completed for username: %S result : %d",
                          candidate->userName.c_str(), r == CRED_OK ? 1 : 0);
            if (r == CRED_OK) {
                acceptIncomingCall(leg, resolved);
                return;
            }
            if (r == CRED_STALE)
                stale = true;
        }
        if (stale) {
            challenge(leg, true);
            return;
        }
        logger()->log(SIP, DEBUG, "No matching user profile found for authorization");
        logger()->log(SIP, WARNING, "Rejecting call with 403: UserName not found");
        leg.respond(403);
        return;
    }
    logger()->log(SIP, DEBUG, "No authorization Header found");
    // Without credentials: a registering profile's call from its registrar,
    // or a dynamic profile without password.
    std::string source = hostOf(msg->sourceAddress());
    for (int pass = 0; pass < 2; ++pass) {
        ZQString user =
            getPartyAddress(msg, pass == 0 ? siptk::HEADERTYPE_TO : siptk::HEADERTYPE_FROM, SIP_PART_USER);
        if (user.isEmpty())
            continue;
        std::vector<SIPProfilesPtr> byUser;
        m->configReader->findProfilesByUser(user, byUser);
        for (const SIPProfilesPtr& p : byUser) {
            if (pass == 1 && isDynamic(p) && p->password.isEmpty()) {
                // Anyone could name this user: refused like its REGISTERs.
                logger()->log(SIP, WARNING, "Rejecting call with 403: profile %S accepts registrations but has no "
                                            "password",
                              p->profileID.c_str());
                leg.respond(403);
                return;
            }
            if (!isRegistering(p) || m->regSessionMgr == nullptr)
                continue;
            SIPProfilesPtr copy = m->regSessionMgr->getRegisteredProfile(p->profileID);
            if (!copy)
                continue;
            std::string expected = expectedSource(copy);
            if (!expected.empty() && isSameAddress(fromBytes(expected), fromBytes(source))) {
                logger()->log(SIP, DEBUG,
                              "No need for Authorization for this INVITE as we have registered on server, username "
                              ": %S, ipaddress : %s\n",
                              user.c_str(), source.c_str());
                acceptIncomingCall(leg, copy);
                return;
            }
        }
    }
    logger()->log(SIP, DEBUG, "Clients authorization failed, sending 407");
    challenge(leg, false);
}

class SipCallLegEvents : public siptk::CallLegEvents {
public:
    void callLegStateChanged(siptk::CallLeg& leg, void*, int state, int reason) override
    {
        uint32_t legId = CallSessionManager::getLegId(&leg);
        logger()->log(SIPLEG, DEBUG, "[LEG ID:%d] - **callLegStateChangedEvHandler** State=%d Reason=%d Dir=%d",
                      legId, state, reason, leg.direction());
        switch (state) {
        case siptk::CALL_LEG_STATE_OFFERING:
            logger()->log(SIP, DEBUG, "Incoming call-leg %x was created\n",
                          static_cast<unsigned>(reinterpret_cast<uintptr_t>(&leg)));
            if (sipManager* m = sipManager::peekInstance())
                m->logResourceUsage();
            onInviteRequest(leg);
            break;
        case siptk::CALL_LEG_STATE_CONNECTED:
            if (leg.direction() == siptk::CALL_LEG_DIRECTION_INCOMING) {
                logger()->log(SIP, DEBUG, "recvd ACK state - %d", state);
                break;
            }
            CallSessionManager::withSession(&leg, [&](callLegSession& session) {
                if (session.leg == nullptr || session.audioState != SIP_MEDIA_ESTABLISHED)
                    return;
                session.leg->answer();
                session.leg->setState(CS_SENDRECV);
                logger()->log(SIPLEG, DEBUG, "[LEG ID:%d] - Remote Accepted", session.getLegId());
            });
            break;
        case siptk::CALL_LEG_STATE_DISCONNECTED:
        case siptk::CALL_LEG_STATE_TERMINATED: {
            int cause = disconnectCause(leg.receivedMessage(), reason);
            CallSessionManager::withSession(&leg, [&](callLegSession& session) {
                session.hangup(static_cast<KVRCause>(cause));
                CallSessionManager::removeCallSession(&leg);
            });
            break;
        }
        case siptk::CALL_LEG_STATE_PROCEEDING_TIMEOUT:
            logger()->log(SIP, DEBUG, "Call-leg in proceeding timeout state; cancelling the call");
            if (leg.cancel() != siptk::SIPTK_OK)
                logger()->log(SIP, WARNING, "Couldn't cancel in proceeding timeout");
            break;
        default:
            break;
        }
    }

    bool callLegAnswer(siptk::CallLeg& leg, void*, const siptk::Message& message) override
    {
        bool usable = false;
        int guard = CallSessionManager::withSession(&leg, [&](callLegSession& session) {
            if (leg.direction() == siptk::CALL_LEG_DIRECTION_INCOMING) {
                logger()->log(SIP, DEBUG, "SDP found in Ack - Modifying the Sdp session");
                usable = session.handleAckAnswer(message);
            } else {
                usable = session.handleAnswer(message);
            }
            if (!usable) {
                // The call is ended with BYE: 488 says why, not a normal clearing.
                logger()->log(SIP, DEBUG, "Call could not be handled - Cancelling the call");
                logger()->log(SIPLEG, WARNING, "[LEG ID:%d] - No usable answer: the call ends with 488",
                              session.getLegId());
                session.hangup(static_cast<KVRCause>(488));
            }
        });
        if (guard == SIP_GUARD_NO_SESSION)
            logger()->log(SIP, DEBUG, "No call session found - Cancelling the call");
        return usable;
    }

    int callLegReInvite(siptk::CallLeg& leg, void*, const siptk::Message& message, std::string& answer) override
    {
        int code = 481;
        logger()->log(SIPLEG, DEBUG, "[LEG ID:%d] - Received ReInvite Request", CallSessionManager::getLegId(&leg));
        sdp::Message offer;
        if (hasSdpBody(&message) && sdp::Message::parse(message.body(), offer) == sdp::SDP_OK &&
            !hasUsableConnection(offer)) {
            logger()->log(SIPLEG, WARNING, "[LEG ID:%d] - re-INVITE offers no IPv4 connection address to send to: 488",
                          CallSessionManager::getLegId(&leg));
            return 488;
        }
        CallSessionManager::withSession(
            &leg, [&](callLegSession& session) { code = session.handleReInviteRequest(message, answer); });
        return code;
    }

    void callLegProvisional(siptk::CallLeg& leg, void*, const siptk::Message& message) override
    {
        logger()->log(SIP, DEBUG, "Received Call msg type : %d\n", message.statusCode());
        if (message.statusCode() != 180)
            return;
        CallSessionManager::withSession(&leg, [&](callLegSession& session) {
            if (session.leg == nullptr)
                return;
            logger()->log(SIPLEG, DEBUG, "[LEG ID:%d] - 180 Received", session.getLegId());
            session.leg->setState(CS_RING);
        });
    }

    void callLegInfo(siptk::CallLeg& leg, void*, const siptk::Message&) override
    {
        logger()->log(SIP, DEBUG, "Call-leg %p Received INFO request. responding with 200\n",
                      static_cast<void*>(&leg));
    }

    bool callLegCredentials(siptk::CallLeg& leg, void*, const std::string& realm, std::string& userName,
                            std::string& password) override
    {
        bool given = false;
        CallSessionManager::withSession(&leg, [&](callLegSession& session) {
            if (session.audioState == SIP_MEDIA_ESTABLISHED) {
                logger()->log(SIP, DEBUG,
                              "Error: Duplicate UnAuth Event Received while current call state is already active : %S",
                              session.profileId.c_str());
                return;
            }
            logger()->log(SIP, DEBUG, "Call Session Unauthenticated - Sending Authentication Information");
            SIPProfilesPtr p = session.getProfile();
            if (!p || p->password.isEmpty() || !realmAccepted(*p.Ptr(), realm))
                return;
            userName = toBytes(p->authUserName.isEmpty() ? p->userName : p->authUserName);
            password = toBytes(p->password);
            given = true;
        });
        return given;
    }
};

} // namespace

void setCallLegEvHandlers(siptk::Stack* stack)
{
    static SipCallLegEvents* events = new SipCallLegEvents();
    if (stack != nullptr)
        stack->setCallLegEvents(events);
    siptk::callSetupGauge().setAdmission(&coreHasRoomForCall);
}

int disconnectCause(const siptk::Message* lastReceived, int reason)
{
    if (lastReceived != nullptr && !lastReceived->isRequest() && lastReceived->statusCode() > 0) {
        int code = static_cast<int16_t>(lastReceived->statusCode());
        logger()->log(SIP, DEBUG, "Callleg disconnect cause is %d", code);
        return code;
    }
    int cause = 500;
    switch (reason) {
    case siptk::CALL_LEG_REASON_REMOTE_DISCONNECTED:
    case siptk::CALL_LEG_REASON_REMOTE_DISCONNECT_REQUESTED:
        cause = 200;
        break;
    case siptk::CALL_LEG_REASON_LOCAL_TIME_OUT:
        cause = 408;
        break;
    case siptk::CALL_LEG_REASON_503_RECEIVED:
    case siptk::CALL_LEG_REASON_GIVE_UP_DNS:
    case siptk::CALL_LEG_REASON_OUT_OF_RESOURCES:
        cause = 503;
        break;
    case siptk::CALL_LEG_REASON_FORKED_CALL_NO_FINAL_RESPONSE:
        cause = 504;
        break;
    default:
        break;
    }
    logger()->log(SIP, DEBUG, "Callleg disconnect cause was undefined, now set to %d for reason %d", cause, reason);
    return cause;
}

void findMatchingProfiles(const siptk::Message* message, std::vector<SIPProfilesPtr>& out)
{
    sipManager* m = sipManager::peekInstance();
    if (m == nullptr || m->configReader == nullptr)
        return;
    logger()->log(SIP, DEBUG, "Trying to find matching sip profile in Sip Database\n");
    const siptk::HeaderType headers[3] = {siptk::HEADERTYPE_TO, siptk::HEADERTYPE_FROM, siptk::HEADERTYPE_CONTACT};
    for (int pass = 0; pass < 3; ++pass) {
        ZQString user = getPartyAddress(message, headers[pass], SIP_PART_USER);
        if (user.isEmpty())
            continue;
        std::vector<SIPProfilesPtr> byUser;
        m->configReader->findProfilesByUser(user, byUser);
        for (const SIPProfilesPtr& p : byUser) {
            if (!p || p->isDefault)
                continue;
            if ((pass == 0 && !p->doRegister) || (pass == 1 && p->doRegister))
                continue;
            out.push_back(p);
        }
    }
}

SIPProfilesPtr resolveProfile(const ZQString& profileId, const SIPProfilesPtr& hint)
{
    sipManager* m = sipManager::peekInstance();
    if (m == nullptr || m->configReader == nullptr)
        return SIPProfilesPtr();
    ZQMutexLock lock(m->configReader->lock);
    SIPProfilesPtr p = hint ? hint : m->configReader->findProfile(profileId);
    if (!p) {
        logger()->log(SIP, ERROR, "Profile : %S not found in main database", profileId.c_str());
        return SIPProfilesPtr();
    }
    if (!p->profileID.equals(profileId))
        return SIPProfilesPtr();
    SIPProfilesPtr found;
    if (p->doRegister && m->regSessionMgr != nullptr)
        found = m->regSessionMgr->getRegisteredProfile(profileId);
    else if (isDynamic(p) && m->registrar != nullptr)
        found = m->registrar->getClientBinding(profileId);
    if (found)
        return found;
    logger()->log(SIP, DEBUG, "Taking Profile : %S from main Database", profileId.c_str());
    return p;
}

void buildExtraHeaders(const std::vector<ZQString>& entries, const ZQString& variable, bool privacy,
                       std::vector<std::string>& out)
{
    if (privacy)
        out.push_back("Privacy: id;user");
    auto add = [&](const std::string& name, const std::string& value) {
        if (!isAllowedExtraHeader(name, value)) {
            logger()->log(SIP, WARNING, "Header %s left out of the INVITE: not a header the gateway may add",
                          name.c_str());
            return;
        }
        out.push_back(name + ": " + value);
    };
    for (const ZQString& entry : entries) {
        std::string text = toBytes(entry);
        size_t colon = text.find(':');
        if (colon == std::string::npos)
            continue;
        std::string name = trim(text.substr(0, colon));
        std::string value = trim(text.substr(colon + 1));
        if (name.empty() || value.empty())
            continue;
        add(name, value);
    }
    std::string v = toBytes(variable);
    if (!v.empty()) {
        size_t colon = v.find(':');
        if (colon != std::string::npos && colon > 0)
            add(v.substr(0, colon), trim(v.substr(colon + 1)));
        else
            logger()->log(SIP, WARNING, "sipHeader without a name and a colon left out");
    }
}

KVRCause CallSessionManager::makeCallToProfile(const ZQString& user, const ZQString& profileId, KVRCallLeg* leg)
{
    const KVRCause kNotFound = static_cast<KVRCause>(404);
    sipManager* m = sipManager::peekInstance();
    uint32_t legId = leg != nullptr ? leg->getId() : 0;
    if (m == nullptr || leg == nullptr || m->stack() == nullptr)
        return static_cast<KVRCause>(503);
    SIPProfilesPtr profile = resolveProfile(profileId, SIPProfilesPtr());
    if (!profile) {
        logger()->log(SIPLEG, DEBUG, "[LEG ID:%d] - Profile : %S Not found to make call to", legId, profileId.c_str());
        return kNotFound;
    }
    if (!isValidSipUser(user)) {
        logger()->log(SIPLEG, ERROR, "[LEG ID:%d] - Invalid argumets for SIP createCall %S", legId, user.c_str());
        return kNotFound;
    }
    ZQString callerName = leg->getProfileField(ZQString("callerIdName"));
    ZQString callerNumber = leg->getProfileField(ZQString("callerIdNumber"));
    if (callerName.equals(ZQString("N/A")))
        callerName = ZQString();
    if (callerNumber.equals(ZQString("N/A")))
        callerNumber = ZQString();
    std::string display = toBytes(!callerName.isEmpty() ? callerName
                                  : !profile->displayName.isEmpty() ? profile->displayName
                                                                    : ZQString("KVR"));
    std::string cleanDisplay;
    for (char c : display)
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f)
            cleanDisplay += c;
    ZQString callerUser = !profile->userName.isEmpty() ? profile->userName
                          : !callerNumber.isEmpty()    ? callerNumber
                                                       : ZQString("KVR");
    if (!isValidSipUser(callerUser))
        callerUser = ZQString("KVR");

    std::string host;
    std::string outboundHost;
    std::string outboundPort = "5060";
    ZQString remote;
    bool registered = false;
    {
        ZQMutexLock lock(m->configReader->lock);
        registered = profile->registered;
        if (profile->doRegister) {
            host = toBytes(profile->sipDomain.isEmpty() ? profile->remoteAddress : profile->sipDomain);
        } else if (isDynamic(profile) && !profile->registered) {
            logger()->log(SIPLEG, DEBUG, "[LEG ID:%d] - Caller not Registered with KVR - disconnecting the call", legId);
            return static_cast<KVRCause>(480);
        } else {
            remote = profile->getRemoteAddress();
            if (remote.isEmpty() || remote.equals(ZQString("*")))
                profile->setRemoteAddress(remote);
            host = toBytes(!profile->sipDomain.isEmpty() ? profile->sipDomain : remote);
        }
        std::string destination = toBytes(profile->doRegister ? profile->remoteAddress : remote);
        size_t colon = destination.find(':');
        if (colon != std::string::npos) {
            outboundPort = destination.substr(colon + 1);
            outboundHost = destination.substr(0, colon);
        } else {
            outboundHost = destination;
            if (!profile->doRegister && !profile->port.isEmpty())
                outboundPort = toBytes(profile->port);
        }
    }
    (void)registered;
    logger()->log(SIP, DEBUG, " Setting call outbound details : Addr : %s, port : %s", outboundHost.c_str(),
                  outboundPort.c_str());
    // Names are looked up here, on the leg's thread.
    std::string address = toBytes(resolveAddress(fromBytes(outboundHost)));
    if (address.empty() || address == "*" || outboundPort.find_first_not_of("0123456789") != std::string::npos ||
        outboundPort.empty()) {
        logger()->log(SIP, WARNING, "Couldn't find IP address for destination addr=%s", outboundHost.c_str());
        return kNotFound;
    }
    // The From and To URIs name no port.
    if (host.find(':') != std::string::npos)
        host = host.substr(0, host.find(':'));
    SipOutboundTarget target;
    target.fromName = cleanDisplay;
    target.fromUri = "sip:" + toBytes(callerUser) + "@" + host;
    target.toUri = "sip:" + toBytes(user) + "@" + host;
    target.routeUri = "sip:" + address + ":" + outboundPort;
    target.contactUser = toBytes(callerUser);
    target.transport = profile->transport;
    KVRCallerProfile* caller = leg->getCallerProfile();
    buildExtraHeaders(profile->sipHeaders, leg->getVariable(ZQString("sipHeader")),
                      caller != nullptr && caller->getPrivacy(), target.headers);

    KVRCause result = static_cast<KVRCause>(503);
    ProtoSIPLeg* sipLeg = dynamic_cast<ProtoSIPLeg*>(leg);
    // The wait for the stack thread is the outgoing leg's share of a new
    // call's set-up on the gateway.
    const uint64_t askedMs = siptk::monotonicMs();
    m->setupGauge.entered(siptk::SETUP_OUTGOING);
    bool waiting = true;
    bool ran = m->runOnStackThread([&] {
        m->setupGauge.left(siptk::SETUP_OUTGOING, askedMs, siptk::monotonicMs());
        waiting = false;
        siptk::CallLeg* callLeg = nullptr;
        if (m->stack()->createCallLeg(nullptr, &callLeg) != siptk::SIPTK_OK) {
            logger()->log(SIPLEG, DEBUG, "[LEG ID:%d] - Failed to create new call-leg\n", legId);
            return;
        }
        CallSessionManager::addCallProfile(callLeg, profile);
        callLegSessionPtr session(new callLegSession(0));
        session->setProfile(CallSessionManager::getCallProfile(callLeg));
        session->setCallLeg(callLeg);
        callLeg->release(); // the session holds it now
        session->leg = leg;
        session->callManager = this;
        if (sipLeg != nullptr)
            sipLeg->setCallSession(session);
        ZQMutexLock lock(session->sessionLock);
        CallSessionManager::addCallSession(callLeg, session);
        setCallLocalHosts(*callLeg, *profile.Ptr(), siptk::CALL_LEG_DIRECTION_OUTGOING);
        result = session->makeCall(target);
        if (result == KVR_CAUSE_OK) {
            logger()->log(SIPLEG, DEBUG, "[LEG ID:%d] - Call made successfully", legId);
            return;
        }
        logger()->log(SIPLEG, WARNING, "[LEG ID:%d] - Call could not be made from %s to %s", legId,
                      target.fromUri.c_str(), target.toUri.c_str());
        CallSessionManager::removeCallSession(callLeg);
        if (sipLeg != nullptr)
            sipLeg->setCallSession(callLegSessionPtr());
        callLeg->disconnect(500);
    });
    if (waiting)
        m->setupGauge.left(siptk::SETUP_OUTGOING, askedMs, siptk::monotonicMs());
    return ran ? result : static_cast<KVRCause>(503);
}
