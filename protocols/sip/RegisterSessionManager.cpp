/*
 * Drives one toolkit registration client for each profile that is registered outbound.
 * registerProfile builds the header texts, enters a session in the table under its client pointer
 * and starts the request; the toolkit then reports back through the reg callbacks, which look the
 * session up by that same pointer. A failure leads to scheduleRetry, whose timer sends again on
 * the same client, while unregisterProfile sends with expiry 0 and leaves the removal to the state
 * callback. installEventHandlers has to run before the first registration, or no callback arrives
 * here. State changes, expiry and the retry timer take the profile-table lock first and the table
 * lock second.
 */
#include "protocols/sip/RegisterSessionManager.h"

#include <optional>

#include "core/KVRLogger.h"
#include "protocols/sip/ConfigReader.h"
#include "protocols/sip/SipDigest.h"
#include "protocols/sip/SipHelpers.h"
#include "protocols/sip/sipManager.h"

namespace {

KVRLogger* logger()
{
    return KVRLogger::getInstance();
}

// Null while the SIP manager or its configuration reader does not exist; callers then go on
// without the profile-table lock.
ZQThreadOnlyMutex* tableLock()
{
    sipManager* m = sipManager::peekInstance();
    return m != nullptr && m->configReader != nullptr ? &m->configReader->lock : nullptr;
}

// Takes the profile-table lock, when there is a table, into guard.
void lockProfileTable(std::optional<ZQMutexLock>& guard)
{
    // The guard belongs to the caller, so the lock is held until the caller's scope ends, not just
    // until this function returns.
    if (ZQThreadOnlyMutex* mutex = tableLock())
        guard.emplace(*mutex);
}

} // namespace

// Returns the current delay and doubles the stored one: 30, 60, 120, 240, 480, then 600, because
// 480 * 2 = 960 is above the maximum. From there it stays at 600 until reset.
int RegistrationRetry::next()
{
    int delay = m_next;
    m_next = m_next * 2 > kMaxSeconds ? kMaxSeconds : m_next * 2;
    return delay;
}

// The registrar named in the headers and the host the request is sent to may differ: the SIP
// domain is preferred for the names, while the outbound host and port are always taken from the
// remote address.
RegistrationTexts buildRegistrationTexts(const SIPProfiles& p, const ZQString& localAddress, int sipPort)
{
    RegistrationTexts t;
    ZQString registrar = p.sipDomain.isEmpty() ? p.remoteAddress : p.sipDomain;
    t.from = buildPartyHeader(SIP_PARTY_FROM, p.displayName, p.userName, registrar, ZQString());
    t.to = buildPartyHeader(SIP_PARTY_TO, ZQString(), p.userName, registrar, ZQString());
    ZQString contact = buildPartyHeader(SIP_PARTY_CONTACT, ZQString(), p.userName, localAddress,
                                        ZQString::toString(sipPort));
    // buildPartyHeader returns a whole header line, but the contact is wanted without the header
    // name, so the text is cut at the opening angle bracket.
    int open = contact.indexOf(u'<');
    t.contact = open >= 0 ? contact.substring(open, -1) : contact;
    t.requestUri = ZQString("sip:") + registrar;
    // A remote address "host:5070" gives host "host" and port 5070; without a colon the SIP
    // default port 5060 is used.
    int colon = p.remoteAddress.indexOf(u':');
    t.outboundHost = colon < 0 ? p.remoteAddress : p.remoteAddress.substring(0, colon);
    t.outboundPort = colon < 0 ? 5060 : p.remoteAddress.substring(colon + 1, -1).atoi();
    return t;
}

RegisterSessionManager::RegisterSessionManager(siptk::Stack* stack) : m_stack(stack) {}

// The stack holds a plain pointer to this object, which must be withdrawn before the object goes
// away.
RegisterSessionManager::~RegisterSessionManager()
{
    if (m_stack != nullptr)
        m_stack->setRegClientEvents(nullptr);
}

