/*
 * Answers SIP REGISTER requests and keeps the table of clients registered here. onRegister reads
 * the request and, where host names must be resolved, parks it under an id; lookupsDone picks it
 * up again on the stack. Either way continueRegister checks domain and profile, authenticate
 * checks the digest, and complete changes the table and sends the 200. A repeating timer drops
 * bindings whose time has run out. The table and the parked requests share one lock, which must
 * allow re-entry because methods holding it call others that take it. Where this code takes the
 * configuration table's lock as well, that one comes first.
 */
#include "protocols/sip/SipRegistrar.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <set>

#include "PLQMGUtils/ZQTime.h"
#include "core/KVRLogger.h"
#include "protocols/sip/ConfigReader.h"
#include "protocols/sip/SipHelpers.h"
#include "protocols/sip/SipResolver.h"
#include "protocols/sip/sipManager.h"

namespace {

// A binding can outlive its end by about this long, since the timer's sweep is what removes it.
const uint64_t kSweepMs = 1000;

KVRLogger* logger()
{
    return KVRLogger::getInstance();
}

// The host of a request URI ("sip:user@host:port;params"); empty when it
// has none.
std::string uriHost(const std::string& uri)
{
    // Cuts from the outside in: "sip:bob:pw@host:5070;x=1" becomes "bob:pw@host:5070", then
    // "host:5070", then "host". The user part has to go before the port is looked for, or the
    // colon in "bob:pw" would be taken for the port's.
    size_t start = uri.find(':');
    if (start == std::string::npos)
        return std::string();
    ++start;
    size_t end = uri.find_first_of(";?>", start);
    std::string rest = uri.substr(start, end == std::string::npos ? std::string::npos : end - start);
    size_t at = rest.rfind('@');
    if (at != std::string::npos)
        rest = rest.substr(at + 1);
    size_t colon = rest.find(':');
    if (colon != std::string::npos)
        rest = rest.substr(0, colon);
    return rest;
}

// True for a profile whose client registers here: it does not register outward itself, and part 1
// of its remote address is a star. continueRegister answers 403 for the others.
bool isDynamic(const SIPProfiles& profile)
{
    return !profile.doRegister && profile.getRemoteAddressPart(1) == u"*";
}

std::string lowerText(std::string s)
{
    // The cast matters: std::tolower is undefined for negative values, which a plain char above
    // 127 can be.
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

} // namespace

// Checks form only, without a lookup: at most 253 characters, labels of 1 to 63 letters, digits or
// hyphens, and no hyphen at either end of a label. One trailing dot passes ("a.b."), while "a..b"
// and "." fail on the empty label.
bool isValidHostName(const std::string& name)
{
    if (name.empty() || name.size() > 253)
        return false;
    size_t label = 0;
    char previous = '.';
    for (char c : name) {
        if (c == '.') {
            if (label == 0 || previous == '-')
                return false;
            label = 0;
        } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '-') {
            if (label == 0 && c == '-')
                return false;
            if (++label > 63)
                return false;
        } else {
            return false;
        }
        previous = c;
    }
    // The loop tests a label's last character when it meets the next dot, so the final label is
    // tested here.
    return previous != '-';
}

