// The registrar: SIP clients of dynamic profiles (no outbound registration,
// remote host "*") register the profile's user at the gateway with digest
// credentials; the client registration database holds one binding per
// profile ID.
//
// Threads: every REGISTER step and the one-second expiry sweep run on the
// SIP stack thread, under the profile-table lock and then the registrar
// lock. Name lookups of a REGISTER (the To and request-URI hosts of the
// domain check, a Contact host that is a name) run on resolver workers; the
// transaction is answered when the result has been posted back.
// getClientBinding, updateClientProfile and removeBinding run on any thread
// and take the registrar lock (after the profile-table lock, never before).
#ifndef KVR_PROTOCOLS_SIP_SIPREGISTRAR_H
#define KVR_PROTOCOLS_SIP_SIPREGISTRAR_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "PLQMGUtils/ZQString.h"
#include "PLQMGUtils/ZQThreadOnlyMutex.h"
#include "protocols/sip/SipDigest.h"
#include "protocols/sip/SipGuessLimiter.h"
#include "protocols/sip/sipProfile.h"
#include "protocols/sip/toolkit/SipToolkit.h"

class SipRegistrar {
public:
    // Longest binding the registrar grants, in seconds.
    static const int kMaxExpires = 3600;
    // REGISTERs waiting for name lookups; past it 503.
    static const size_t kMaxPendingLookups = 64;

    struct Binding {
        SIPProfilesPtr profile;
        int expires = 0;        // granted seconds
        long long endsAtMs = 0; // on the registrar's clock
    };

    explicit SipRegistrar(siptk::Stack* stack);
    ~SipRegistrar();
    SipRegistrar(const SipRegistrar&) = delete;
    SipRegistrar& operator=(const SipRegistrar&) = delete;

    // A received REGISTER (state 1) with the layer's reason.
    void onRegister(siptk::Transaction& transaction, int reason);
    // The transaction ended (state 11): a pending lookup is dropped.
    void transactionEnded(siptk::Transaction& transaction);

    SIPProfilesPtr getClientBinding(const ZQString& profileID);
    void updateClientProfile(SIPProfilesPtr profile);
    void removeBinding(const ZQString& profileID);
    void addBinding(SIPProfilesPtr profile, int expires, const ZQString& contact, const ZQString& port);
    void rejectRegistration(siptk::Transaction& transaction, const ZQString& profileID, int code);

    // Ends the bindings whose time ran out: registered flag cleared, binding
    // removed, the profile's address back to "*".
    void sweep();
    // Arms the one-second sweep; stack thread.
    void startSweep();
    // Warns for every dynamic profile without a password (after each read of
    // sip.xml; such profiles refuse every REGISTER).
    void warnOpenProfiles();

    // How names are looked up: starts the lookup of name and returns at once
    // (done runs later on any thread), or false when it could not start.
    // Default: the resolver's workers.
    using NameLookup = std::function<bool(const std::string& name,
                                          std::function<void(bool ok, const std::vector<std::string>& addresses)> done)>;
    void setNameLookup(NameLookup lookup) { m_lookup = std::move(lookup); }

    // Milliseconds of the registrar's clock (monotonic; tests set their own).
    void setClock(std::function<long long()> clock);
    long long now() const;
    SipNonceVerifier& verifier() { return m_verifier; }
    // Failed digest checks of REGISTERs and of challenged INVITEs.
    SipGuessLimiter& guesses() { return m_guesses; }
    size_t bindingCount();
    size_t pendingLookups() const { return m_pending.size(); }

    ZQThreadOnlyMutex lock; // the registrar lock, re-entrant

    struct Request;

private:
    void continueRegister(siptk::Transaction& transaction, Request& request);
    void authenticate(siptk::Transaction& transaction, Request& request);
    void complete(siptk::Transaction& transaction, Request& request, SIPProfilesPtr profile);
    void challenge(siptk::Transaction& transaction, bool stale);
    void lookupsDone(uint64_t id, const std::vector<std::string>& names,
                     const std::vector<std::vector<std::string>>& results);
    Binding* bindingByUser(const ZQString& userName);

    siptk::Stack* m_stack;
    std::function<long long()> m_clock;
    NameLookup m_lookup;
    SipNonceVerifier m_verifier;
    SipGuessLimiter m_guesses;
    std::map<ZQString, Binding> m_bindings;
    struct Pending;
    std::map<uint64_t, std::unique_ptr<Pending>> m_pending;
    uint64_t m_nextPending = 1;
    std::unique_ptr<siptk::Timer> m_sweepTimer;
};

// A host name as RFC 1123 allows it: labels of letters, digits and hyphens
// (not at either end), at most 63 bytes each, at most 253 in all.
bool isValidHostName(const std::string& name);
// "Sun, 06 Nov 1994 08:49:37 GMT" for a time in seconds since 1970.
std::string formatHttpDate(long long secondsSince1970);

#endif