void RegisterSessionManager::installEventHandlers()
{
    if (m_stack == nullptr) {
        logger()->log(SIP, DEBUG, "Failed to set application callbacks");
        return;
    }
    m_stack->setRegClientEvents(this);
}

size_t RegisterSessionManager::size()
{
    ZQMutexLock guard(lock);
    return m_table.size();
}

registerSessionPtr RegisterSessionManager::find(siptk::RegClient* client)
{
    ZQMutexLock guard(lock);
    auto it = m_table.find(client);
    return it != m_table.end() ? it->second : registerSessionPtr();
}

// Sessions that are un-registering are passed over, so a profile can be registered anew while its
// old client still waits for the answer to its last request. If several sessions match, the last
// in table order is returned.
registerSessionPtr RegisterSessionManager::findById(const ZQString& profileID)
{
    ZQMutexLock guard(lock);
    registerSessionPtr found;
    for (auto& entry : m_table) {
        if (!entry.second->unregistering && entry.second->profile->profileID == profileID)
            found = entry.second;
    }
    return found;
}

SIPProfilesPtr RegisterSessionManager::getRegisteredProfile(const ZQString& profileID)
{
    registerSessionPtr s = findById(profileID);
    return s ? s->profile : SIPProfilesPtr();
}

// find takes the same lock again, which works because the table lock is re-entrant. The flag is
// set on the session's own copy of the profile.
void RegisterSessionManager::setRegistered(siptk::RegClient* client, bool registered)
{
    ZQMutexLock guard(lock);
    registerSessionPtr s = find(client);
    if (s)
        s->profile->registered = registered;
}

// Accepts a client that is not in the table, and null. The entry goes before the client is
// terminated, so a lookup made from then on finds no session. A caller that still needs the
// session must hold its own registerSessionPtr.
void RegisterSessionManager::terminate(siptk::RegClient* client)
{
    ZQMutexLock guard(lock);
    auto it = m_table.find(client);
    if (it != m_table.end()) {
        if (it->second->retryTimer)
            it->second->retryTimer->cancel();
        it->second->client = nullptr;
        m_table.erase(it);
    }
    if (client != nullptr)
        client->terminate();
}

void RegisterSessionManager::registerProfile(SIPProfilesPtr profile)
{
    if (!profile || m_stack == nullptr)
        return;
    std::optional<ZQMutexLock> tables;
    lockProfileTable(tables);
    KVRLogger* log = logger();
    sipManager* m = sipManager::getInstance();
    // A configured global address goes into the contact in place of the local interface address.
    ZQString local = !profile->globalAddress.isEmpty() ? profile->globalAddress
                                                       : m->getInterfaceForDestination(profile->remoteAddress);
    RegistrationTexts texts = buildRegistrationTexts(*profile.Ptr(), local, m->sipPort.load());
    siptk::RegClient* client = nullptr;
    if (m_stack->createRegClient(nullptr, &client) != siptk::SIPTK_OK) {
        log->log(SIP, DEBUG, "Failed to create new register-client");
        return;
    }
    log->log(SIP, DEBUG, " Setting call outbound details : Addr : %S, port : %d", texts.outboundHost.c_str(),
             texts.outboundPort);
    registerSessionPtr session(new registerSession());
    // The session works on a copy, so its registered flag and error count do not touch the
    // caller's profile.
    session->profile = SIPProfilesPtr(new SIPProfiles(*profile.Ptr()));
    session->profile->registered = false;
    session->profile->registrationErrors = 0;
    session->client = client;
    {
        // The entry must exist before make is called, because regMessageToSend and regCredentials
        // find the session through the table.
        ZQMutexLock guard(lock);
        m_table[client] = session;
    }
    siptk::RegClient::Settings s;
    s.from = toBytes(texts.from);
    s.to = toBytes(texts.to);
    s.requestUri = toBytes(texts.requestUri);
    s.contact = toBytes(texts.contact);
    s.expires = m->registrationExpiration.load();
    s.outboundHost = toBytes(texts.outboundHost);
    s.outboundPort = texts.outboundPort;
    // Any transport other than TCP is sent as UDP.
    s.transport = profile->transport == siptk::TRANSPORT_TCP ? siptk::TRANSPORT_TCP : siptk::TRANSPORT_UDP;
    if (client->make(s) != siptk::SIPTK_OK) {
        log->log(SIP, DEBUG, "Register request failed for register-client");
        terminate(client);
    }
}

