// The SIP call leg: origination, answer, hang-up and lifetime.
#include "protocols/sip/SIPCallLeg.h"

#include <cctype>

#include "core/IkvrPluginManager.h"
#include "core/KVRLogger.h"
#include "protocols/sip/CallSessionManager.h"
#include "protocols/sip/ConfigReader.h"
#include "protocols/sip/SipCallEvents.h"
#include "protocols/sip/SipHelpers.h"
#include "protocols/sip/sipManager.h"

namespace {

// Shorthand for the process-wide logger; each call asks KVRLogger for the instance, so nothing is
// cached here.
KVRLogger* logger()
{
    return KVRLogger::getInstance();
}

// Shared by all legs and set through setPluginManager. While it is null, canMakeCodec still says
// yes but newCodec and setCodecs can make nothing.
IkvrPluginManager* g_pluginManager = nullptr;

// SIP status codes used as hang-up causes: createCall returns 404 for a bad destination or profile
// and 500 when the stack is not ready.
const KVRCause kNotFound = static_cast<KVRCause>(404);
const KVRCause kInternal = static_cast<KVRCause>(500);

// Cuts the text at each '@' and drops empty pieces, so "alice@trunk" gives two parts while
// "@trunk" and "trunk@" give one. createCall chooses the form of the destination by the number of
// parts.
std::vector<ZQString> splitAt(const ZQString& text)
{
    std::vector<ZQString> parts;
    std::string bytes = toBytes(text);
    size_t start = 0;
    // The test is <= so that a text ending in '@' makes one last pass with an empty piece; substr
    // at the very end is valid and gives "".
    while (start <= bytes.size()) {
        size_t at = bytes.find('@', start);
        std::string part = bytes.substr(start, at == std::string::npos ? std::string::npos : at - start);
        if (!part.empty())
            parts.push_back(fromBytes(part));
        if (at == std::string::npos)
            break;
        start = at + 1;
    }
    return parts;
}

// The token characters of RFC 3261: letters, digits and the listed marks. Empty text is refused,
// as a header needs a name.
bool isToken(const std::string& text)
{
    if (text.empty())
        return false;
    for (unsigned char c : text) {
        if (std::isalnum(c) == 0 && std::string("-.!%*_+`'~").find(static_cast<char>(c)) == std::string::npos)
            return false;
    }
    return true;
}

std::string lower(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

} // namespace

bool isValidSipUser(const ZQString& user)
{
    std::string u = toBytes(user);
    if (u.empty() || u.size() > 128)
        return false;
    // Each byte must be an allowed character or begin a complete escape. In "a%41b" the '%' at
    // index 1 takes "41" with it and the scan goes on at 'b'; "a%4" is refused because two hex
    // digits must follow.
    for (size_t i = 0; i < u.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(u[i]);
        if (std::isalnum(c) != 0 || std::string("-_.!~*'()&=+$,;?/").find(static_cast<char>(c)) != std::string::npos)
            continue;
        if (c == '%' && i + 2 < u.size() && std::isxdigit(static_cast<unsigned char>(u[i + 1])) != 0 &&
            std::isxdigit(static_cast<unsigned char>(u[i + 2])) != 0) {
            i += 2;
            continue;
        }
        return false;
    }
    return true;
}

bool isValidSipHost(const ZQString& host)
{
    std::string h = toBytes(host);
    // The first colon splits name from port. A second colon lands in the port text and fails the
    // digit check, so IPv6 addresses are refused.
    size_t colon = h.find(':');
    std::string name = h.substr(0, colon);
    if (colon != std::string::npos) {
        std::string port = h.substr(colon + 1);
        // The order of the tests matters: stoi would throw on empty or non-numeric text and on a
        // number too large for int, and the earlier tests let through only one to five digits.
        // "70000" passes those and is refused by the range.
        if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
            std::stoi(port) < 1 || std::stoi(port) > 65535)
            return false;
    }
    if (name.empty() || name.size() > 253)
        return false;
    // Labels of letters, digits and hyphens (a dotted IPv4 address is one
    // such name too), not starting or ending with a hyphen.
    size_t start = 0;
    while (start <= name.size()) {
        size_t dot = name.find('.', start);
        std::string label = name.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        // An empty label means a leading, doubled or trailing dot, so "host." and "a..b" are
        // refused. 63 per label and 253 for the name are the DNS limits.
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return false;
        for (unsigned char c : label)
            if (std::isalnum(c) == 0 && c != '-')
                return false;
        if (dot == std::string::npos)
            break;
        start = dot + 1;
    }
    return true;
}