// Turns seconds since 1970 into the text of a Date header; 0 gives "Thu, 01 Jan 1970 00:00:00
// GMT". The names come from its own tables, so the locale has no influence on them.
std::string formatHttpDate(long long seconds)
{
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    long long dayCount = seconds / 86400;
    long long rest = seconds % 86400;
    // Division truncates toward zero, so times before 1970 need a correction: -1 gives day 0 and
    // rest -1, which becomes day -1 and second 86399.
    if (rest < 0) {
        rest += 86400;
        --dayCount;
    }
    // The remainder lies between -6 and 6, so adding 11 keeps the sum positive. Day 0 gives 11 % 7
    // = 4, Thursday; day -1 gives 10 % 7 = 3, Wednesday.
    int weekday = static_cast<int>(((dayCount % 7) + 11) % 7); // 1970-01-01 was a Thursday
    // Civil date from the day count (Howard Hinnant's algorithm).
    long long z = dayCount + 719468;
    // Years start on 1 March here, which puts the leap day last; an era is 400 years, or 146097
    // days. For day 0, z is 719468, era 4, doe 135080, yoe 369 and year 1969.
    long long era = (z >= 0 ? z : z - 146096) / 146097;
    long long doe = z - era * 146097;
    long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long year = yoe + era * 400;
    long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Continuing with day 0: doy is 306 days after 1 March, mp is 1532 / 153 = 10, so day is 1 and
    // month 1. January and February belong to the following civil year, hence the step to 1970
    // below.
    long long mp = (5 * doy + 2) / 153;
    int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    if (month <= 2)
        ++year;
    char text[40];
    std::snprintf(text, sizeof text, "%s, %02d %s %04lld %02d:%02d:%02d GMT", days[weekday], day, months[month - 1],
                  year, static_cast<int>(rest / 3600), static_cast<int>(rest % 3600 / 60),
                  static_cast<int>(rest % 60));
    return text;
}

// What one REGISTER asks for, held by value so that it can wait for lookups after onRegister has
// returned.
struct SipRegistrar::Request {
    bool hasContact = false; // a star counts as present
    bool star = false;
    siptk::Party contact;
    siptk::Party to;
    std::string uriHost;
    ZQString userName;
    int expires = 3600;
    // Set when the request has expires 0 and the user has a binding. Such a request skips the
    // domain check and the test for a dynamic profile, but not the digest check.
    bool unregister = false;
    // Filled by the lookups (or directly for address literals).
    bool domainChecked = false;
    // The domain check passes when these two lists have an address in common.
    std::vector<std::string> toAddresses;
    std::vector<std::string> uriAddresses;
    std::string contactHost; // the Contact's host as an address
};

// A request waiting for its host names.
struct SipRegistrar::Pending {
    // Not owned. transactionEnded has to be called before the transaction goes away, because
    // lookupsDone uses this pointer for the answer.
    siptk::Transaction* transaction = nullptr;
    Request request;
};

SipRegistrar::SipRegistrar(siptk::Stack* stack) : m_stack(stack) {}

// Parked requests are dropped without an answer.
SipRegistrar::~SipRegistrar()
{
    ZQMutexLock guard(lock);
    m_pending.clear();
}

// The clock must count milliseconds, because binding ends are computed from it; an empty function
// brings back the system time. It is stored without the lock, so set it before requests and sweeps
// begin.
void SipRegistrar::setClock(std::function<long long()> clock)
{
    m_clock = std::move(clock);
}

long long SipRegistrar::now() const
{
    return m_clock ? m_clock() : ZQTime::GetTime64();
}

// Includes bindings that have ended but are not yet swept.
size_t SipRegistrar::bindingCount()
{
    ZQMutexLock guard(lock);
    return m_bindings.size();
}

// Searches entry by entry, as the table is keyed by profile ID and not by user name. It takes no
// lock itself: the caller must hold it for as long as it uses the pointer, which points into the
// table.
SipRegistrar::Binding* SipRegistrar::bindingByUser(const ZQString& userName)
{
    for (auto& entry : m_bindings) {
        if (entry.second.profile && entry.second.profile->userName == userName)
            return &entry.second;
    }
    return nullptr;
}

// Empty when the profile has no binding.
SIPProfilesPtr SipRegistrar::getClientBinding(const ZQString& profileID)
{
    ZQMutexLock guard(lock);
    auto it = m_bindings.find(profileID);
    return it != m_bindings.end() ? it->second.profile : SIPProfilesPtr();
}

void SipRegistrar::updateClientProfile(SIPProfilesPtr profile)
{
    if (!profile)
        return;
    ZQMutexLock guard(lock);
    auto it = m_bindings.find(profile->profileID);
    if (it == m_bindings.end())
        return;
    logger()->log(SIP, DEBUG, "Updating Client Register session profile with updated profile : %S",
                  profile->profileID.c_str());
    // Changed in place, not swapped, so that holders of the binding's profile pointer see the new
    // values too.
    it->second.profile->updateFrom(*profile.Ptr());
}