// A profile that is not registered has nothing to withdraw at the server and is dropped at once.
// Otherwise a request with expiry 0 goes out and the session stays until regStateChanged sees its
// outcome.
void RegisterSessionManager::unregisterProfile(SIPProfilesPtr profile)
{
    if (!profile)
        return;
    ZQMutexLock guard(lock);
    registerSessionPtr s = findById(profile->profileID);
    if (!s || s->client == nullptr)
        return;
    if (!s->profile->registered) {
        terminate(s->client);
        return;
    }
    logger()->log(SIP, DEBUG, "Setting profile : %S state to UnRegistering", profile->profileID.c_str());
    // From here findById no longer returns this session, and a retry that still fires does
    // nothing.
    s->unregistering = true;
    if (s->retryTimer)
        s->retryTimer->cancel();
    s->client->setExpires(0);
    if (s->client->registerAgain() != siptk::SIPTK_OK)
        terminate(s->client);
}

void RegisterSessionManager::updateProfile(SIPProfilesPtr profile)
{
    if (!profile)
        return;
    ZQMutexLock guard(lock);
    registerSessionPtr s = findById(profile->profileID);
    if (!s)
        return;
    logger()->log(SIP, DEBUG, "Updating Server Register session profile with updated profile : %S",
                  profile->profileID.c_str());
    s->profile->updateFrom(*profile.Ptr());
}

// Starts the session's timer with the next delay, creating the timer on first use. The delay is in
// seconds and the timer takes milliseconds, so 30 becomes 30000.
void RegisterSessionManager::scheduleRetry(registerSessionPtr session)
{
    if (!session->retryTimer)
        session->retryTimer = std::make_shared<siptk::Timer>();
    int delay = session->retry.next();
    logger()->log(SIP, INFO, "Registration of profile %S is tried again in %d seconds",
                  session->profile->profileID.c_str(), delay);
    siptk::RegClient* client = session->client;
    // The captured client pointer serves only as a table key: the session may have been terminated
    // in the meantime, and then the lookup fails and the pointer is not used.
    session->retryTimer->start(static_cast<uint64_t>(delay) * 1000, [this, client] {
        std::optional<ZQMutexLock> tables;
    lockProfileTable(tables);
        ZQMutexLock guard(lock);
        registerSessionPtr s = find(client);
        if (!s || s->unregistering || s->client == nullptr)
            return;
        // Each new attempt gets the full number of challenges again. If the request cannot even be
        // sent, the next try is scheduled with the longer delay.
        s->profile->registrationErrors = 0;
        if (s->client->registerAgain() != siptk::SIPTK_OK)
            scheduleRetry(s);
    });
}

