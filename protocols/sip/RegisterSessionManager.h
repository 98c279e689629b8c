// Outbound registration: registering profiles (doRegister) register their
// user with the SIP server at their remote address, answer its digest
// challenges with the profile's credentials, refresh before the granted time
// runs out, retry after a failure and un-register at shut-down and on
// changes. The server registration database maps each registration client
// to its registerSession, which holds the registration's own copy of the
// profile (registered flag, error count).
//
// Threads: everything runs on the SIP stack thread (reload and shut-down
// post their calls there); getRegisteredProfile may be called on any
// thread. Locks: the profile-table lock before the table lock.
#ifndef KVR_PROTOCOLS_SIP_REGISTERSESSIONMANAGER_H
#define KVR_PROTOCOLS_SIP_REGISTERSESSIONMANAGER_H

#include <map>
#include <memory>

#include "PLQMGUtils/ZQObject.h"
#include "PLQMGUtils/ZQString.h"
#include "PLQMGUtils/ZQThreadOnlyMutex.h"
#include "protocols/sip/sipProfile.h"
#include "protocols/sip/toolkit/SipToolkit.h"

// Delays between attempts after failed registrations: 30 s, doubling to
// at most 600 s, back to 30 s after a success.
class RegistrationRetry {
public:
    static const int kFirstSeconds = 30;
    static const int kMaxSeconds = 600;
    int next();
    void reset() { m_next = kFirstSeconds; }

private:
    int m_next = kFirstSeconds;
};

// The texts of a profile's REGISTER.
struct RegistrationTexts {
    ZQString from;       // whole header line
    ZQString to;         // whole header line
    ZQString contact;    // "<sip:user@local:port>"
    ZQString requestUri; // "sip:" + registrar
    ZQString outboundHost;
    int outboundPort = 5060;
};
RegistrationTexts buildRegistrationTexts(const SIPProfiles& profile, const ZQString& localAddress, int sipPort);

class registerSession : public ZQObject {
public:
    SIPProfilesPtr profile; // the registration's own copy
    bool unregistering = false;
    siptk::RegClient* client = nullptr;
    RegistrationRetry retry;
    std::shared_ptr<siptk::Timer> retryTimer;
};

class registerSessionPtr : public ZQPtr<registerSession> {
public:
    registerSessionPtr(registerSession* session = nullptr) : ZQPtr<registerSession>(session) {}
    registerSessionPtr(const registerSessionPtr& other) = default;
    registerSessionPtr& operator=(const registerSessionPtr& other) = default;
    ~registerSessionPtr() override = default;
};

class RegisterSessionManager : public siptk::RegClientEvents {
public:
    static const int kMaxChallenges = 10;

    explicit RegisterSessionManager(siptk::Stack* stack);
    ~RegisterSessionManager() override;
    RegisterSessionManager(const RegisterSessionManager&) = delete;
    RegisterSessionManager& operator=(const RegisterSessionManager&) = delete;

    void installEventHandlers();
    void registerProfile(SIPProfilesPtr profile);
    void unregisterProfile(SIPProfilesPtr profile);
    void updateProfile(SIPProfilesPtr profile);
    SIPProfilesPtr getRegisteredProfile(const ZQString& profileID);
    void setRegistered(siptk::RegClient* client, bool registered);
    void terminate(siptk::RegClient* client);
    size_t size();

    // siptk::RegClientEvents
    void regStateChanged(siptk::RegClient& client, int state, int reason) override;
    void regMessageToSend(siptk::RegClient& client, siptk::OutgoingRequest& request) override;
    bool regCredentials(siptk::RegClient& client, const std::string& realm, std::string& userName,
                        std::string& password) override;
    void regObjectExpired(siptk::RegClient& client) override;

    ZQThreadOnlyMutex lock; // the table lock, re-entrant

private:
    registerSessionPtr find(siptk::RegClient* client);
    registerSessionPtr findById(const ZQString& profileID);
    void scheduleRetry(registerSessionPtr session);

    siptk::Stack* m_stack;
    std::map<siptk::RegClient*, registerSessionPtr> m_table;
};

#endif