// Does nothing when the profile has no binding, so callers need not check first.
void SipRegistrar::removeBinding(const ZQString& profileID)
{
    ZQMutexLock guard(lock);
    auto it = m_bindings.find(profileID);
    if (it == m_bindings.end())
        return;
    // The client is gone: no pings or calls go to its old address.
    if (it->second.profile) {
        // The profile object can outlive its binding, so its own state has to be reset as well;
        // erasing the entry alone would leave it marked as registered.
        it->second.profile->registered = false;
        it->second.profile->resolvedAddress = ZQString("*");
    }
    m_bindings.erase(it);
}

// There is one binding per profile: a repeated REGISTER replaces the address and starts the time
// anew.
void SipRegistrar::addBinding(SIPProfilesPtr profile, int expires, const ZQString& contact, const ZQString& port)
{
    if (!profile)
        return;
    ZQMutexLock guard(lock);
    profile->registered = true;
    profile->setRemoteAddress(contact);
    profile->port = port;
    Binding binding;
    binding.profile = profile;
    binding.expires = expires;
    // Widened before multiplying, since an int product would overflow above 2147483 seconds. With
    // expires 60 and a clock at 1000000, the binding ends at 1060000.
    binding.endsAtMs = now() + static_cast<long long>(expires) * 1000;
    m_bindings[profile->profileID] = binding;
}

// Sends the refusal and, if a profile ID is given, also drops that profile's binding. The failure
// paths in authenticate pass an empty ID, so a request with a wrong password does not unregister
// the client that is really there.
void SipRegistrar::rejectRegistration(siptk::Transaction& transaction, const ZQString& profileID, int code)
{
    logger()->log(SIP, DEBUG, "Terminating Register Client Session for profile : %S", profileID.c_str());
    if (transaction.respond(code) != siptk::SIPTK_OK)
        logger()->log(SIP, WARNING, "Failed to response to the request");
    if (!profileID.isEmpty())
        removeBinding(profileID);
}

// Works in two passes because removeBinding erases from the table and would invalidate the
// iterator of the first loop. The IDs are copied, as the keys vanish with their entries.
void SipRegistrar::sweep()
{
    ZQMutexLock guard(lock);
    long long t = now();
    std::vector<ZQString> ended;
    for (auto& entry : m_bindings) {
        if (entry.second.endsAtMs <= t)
            ended.push_back(entry.first);
    }
    for (const ZQString& id : ended) {
        logger()->log(SIP, DEBUG, "Registration of the client of profile %S expired", id.c_str());
        removeBinding(id);
    }
}

// The timer is started anew after each run, so the first sweep comes one interval after the call
// and runs do not overlap.
void SipRegistrar::startSweep()
{
    if (!m_sweepTimer)
        m_sweepTimer.reset(new siptk::Timer());
    m_sweepTimer->start(kSweepMs, [this] {
        sipManager* m = sipManager::peekInstance();
        if (m != nullptr && m->configReader != nullptr) {
            // Held because the sweep writes to profile objects that can come from the
            // configuration table. It is taken before the registrar's lock, as in lookupsDone;
            // opposite orders on two threads could deadlock.
            ZQMutexLock tableLock(m->configReader->lock);
            sweep();
        } else {
            sweep();
        }
        startSweep();
    });
}

// Only logs. The refusal of a REGISTER is made in authenticate, which answers 403 when the
// password is empty.
void SipRegistrar::warnOpenProfiles()
{
    sipManager* m = sipManager::peekInstance();
    if (m == nullptr || m->configReader == nullptr)
        return;
    ZQMutexLock tableLock(m->configReader->lock);
    for (auto& entry : m->configReader->profiles) {
        const SIPProfilesPtr& p = entry.second;
        if (!p->isDefault && isDynamic(*p.Ptr()) && p->password.isEmpty())
            logger()->log(SIP, WARNING,
                          "Profile %S accepts registrations but has no password: every REGISTER and INVITE for it is refused",
                          p->profileID.c_str());
    }
}