bool isAllowedExtraHeader(const std::string& name, const std::string& value)
{
    if (!isToken(name))
        return false;
    // The length is given explicitly because the NUL would otherwise end the literal and be left
    // out of the search. A line break in the value would let it start a further header in the
    // message.
    if (value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
        return false;
    // Lower-case names to match the lowered input, with the compact forms beside the long ones:
    // "v" is Via just as "via" is, so both must be refused.
    static const char* const kStackHeaders[] = {"via", "v", "from", "f", "to", "t", "call-id", "i", "cseq",
                                                "contact", "m", "max-forwards", "content-length", "l",
                                                "content-type", "c", "content-encoding", "e", "content-disposition",
                                                "content-language", "route", "record-route", "authorization",
                                                "proxy-authorization"};
    std::string l = lower(name);
    for (const char* h : kStackHeaders)
        if (l == h)
            return false;
    return true;
}

void ProtoSIPLeg::setPluginManager(IkvrPluginManager* manager)
{
    g_pluginManager = manager;
}

// Answers from the factory list without making a codec. A true result with no manager does not
// mean newCodec will succeed.
bool ProtoSIPLeg::canMakeCodec(const ZQString& name)
{
    IkvrPluginManager* plugins = g_pluginManager;
    if (plugins == nullptr)
        return true;
    return plugins->hasCodecFactory(name);
}

// The manager is looked up once here and may be null; the methods that use it check for that, and
// createCall looks again.
ProtoSIPLeg::ProtoSIPLeg() : m_sipManager(sipManager::peekInstance()), m_media(*this) {}

// Detaches the leg from its call session, which other holders may keep alive after the leg is
// gone.
ProtoSIPLeg::~ProtoSIPLeg()
{
    logger()->log(SIPLEG, DEBUG, "[LEG ID:%d] - deleting sip leg\n", getId());
    endSetupWait();
    callLegSessionPtr session = getCallSession();
    if (session) {
        // The RTP sessions deliver into this leg's media queue: they stop
        // before the leg goes.
        session->closeMedia();
        // Table removal and clearing the back pointer happen under one hold of the session's lock,
        // so code using that lock never sees one without the other. The local session pointer
        // outlives this lock, which is a member of the session.
        ZQMutexLock lock(session->sessionLock);
        if (session->inCallTable())
            CallSessionManager::removeCallSession(session->callLeg);
        session->leg = nullptr;
    }
    setCallSession(callLegSessionPtr());
}

void ProtoSIPLeg::setCallSession(const callLegSessionPtr& session)
{
    // Declared before the guard so that it is destroyed after it: if this was the last reference,
    // the old session is torn down with m_sessionMutex already released.
    callLegSessionPtr former;
    ZQMutexLock guard(m_sessionMutex);
    former = m_callSession;
    m_callSession = session;
}

// Returns a counted copy, so the caller can use the session without the mutex even if
// setCallSession replaces it meanwhile. The result may be empty.
callLegSessionPtr ProtoSIPLeg::getCallSession()
{
    ZQMutexLock guard(m_sessionMutex);
    return m_callSession;
}

void ProtoSIPLeg::reset(bool flushDtmf)
{
    KVRCallLeg::reset(flushDtmf);
    m_media.reset();
}

void ProtoSIPLeg::startSetupWait(uint64_t sinceMs, bool enter)
{
    // Zero marks "no wait running" in m_setupWaitSinceMs, so it cannot serve as a start time.
    if (m_sipManager == nullptr || sinceMs == 0)
        return;
    // Counted in before the time is published; otherwise the leg's thread could end the wait and
    // count out first.
    if (enter)
        m_sipManager->setupGauge.entered(siptk::SETUP_LEG_START);
    m_setupWaitSinceMs.store(sinceMs, std::memory_order_release);
}

void ProtoSIPLeg::endSetupWait()
{
    // The exchange hands the start time to one caller and leaves zero for the rest. The handlers
    // and the destructor can therefore all call this, and the gauge is left once for each wait.
    uint64_t since = m_setupWaitSinceMs.exchange(0, std::memory_order_acq_rel);
    if (since != 0 && m_sipManager != nullptr)
        m_sipManager->setupGauge.left(siptk::SETUP_LEG_START, since, siptk::monotonicMs());
}

// Moves an inbound leg from start to ringing, and ringHandler moves it on to send/receive.
// Outbound legs are not advanced by these handlers.
KVRStatus ProtoSIPLeg::startHandler()
{
    endSetupWait();
    if (testFlag(INBOUND))
        setState(CS_RING);
    return 0;
}

KVRStatus ProtoSIPLeg::ringHandler()
{
    endSetupWait();
    if (testFlag(INBOUND))
        setState(CS_SENDRECV);
    return 0;
}

// Media is closed first, then the leg leaves the manager's table, then the SIP side is
// disconnected. hangupCall does the last two steps as well, so both can run for the same call.
KVRStatus ProtoSIPLeg::hangupHandler()
{
    endSetupWait();
    callLegSessionPtr session = getCallSession();
    logger()->log(SIPLEG, DEBUG, "[LEG ID:%d] - hangupHandler called...%S", getId(),
                  session ? session->profileId.c_str() : u"");
    if (session)
        session->closeMedia();
    if (m_sipManager != nullptr)
        m_sipManager->removeCallLegEntry(getuuid());
    if (session)
        session->disconnect();
    return 0;
}

KVRStatus ProtoSIPLeg::resetHandler()
{
    return 0;
}

KVRStatus ProtoSIPLeg::executeHandler()
{
    endSetupWait();
    logger()->log(SIPLEG, DEBUG, "[LEG ID:%d] - executeHandler called...\n", getId());
    return 0;
}

KVRStatus ProtoSIPLeg::sendrecvHandler()
{
    endSetupWait();
    logger()->log(SIPLEG, DEBUG, "[LEG ID:%d] - sendrecvHandler called...\n", getId());
    return 0;
}

KVRStatus ProtoSIPLeg::holdHandler()
{
    logger()->log(SIPLEG, DEBUG, "[LEG ID:%d] - holdHandler called...\n", getId());
    return 0;
}

// Turns the profile's destNum into a user and a profile id and hands them to the call session
// manager. Accepted forms are user@profile, user@host[:port], user@host[:port]@default and
// user@domain@profile. A host without a profile of its own gets one copied from the default
// profile.
KVRCause ProtoSIPLeg::createCall(KVRCallerProfile* profile)
{
    if (profile == nullptr) {
        logger()->log(CORE, ERROR, "KVR ASSERT [%s:%d]", "SIPCallLeg", 98);
        return kNotFound;
    }
    setState(CS_START);
    setCallerProfile(profile);
    m_callerProfile = profile;
    // A leg built before the SIP manager existed has a null m_sipManager, so the instance is
    // looked up again here.
    sipManager* manager = m_sipManager != nullptr ? m_sipManager : sipManager::peekInstance();
    if (manager == nullptr || !manager->stackInitialized.load(std::memory_order_acquire) ||
        manager->callSessionMgr == nullptr)
        return kInternal;
    ZQString destination = getProfileField(ZQString("destNum"));
    std::vector<ZQString> parts = splitAt(destination);
    ZQString user;
    ZQString profileId;
    ZQString host;
    bool adHoc = false;
    // "default" in any case names the default profile, whatever case
    // sip.xml gave its id.
    SIPProfilesPtr defaultProfile =
        manager->configReader != nullptr ? manager->configReader->findDefaultProfile() : SIPProfilesPtr();
    // A known profile wins over a host of the same name: "alice@trunk" uses profile trunk if it
    // resolves, and otherwise treats trunk as a host.
    if (parts.size() == 2) {
        user = parts[0];
        if (defaultProfile && parts[1].equalsIgnoreCase(ZQString("default"))) {
            profileId = defaultProfile->profileID;
        } else if (resolveProfile(parts[1], SIPProfilesPtr())) {
            profileId = parts[1];
        } else {
            host = parts[1];
            adHoc = true;
        }
    } else if (parts.size() == 3) {
        if (parts[2].equalsIgnoreCase(ZQString("default"))) {
            user = parts[0];
            host = parts[1];
            adHoc = true;
        } else {
            user = fromBytes(toBytes(parts[0]) + "@" + toBytes(parts[1]));
            profileId = parts[2];
        }
    }
    if (adHoc) {
        // Outside text becomes a profile id and a destination host: only a
        // host name or an address with an optional port.
        if (!isValidSipHost(host)) {
            logger()->log(SIPLEG, ERROR, "[LEG ID:%d] - Invalid argumets for SIP createCall %S", getId(),
                          destination.c_str());
            return kNotFound;
        }
        profileId = fromBytes("default@" + toBytes(host));
        if (!resolveProfile(profileId, SIPProfilesPtr())) {
            SIPProfilesPtr base =
                defaultProfile ? resolveProfile(defaultProfile->profileID, defaultProfile) : SIPProfilesPtr();
            if (!base || manager->configReader == nullptr) {
                logger()->log(SIPLEG, WARNING, "[LEG ID:%d] - Default profile not configured, not making call to %S",
                              getId(), destination.c_str());
                return kNotFound;
            }
            // Works on a copy because the default profile is shared with other calls; changing its
            // host in place would redirect them.
            SIPProfilesPtr copy(new SIPProfiles(*base.Ptr()));
            copy->profileID = profileId;
            copy->isDefault = false;
            copy->setRemoteHost(host);
            ZQString hostOnly = copy->getRemoteAddressPart(1);
            ZQString port = copy->getRemoteAddressPart(2);
            copy->port = port.isEmpty() ? ZQString("5060") : port;
            copy->hostName = hostOnly;
            copy->remoteIsName = isHostName(hostOnly);
            copy->setRemoteAddress(copy->remoteIsName ? resolveAddress(hostOnly) : hostOnly);
            // Taken only once the copy is complete, so the address is resolved without holding the
            // configuration lock and other threads never find a half-filled profile.
            ZQMutexLock lock(manager->configReader->lock);
            manager->configReader->replaceProfile(profileId, copy);
        }
        setProfileField(ZQString("destNum"), fromBytes(toBytes(user) + "@" + toBytes(profileId)));
    }
    // Also catches destinations with neither two nor three parts: "alice" alone sets no user above
    // and ends here with 404.
    if (user.isEmpty() || user.equals(ZQString("default"))) {
        logger()->log(SIPLEG, ERROR, "[LEG ID:%d] - Invalid argumets for SIP createCall %S", getId(),
                      destination.c_str());
        return kNotFound;
    }
    return manager->callSessionMgr->makeCallToProfile(user, profileId, this);
}

// The cause is not used. With no session attached, only the leg's table entry is removed.
KVRStatus ProtoSIPLeg::hangupCall(KVRCause)
{
    callLegSessionPtr session = getCallSession();
    logger()->log(SIPLEG, DEBUG, "[LEG ID:%d] - hangupCall called...%S", getId(),
                  session ? session->profileId.c_str() : u"");
    if (m_sipManager != nullptr)
        m_sipManager->removeCallLegEntry(getuuid());
    if (session)
        session->disconnect();
    return 0;
}

// The local pointer keeps the session alive for the whole call while the media path works on the
// raw pointer, which is null when the leg has no session. writeRawFrame and SendDtmfEvent do the
// same.
KVRStatus ProtoSIPLeg::readRawFrame(KVRFrame* frame)
{
    callLegSessionPtr session = getCallSession();
    return m_media.readRawFrame(session.Ptr(), frame);
}

KVRStatus ProtoSIPLeg::writeRawFrame(KVRFrame* frame)
{
    callLegSessionPtr session = getCallSession();
    return m_media.writeRawFrame(session.Ptr(), frame);
}

KVRStatus ProtoSIPLeg::SendDtmfEvent(const char* digits)
{
    callLegSessionPtr session = getCallSession();
    return m_media.SendDtmfEvent(session.Ptr(), digits);
}

// Gives an empty pointer when no manager is set, so callers must test the result.
KVRCodecPtr ProtoSIPLeg::newCodec(const ZQString& name)
{
    IkvrPluginManager* plugins = g_pluginManager;
    return plugins != nullptr ? plugins->getNewCodec(name) : KVRCodecPtr();
}

// Carries the workflow's signals to the SIP side of an inbound call; outbound legs ignore them and
// return 0.
KVRStatus ProtoSIPLeg::indicate(KVRCallLegIndications indication)
{
    if (!testFlag(INBOUND))
        return 0;
    callLegSessionPtr session = getCallSession();
    switch (indication) {
    case KVR_IND_ANSWER:
        logger()->log(SIPLEG, DEBUG, "[LEG ID:%d] - Call answered\n", getId());
        // One flag covers both answer indications, so whichever comes first answers and a repeat
        // does nothing. It is set before the attempt, so a failed answer is not tried again.
        if (m_answerSent)
            break;
        m_answerSent = true;
        if (!session || !session->answerCall()) {
            // An answer that could not be built refuses the call with 500,
            // or 503 when the media ports ran out.
            hangup(session ? session->answerFailureCause() : static_cast<KVRCause>(500), __FILE__, __LINE__);
        }
        break;
    case KVR_IND_REMOTE_ANSWER:
        // The ANSWERED flag is tested too, since the leg may have been marked answered without
        // passing through here.
        if (testFlag(ANSWERED) || m_answerSent)
            break;
        m_answerSent = true;
        if (session) {
            session->answer();
        } else {
            hangup(static_cast<KVRCause>(500), __FILE__, __LINE__);
        }
        break;
    case KVR_IND_PROGRESS:
        logger()->log(SIPLEG, DEBUG, "[LEG ID:%d] - Call in progress\n", getId());
        break;
    case KVR_IND_REMOTE_RINGING:
        if (session)
            session->sendRinging();
        break;
    default:
        break;
    }
    return 0;
}

void ProtoSIPLeg::setAudioDumpDir(const ZQString& dir)
{
    m_audioDumpDir = dir;
}

ZQString ProtoSIPLeg::getAudioDumpDir()
{
    return m_audioDumpDir;
}

namespace {
// An empty directory gives an empty file name rather than a path at the file system root. The
// names passed in bring their own leading slash.
ZQString dumpName(const ZQString& dir, const char* name)
{
    return dir.isEmpty() ? ZQString() : fromBytes(toBytes(dir) + name);
}
} // namespace

ZQString ProtoSIPLeg::getAudioPropsFileName()
{
    return dumpName(m_audioDumpDir, "/FromJuxAudioProps.txt");
}

ZQString ProtoSIPLeg::getIncomingAudioFileName()
{
    return dumpName(m_audioDumpDir, "/FromJuxIncomingAudioData.flv");
}

ZQString ProtoSIPLeg::getDecodedAudioFileName()
{
    return dumpName(m_audioDumpDir, "/FromJuxDecodedAudioData.flv");
}

ZQString ProtoSIPLeg::getOutgoingAudioFileName()
{
    return dumpName(m_audioDumpDir, "/FromJuxOutgoingAudioData.flv");
}

bool ProtoSIPLeg::setCodecs(const ZQString& readCodec, const ZQString& writeCodec, const ZQString& videoCodec)
{
    IkvrPluginManager* plugins = g_pluginManager;
    bool ok = true;
    // Makes and sets one codec: 0 read, 1 write, 2 video. A failure only clears ok and returns
    // from the lambda, so the later codecs are still installed and those already set stay in
    // place.
    auto install = [&](const ZQString& name, int which) {
        if (name.isEmpty()) {
            // An empty video name just means a call without video; an empty read or write name is
            // a failure.
            if (which != 2)
                ok = false;
            return;
        }
        KVRCodecPtr codec = plugins != nullptr ? plugins->getNewCodec(name) : KVRCodecPtr();
        if (!codec) {
            ok = false;
            return;
        }
        KVRStatus status = which == 0 ? setReadCodec(codec) : which == 1 ? setWriteCodec(codec) : setVideoCodec(codec);
        if (status != 0)
            ok = false;
    };
    install(readCodec, 0);
    install(writeCodec, 1);
    install(videoCodec, 2);
    return ok;
}