// The local session pointer keeps the session alive through a terminate in any branch. Expiry 0 on
// the client marks an un-registration, for which success and failure both end the client.
void RegisterSessionManager::regStateChanged(siptk::RegClient& client, int state, int reason)
{
    std::optional<ZQMutexLock> tables;
    lockProfileTable(tables);
    ZQMutexLock guard(lock);
    KVRLogger* log = logger();
    registerSessionPtr s = find(&client);
    ZQString id = s ? s->profile->profileID : ZQString();
    bool unregistration = client.expires() == 0;
    switch (state) {
    case siptk::REG_CLIENT_STATE_FAILED:
    case siptk::REG_CLIENT_STATE_MSG_SEND_FAILURE:
        log->log(SIP, ERROR, "Registration failed for profile - %S!!!", id.c_str());
        if (unregistration || !s) {
            terminate(&client);
        } else {
            s->profile->registered = false;
            scheduleRetry(s);
        }
        break;
    case siptk::REG_CLIENT_STATE_REGISTERED:
        if (unregistration) {
            log->log(SIP, DEBUG, "UnRegisteration done for Profile : %S", id.c_str());
            terminate(&client);
        } else if (s) {
            s->profile->registered = true;
            s->profile->registrationErrors = 0;
            // After a success the next failure starts again at 30 seconds.
            s->retry.reset();
            log->log(SIP, DEBUG, "The registration succeeded for profile - %S\n\n", id.c_str());
        }
        break;
    case siptk::REG_CLIENT_STATE_UNAUTHENTICATED:
        // A renewed nonce is no refusal of the credentials.
        if (s && reason != siptk::REG_REASON_STALE)
            ++s->profile->registrationErrors;
        if (client.authenticate() != siptk::SIPTK_OK)
            log->log(SIP, DEBUG, "Failed to Authenticate the register-client");
        break;
    case siptk::REG_CLIENT_STATE_REGISTERING:
        // The error count grows with each challenge that is not merely stale, so the tenth one in
        // a row stops the attempt here, when the request answering it is reported. This breaks the
        // loop a server would cause by refusing the same password again and again.
        if (s && s->profile->registrationErrors >= kMaxChallenges) {
            log->log(SIP, ERROR, "Too many errors Registering Profile %S, not trying anymore", id.c_str());
            s->profile->registered = false;
            terminate(&client);
            break;
        }
        if (s)
            log->log(SIP, DEBUG, "Registering state for profile : %S", id.c_str());
        break;
    default:
        if (unregistration)
            terminate(&client);
        break;
    }
}

void RegisterSessionManager::regMessageToSend(siptk::RegClient& client, siptk::OutgoingRequest& request)
{
    registerSessionPtr s = find(&client);
    if (!s) {
        logger()->log(SIP, DEBUG, "Error getting session for registration\n");
        return;
    }
    sipManager* m = sipManager::getInstance();
    ZQString address = !s->profile->globalAddress.isEmpty()
                           ? s->profile->globalAddress
                           : m->getInterfaceForDestination(s->profile->localAddress);
    // The Via host is given without a port, so "host:5060" is cut to "host".
    int colon = address.indexOf(u':');
    if (colon >= 0)
        address = address.substring(0, colon);
    request.viaHost = toBytes(address);
}

// Returning false leaves both output strings untouched. The password is handed out only for a
// realm that realmAccepted allows for this profile.
bool RegisterSessionManager::regCredentials(siptk::RegClient& client, const std::string& realm,
                                            std::string& userName, std::string& password)
{
    registerSessionPtr s = find(&client);
    if (!s)
        return false;
    const SIPProfiles& p = *s->profile.Ptr();
    if (!realmAccepted(p, realm)) {
        logger()->log(SIP, WARNING, "No credentials given for realm %s to the challenge of profile %S",
                      realm.c_str(), p.profileID.c_str());
        return false;
    }
    // The plain user name stands in when the profile has no separate authentication name.
    userName = toBytes(p.authUserName.isEmpty() ? p.userName : p.authUserName);
    password = toBytes(p.password);
    return true;
}

// Refreshes a registration whose time is running out. The registered flag stays set while the
// refresh is under way and is cleared only if the request cannot be sent, which also ends the
// session.
void RegisterSessionManager::regObjectExpired(siptk::RegClient& client)
{
    std::optional<ZQMutexLock> tables;
    lockProfileTable(tables);
    ZQMutexLock guard(lock);
    registerSessionPtr s = find(&client);
    if (!s) {
        logger()->log(SIP, DEBUG, "Error : Could not find the registration session");
        return;
    }
    if (client.registerAgain() == siptk::SIPTK_OK) {
        logger()->log(SIP, DEBUG, "sent (re)-registeration again (registration refresh) %S\n",
                      s->profile->profileID.c_str());
        return;
    }
    s->profile->registered = false;
    logger()->log(SIP, DEBUG, "Could not re-register on server after registeration timeout %S\n",
                  s->profile->profileID.c_str());
    terminate(&client);
}