// Forgets the parked request of a transaction that is ending. Lookups still running are not
// stopped; their results find no entry for the id and are dropped.
void SipRegistrar::transactionEnded(siptk::Transaction& transaction)
{
    ZQMutexLock guard(lock);
    for (auto it = m_pending.begin(); it != m_pending.end(); ++it) {
        if (it->second->transaction == &transaction) {
            m_pending.erase(it);
            return;
        }
    }
}

// Answers 401 with a new nonce. stale=true tells the client that only its nonce was too old, so it
// can retry with the same password without asking the user.
void SipRegistrar::challenge(siptk::Transaction& transaction, bool stale)
{
    sipManager* m = sipManager::peekInstance();
    // Must be the same text that authenticate compares with, or the client's credentials would be
    // skipped and it would be challenged again.
    std::string realm = m != nullptr ? toBytes(m->gatewayName) : std::string("KVR");
    std::string nonce = m_verifier.issue(now());
    std::string header = "WWW-Authenticate: Digest realm=\"" + realm + "\", nonce=\"" + nonce +
                         "\", algorithm=MD5, qop=\"auth\"" + (stale ? ", stale=true" : "");
    if (transaction.respond(401, nullptr, {header}) != siptk::SIPTK_OK)
        logger()->log(SIP, WARNING, "Failed to response to the request");
}

// Takes a REGISTER as it arrives, and is also called when its transaction times out; then it only
// logs and sends nothing. Otherwise the request is answered here, passed on at once, or parked for
// lookups.
void SipRegistrar::onRegister(siptk::Transaction& transaction, int reason)
{
    KVRLogger* log = logger();
    const siptk::Message* msg = transaction.receivedMessage();
    if (msg == nullptr)
        return;
    ZQMutexLock guard(lock);
    Request req;
    siptk::Party first;
    req.hasContact = msg->party(siptk::HEADERTYPE_CONTACT, 0, first);
    req.star = req.hasContact && first.star;
    bool hasTo = msg->party(siptk::HEADERTYPE_TO, 0, req.to);
    if (req.hasContact && !req.star)
        req.contact = first;
    if (req.star)
        log->log(SIP, DEBUG,
                 "transcStateChangedEvHandler:Contact Header has * - unregistration is requested(taking username "
                 "from TO field)");
    else if (!req.hasContact)
        log->log(SIP, DEBUG,
                 "transcStateChangedEvHandler:Contact Header is empty - fetch bindings case(taking username from TO "
                 "field)");
    // The user name comes from the Contact, and from the To header when there is no Contact, a
    // star, or a Contact without a user.
    bool contactUser = req.hasContact && !req.star && !req.contact.user.empty();
    if (req.hasContact && !req.star && req.contact.user.empty())
        log->log(SIP, DEBUG, "User name not found in Contact Header, using TO header of Registration request");
    const siptk::Party* user = contactUser ? &req.contact : (hasTo ? &req.to : nullptr);
    if (user == nullptr || user->user.empty()) {
        if (reason != siptk::TRANSC_REASON_TIME_OUT)
            rejectRegistration(transaction, ZQString(), 404);
        return;
    }
    req.userName = fromBytes(user->user);
    int expires = 0;
    if (!getExpires(msg, expires)) {
        log->log(SIP, DEBUG,
                 "Could not find expires value in recvd register mesg for user name : %S, taking it as >0 and "
                 "registering",
                 req.userName.c_str());
        expires = 3600;
    }
    req.expires = expires;
    if (reason == siptk::TRANSC_REASON_TIME_OUT) {
        sipManager* m = sipManager::peekInstance();
        SIPProfilesPtr p = m != nullptr && m->configReader != nullptr
                               ? m->configReader->findProfileByUser(req.userName, ZQString())
                               : SIPProfilesPtr();
        if (p)
            log->log(SIP, DEBUG, "Registration timed-out for profile %S\n", p->profileID.c_str());
        return;
    }
    if (expires == 0) {
        log->log(SIP, DEBUG, "Received UnRegistration request for userName %S\n", req.userName.c_str());
        // Nothing would change, so the 200 is sent without a digest check.
        if (bindingByUser(req.userName) == nullptr) {
            log->log(SIP, DEBUG,
                     "Received Unregistration request for un-registered user name: %S, Responding with 200OK ",
                     req.userName.c_str());
            if (transaction.respond(200, nullptr, {"Expires: 0"}) != siptk::SIPTK_OK)
                log->log(SIP, ERROR, "Failed to response to the request");
            return;
        }
        // A request without Contact but with expires 0 gets here too; complete then removes
        // nothing and only reports the binding.
        req.unregister = true;
    } else if (req.star) {
        // A star is allowed only for removal, so past this point a star implies expires 0.
        if (transaction.respond(400) != siptk::SIPTK_OK)
            log->log(SIP, WARNING, "Failed to respond by 400 to register request with expires!=0, Contact:*");
        return;
    }

    // Names to look up: the Contact host, and for a registration the hosts
    // of the domain check when the URI host is not part of the To host.
    std::vector<std::string> names;
    if (req.hasContact && !req.star) {
        // An address literal needs no lookup and is used as it stands; a malformed name is refused
        // before it reaches the resolver.
        if (isHostName(fromBytes(req.contact.host))) {
            if (!isValidHostName(req.contact.host)) {
                transaction.respond(400);
                return;
            }
            names.push_back(req.contact.host);
        } else {
            req.contactHost = req.contact.host;
        }
    }
    if (!req.unregister) {
        req.uriHost = uriHost(msg->requestUri());
        // With either host absent there is nothing to compare, and the check counts as passed.
        if (req.uriHost.empty()) {
            log->log(SIP, INFO, "Couldn't get host address from request URI.");
            req.domainChecked = true;
        } else if (req.to.host.empty()) {
            log->log(SIP, INFO, "Couldn't get host address from To header field.");
            req.domainChecked = true;
        } else if (lowerText(req.to.host).find(lowerText(req.uriHost)) != std::string::npos) {
            // For example, To host "PBX.office.lan" contains URI host "office.lan" once both are
            // in lower case, so no lookup is needed.
            req.domainChecked = true;
        } else {
            for (const std::string* host : {&req.to.host, &req.uriHost}) {
                // Compares pointers, not texts, to choose the list that belongs to the host at
                // hand.
                std::vector<std::string>& out = host == &req.to.host ? req.toAddresses : req.uriAddresses;
                if (!isHostName(fromBytes(*host)))
                    out.push_back(*host);
                else if (isValidHostName(*host))
                    names.push_back(*host);
                // A text that is no host name has no addresses.
            }
        }
    }
    // Without names the request is finished within this call, still under the lock.
    if (names.empty()) {
        continueRegister(transaction, req);
        return;
    }
    // Bounds the number of requests waiting on the resolver; further ones get 503 at once.
    if (m_pending.size() >= kMaxPendingLookups) {
        transaction.respond(503);
        return;
    }
    // The callbacks carry this number instead of the transaction's pointer: a transaction may end
    // meanwhile and its address be used again, while numbers are not reused.
    uint64_t id = m_nextPending++;
    std::unique_ptr<Pending> pending(new Pending);
    pending->transaction = &transaction;
    pending->request = req;
    m_pending[id] = std::move(pending);

    // One worker per name; the last one to finish posts the results back.
    struct Gather {
        // Guards the results and the counter, which callbacks on different threads may touch at
        // once.
        ZQThreadOnlyMutex mutex;
        std::vector<std::string> names;
        std::vector<std::vector<std::string>> results;
        size_t left = 0;
    };
    auto gather = std::make_shared<Gather>();
    gather->names = names;
    gather->results.resize(names.size());
    // Set in full before the first lookup starts, since a callback may run while the loop is still
    // going; counting up along the way could reach zero too early.
    gather->left = names.size();
    siptk::Stack* stack = m_stack;
    for (size_t i = 0; i < names.size(); ++i) {
        auto done = [this, stack, gather, i, id](bool ok, const std::vector<std::string>& addresses) {
            bool last;
            {
                ZQMutexLock g(gather->mutex);
                if (ok)
                    gather->results[i] = addresses;
                // Exactly one callback sees zero: with two names the counter goes from 2 to 1 to
                // 0.
                last = --gather->left == 0;
            }
            // Posted instead of called, because done can also run inside onRegister, while it
            // holds the lock.
            if (last && stack != nullptr)
                stack->post([this, gather, id] { lookupsDone(id, gather->names, gather->results); });
        };
        bool started = m_lookup ? m_lookup(names[i], done)
                                : sipres::lookupAsync(sipres::LOOKUP_HOST_NAME, names[i], done);
        // A lookup that did not start counts as failed. Otherwise the counter would never reach
        // zero and the request would stay parked until its transaction ends. A lookup that returns
        // false must not call done itself.
        if (!started)
            done(false, std::vector<std::string>());
    }
}

// Resumes a parked request. results[i] holds the addresses of names[i] and is empty when that
// lookup failed.
void SipRegistrar::lookupsDone(uint64_t id, const std::vector<std::string>& names,
                               const std::vector<std::vector<std::string>>& results)
{
    sipManager* m = sipManager::peekInstance();
    if (m == nullptr || m->configReader == nullptr)
        return;
    ZQMutexLock tableLock(m->configReader->lock);
    ZQMutexLock guard(lock);
    auto it = m_pending.find(id);
    if (it == m_pending.end())
        return; // the transaction ended meanwhile
    // Taken out of the table before any answer is sent, so that a transactionEnded caused by the
    // answer cannot destroy the request still in use here.
    std::unique_ptr<Pending> pending = std::move(it->second);
    m_pending.erase(it);
    Request& req = pending->request;
    for (size_t i = 0; i < names.size(); ++i) {
        // Separate tests, not alternatives: one name may be the Contact, To and URI host at once.
        // The Contact uses just the first address, while the domain check keeps them all.
        if (req.hasContact && !req.star && names[i] == req.contact.host)
            req.contactHost = results[i].empty() ? std::string() : results[i].front();
        if (!req.domainChecked && names[i] == req.to.host)
            req.toAddresses = results[i];
        if (!req.domainChecked && names[i] == req.uriHost)
            req.uriAddresses = results[i];
    }
    // An unresolved Contact ends the request here; unresolved To or URI hosts leave an empty list,
    // which continueRegister answers with 404.
    if (req.hasContact && !req.star && req.contactHost.empty()) {
        logger()->log(SIP, DEBUG, "Error : could not resolve the address (%s) of the Contact", req.contact.host.c_str());
        pending->transaction->respond(400);
        return;
    }
    continueRegister(*pending->transaction, req);
}

// The caller holds the lock. A removal goes straight to the digest check; a registration must
// first pass the domain check and belong to a dynamic profile.
void SipRegistrar::continueRegister(siptk::Transaction& transaction, Request& req)
{
    KVRLogger* log = logger();
    if (req.unregister) {
        authenticate(transaction, req);
        return;
    }
    if (!req.domainChecked) {
        bool same = false;
        // One common address is enough: lists {A, B} and {B, C} match on B. An empty list matches
        // nothing.
        for (const std::string& a : req.toAddresses) {
            for (const std::string& b : req.uriAddresses)
                same = same || a == b;
        }
        if (!same) {
            if (transaction.respond(404) != siptk::SIPTK_OK)
                log->log(SIP, WARNING,
                         "Failed to respond by 404 to register request where To: host is not in same domain as of "
                         "requestURI");
            return;
        }
    }
    sipManager* m = sipManager::peekInstance();
    SIPProfilesPtr profile = m != nullptr && m->configReader != nullptr
                                 ? m->configReader->findProfileByUser(req.userName, ZQString())
                                 : SIPProfilesPtr();
    if (!profile) {
        log->log(SIP, DEBUG, "Profile not found - Terminating the Register Request for username : %S",
                 req.userName.c_str());
        rejectRegistration(transaction, ZQString(), 404);
        return;
    }
    if (isDynamic(*profile.Ptr()))
        authenticate(transaction, req);
    else
        rejectRegistration(transaction, profile->profileID, 403);
}

// Checks the digest credentials in the request and ends in complete, a refusal or a new challenge.
// The caller holds the lock.
void SipRegistrar::authenticate(siptk::Transaction& transaction, Request& req)
{
    KVRLogger* log = logger();
    const siptk::Message* msg = transaction.receivedMessage();
    sipManager* m = sipManager::peekInstance();
    SIPProfilesPtr profile;
    // The bound profile is tried first, so a client can still unregister when the configuration no
    // longer finds its user name.
    if (Binding* b = bindingByUser(req.userName))
        profile = b->profile;
    if (!profile && m != nullptr && m->configReader != nullptr)
        profile = m->configReader->findProfileByUser(req.userName, ZQString());
    if (!profile) {
        log->log(SIP, ERROR, "transcAuthCompletedEventHandler:sipProfile is NULL!! #########Bug?????");
        rejectRegistration(transaction, ZQString(), 404);
        return;
    }
    // Without a password anyone could take the profile's calls.
    if (profile->password.isEmpty()) {
        log->log(SIP, DEBUG, "Registration refused for profile %S: it has no password", profile->profileID.c_str());
        rejectRegistration(transaction, ZQString(), 403);
        return;
    }
    std::string realm = m != nullptr ? toBytes(m->gatewayName) : std::string("KVR");
    unsigned count = msg->headerCount(siptk::HEADERTYPE_AUTHORIZATION);
    std::string source = SipGuessLimiter::sourceHost(msg->sourceAddress());
    std::string user = toBytes(req.userName);
    // Too many wrong guesses lately: refused without a check.
    if (count > 0 && m_guesses.blocked(source, user, now())) {
        rejectRegistration(transaction, ZQString(), 403);
        return;
    }
    bool offered = false;
    // Remembers an outdated nonce while the remaining headers are tried: a later valid one still
    // succeeds, otherwise the challenge carries the mark.
    bool stale = false;
    for (unsigned i = 0; i < count; ++i) {
        DigestCredentials c;
        // A request may carry credentials for several realms or algorithms, so unusable ones are
        // passed over instead of refused.
        if (!parseDigestCredentials(msg->headerValue(siptk::HEADERTYPE_AUTHORIZATION, i), c))
            continue;
        if (c.realm != realm)
            continue;
        // A missing algorithm means MD5 in digest authentication.
        if (!c.algorithm.empty() && lowerText(c.algorithm) != "md5") {
            log->log(SIP, ERROR, "Algorithm is not supported \n");
            continue;
        }
        // Without qop the response is computed by the older formula, which leaves out the nonce
        // count and client nonce.
        bool withQop = !c.qop.empty();
        if (withQop && lowerText(c.qop) != "auth")
            continue;
        offered = true;
        SipNonceVerifier::Result r = m_verifier.check(c.nonce, now());
        if (r == SipNonceVerifier::NONCE_STALE) {
            stale = true;
            continue;
        }
        if (r != SipNonceVerifier::NONCE_OK)
            continue;
        std::string password = toBytes(profile->password);
        char ha1[33], expected[33];
        computeDigestHA1("md5", c.userName.c_str(), c.realm.c_str(), password.c_str(), c.nonce.c_str(), nullptr, ha1);
        computeDigestResponse(ha1, c.nonce.c_str(), c.nonceCount.c_str(), c.clientNonce.c_str(),
                              withQop ? c.qop.c_str() : nullptr, "REGISTER", c.uri.c_str(), nullptr, expected);
        std::fill(password.begin(), password.end(), '\0');
        // Put in lower case first, because hex digits may arrive in either case.
        bool matched = digestEquals(lowerText(c.response), expected);
        log->log(SIP, DEBUG, "Digest response of user name %s %s", c.userName.c_str(),
                 matched ? "matched" : "did not match");
        if (!matched) {
            log->log(SIP, DEBUG, "Registration authorization failed, userName : %S", req.userName.c_str());
            // Counted per source host and user name, the same pair that blocked is asked about.
            // The first mismatch ends the request; further headers are not tried.
            m_guesses.failed(source, user, now());
            rejectRegistration(transaction, ZQString(), 403);
            return;
        }
        // Called only once the response has matched. The nonce may have gone stale since check,
        // and then the client gets another challenge instead of a refusal.
        r = m_verifier.accept(c.nonce, withQop, c.nonceCount, now());
        if (r == SipNonceVerifier::NONCE_STALE) {
            challenge(transaction, true);
            return;
        }
        if (r != SipNonceVerifier::NONCE_OK) {
            log->log(SIP, WARNING, "Registration refused: nonce reused by user name %S", req.userName.c_str());
            rejectRegistration(transaction, ZQString(), 403);
            return;
        }
        complete(transaction, req, profile);
        return;
    }
    if (!offered || stale || count > 0)
        log->log(SIP, DEBUG, "Register Auth credentials not found, userName : %S", req.userName.c_str());
    // Also reached when every nonce offered was neither valid nor stale; the client then gets a
    // fresh one without the stale mark.
    challenge(transaction, stale);
}

// Three cases after a successful check: a Contact with time left registers, a Contact or star with
// expires 0 unregisters, and no Contact only reports the binding. The caller holds the lock, as
// the table is read here directly.
void SipRegistrar::complete(siptk::Transaction& transaction, Request& req, SIPProfilesPtr profile)
{
    KVRLogger* log = logger();
    const siptk::Message* msg = transaction.receivedMessage();
    ZQString contactText;
    ZQString portText;
    if (req.hasContact && !req.star) {
        contactText = fromBytes(req.contactHost);
        // -1 means the Contact named no port. The address text then stays without one, and 5060 is
        // stored only as the binding's separate port.
        if (req.contact.port != -1) {
            portText = ZQString::toString(req.contact.port);
            contactText += ZQString(":") + portText;
        }
    } else {
        log->log(SIP, DEBUG,
                 req.star ? "transcAuthCompletedEventHandler:Contact Header has * - taking host address from VIA Field"
                          : "transcAuthCompletedEventHandler:Contact Header is empty - taking host address from VIA "
                            "Field");
        contactText = getViaAddress(msg);
    }
    int expires = req.expires;
    if (req.hasContact && expires > 0) {
        // The shortened time is also what the 200 reports, so the client knows when to refresh.
        if (expires > kMaxExpires)
            expires = kMaxExpires;
        if (portText.isEmpty())
            portText = ZQString("5060");
        log->log(SIP, DEBUG, "Registration successful for profile %S\n", profile->profileID.c_str());
        addBinding(profile, expires, contactText, portText);
    } else if (req.hasContact) {
        // A removal counts only from the address that is bound. From another one the binding
        // stays, though the answer is still 200.
        if (!isSameAddress(contactText, profile->resolvedAddress)) {
            log->log(SIP, DEBUG, "UnRegistration request recvd from different machine for profile %S\n",
                     profile->profileID.c_str());
        } else {
            log->log(SIP, DEBUG, "UnRegistration successful for profile %S\n", profile->profileID.c_str());
            removeBinding(profile->profileID);
        }
        expires = 0;
    } else {
        auto it = m_bindings.find(profile->profileID);
        expires = 0;
        if (it != m_bindings.end()) {
            // Rounds up to whole seconds: 1 ms left gives 1, 2001 ms give 3, and exactly 0 gives
            // 0.
            long long left = (it->second.endsAtMs - now() + 999) / 1000;
            expires = left > 0 ? static_cast<int>(left) : 0;
        }
    }
    std::vector<std::string> headers;
    headers.push_back("Expires: " + std::to_string(expires));
    // Read after the table was changed: a new registration is listed, and a removed one, whose
    // address is now a star, is not.
    if (profile->registered) {
        headers.push_back("Contact: <sip:" + toBytes(profile->resolvedAddress) + ">;expires=" +
                          std::to_string(expires));
        headers.push_back("Date: " + formatHttpDate(static_cast<long long>(ZQTime::getCurrentTime())));
    }
    if (transaction.respond(200, nullptr, headers) != siptk::SIPTK_OK)
        log->log(SIP, WARNING, "transcAuthCompletedEventHandler:Failed to response to the request");
}
