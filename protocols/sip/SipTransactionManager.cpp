/*
 * Pings SIP profiles with OPTIONS and answers the requests that arrive as transactions of their
 * own. sendOptionsPing creates a client transaction whose application handle is a heap-allocated
 * SipPingContext; messageToSend then fills in the Via and Contact host, and the state events bring
 * back the outcome, which moves the profile from PENDING to UP or DOWN. The context is looked up
 * by profile ID on each event, so a profile may vanish while its ping is under way.
 * installTransactionHandlers has to run before events can arrive, and the destructor takes the
 * registration back so that the stack keeps no pointer to a deleted object.
 */
#include "protocols/sip/SipTransactionManager.h"

#include "PLQMGUtils/ZQTime.h"
#include "core/KVRLogger.h"
#include "protocols/sip/CallSessionManager.h"
#include "protocols/sip/ConfigReader.h"
#include "protocols/sip/SipHelpers.h"
#include "protocols/sip/SipRegistrar.h"
#include "protocols/sip/sipManager.h"

namespace {

// Five minutes. A ping that fails within this time of the last answer marks the profile down but
// leaves its calls alone.
const long long kSilenceLimitMs = 300000;
const uint32_t kPingCSeq = 20;
const int kDestinationUnknown = -8;

KVRLogger* logger()
{
    return KVRLogger::getInstance();
}

} // namespace

SipTransactionManager::SipTransactionManager(siptk::Stack* stack) : m_stack(stack) {}

long long SipTransactionManager::now() const
{
    return m_clock ? m_clock() : ZQTime::GetTime64();
}

SipTransactionManager::~SipTransactionManager()
{
    if (m_stack != nullptr)
        m_stack->setTransactionEvents(nullptr);
}

void SipTransactionManager::installTransactionHandlers()
{
    if (m_stack == nullptr) {
        logger()->log(SIP, DEBUG, "Failed to set application callbacks");
        return;
    }
    m_stack->setTransactionEvents(this);
}

void SipTransactionManager::stateChanged(siptk::Transaction& transaction, void* appHandle, int state, int reason)
{
    transcStateChangedEvHandler(transaction, appHandle, state, reason);
}

void SipTransactionManager::transcStateChangedEvHandler(siptk::Transaction& transaction, void* appHandle, int state,
                                                        int reason)
{
    sipManager* m = sipManager::getInstance();
    ConfigReader* reader = m->configReader;
    if (reader == nullptr)
        return;
    ZQMutexLock lock(reader->lock);
    std::string method = transaction.method();
    SipPingContext* ping = static_cast<SipPingContext*>(appHandle);

    // An arriving OPTIONS request is handled further down; the other OPTIONS events concern a ping
    // or the end of a request answered here. Without a context there is no profile to update, so
    // such an event is only logged.
    if (method == "OPTIONS" && state != siptk::TRANSC_STATE_SERVER_GEN_REQUEST_RCVD) {
        if (ping == nullptr) {
            logger()->log(SIP, DEBUG, "Transcation method : %s, state : %d reason : %d", method.c_str(), state,
                          reason);
            return;
        }
        if (ping->done != 0)
            return;
        SIPProfilesPtr profile = reader->findProfile(ping->profileID);
        // The status code is not looked at: a 404 counts as much as a 200, since either shows that
        // the far end is reachable.
        if (profile && state == siptk::TRANSC_STATE_CLIENT_GEN_FINAL_RESPONSE_RCVD) {
            profile->availability = SIP_AVAILABILITY_UP;
            profile->lastSeen = now();
            profile->lastSeenValid = true;
        }
        // Still PENDING here means that no final response came, as one would have set UP. With the
        // last answer at 1000000 ms, an end at 1300000 only marks the profile down, while one at
        // 1300001 also hangs up its calls. A profile that has not answered yet has lastSeenValid
        // false and is only marked down.
        if (state == siptk::TRANSC_STATE_TERMINATED) {
            if (profile && profile->availability == SIP_AVAILABILITY_PENDING) {
                profile->availability = SIP_AVAILABILITY_DOWN;
                if (profile->lastSeenValid && now() - profile->lastSeen > kSilenceLimitMs) {
                    logger()->log(SIP, ERROR, "Profile %S Not available anymore (last seen before %d msecs)\n",
                                  profile->profileID.c_str(), static_cast<int>(kSilenceLimitMs));
                    // Keeps the next failed pings of the same outage from hanging up again; the
                    // next answer sets it back to true.
                    profile->lastSeenValid = false;
                    if (m->callSessionMgr != nullptr)
                        m->callSessionMgr->hangupProfileCalls(profile);
                }
            }
            // Freed at termination whether or not the profile still exists.
            ping->done = 1;
            // Detached before the delete, so that a further event on this transaction would find
            // null and not freed memory.
            transaction.setAppHandle(nullptr);
            delete ping;
            --m_livePings;
        }
        return;
    }

    if (method == "OPTIONS") {
        if (ping != nullptr)
            logger()->log(SIP, DEBUG, "Transcation method : %s, state : %d reason : %d appInfo : %S", method.c_str(),
                          state, reason, ping->profileID.c_str());
        else
            logger()->log(SIP, DEBUG, "Transcation method : %s, state : %d reason : %d", method.c_str(), state,
                          reason);
    }
    if (method == "REGISTER" && state == siptk::TRANSC_STATE_TERMINATED && !transaction.isClient()) {
        if (m->registrar != nullptr)
            m->registrar->transactionEnded(transaction);
        return;
    }
    if (state != siptk::TRANSC_STATE_SERVER_GEN_REQUEST_RCVD)
        return;
    if (method == "REGISTER") {
        if (m->registrar != nullptr) {
            // Taken while the profile table's lock is already held. Code that needs both locks
            // must take them in this order, or two threads can block each other.
            ZQMutexLock registrarLock(m->registrar->lock);
            m->registrar->onRegister(transaction, reason);
        } else if (transaction.respond(501) != siptk::SIPTK_OK) {
            logger()->log(SIP, ERROR, "Failed to response to the request");
        }
    } else if (method == "OPTIONS") {
        int rv = transaction.respond(200);
        if (rv != siptk::SIPTK_OK)
            logger()->log(SIP, ERROR, "Failed to response to the OPTIONS request; rv=%d", rv);
    } else if (method == "INFO") {
        // 481 says that no such call or transaction exists: INFO belongs inside a dialog, and a
        // request that reaches this handler has none.
        int rv = transaction.respond(481);
        if (rv != siptk::SIPTK_OK)
            logger()->log(SIP, ERROR, "Failed to response to the INFO request; rv=%d", rv);
    } else if (transaction.respond(501) != siptk::SIPTK_OK) {
        logger()->log(SIP, ERROR, "Failed to response to the request");
    }
}

void SipTransactionManager::messageToSend(siptk::Transaction& transaction, void* appHandle,
                                          siptk::OutgoingRequest& request)
{
    SipPingContext* ping = static_cast<SipPingContext*>(appHandle);
    if (request.method != "OPTIONS" || ping == nullptr || ping->done != 0 || !transaction.isClient())
        return;
    sipManager* m = sipManager::getInstance();
    if (m->configReader == nullptr)
        return;
    SIPProfilesPtr profile = m->configReader->findProfile(ping->profileID);
    if (!profile)
        return;
    ZQString address =
        !profile->globalAddress.isEmpty() ? profile->globalAddress : m->getInterfaceForDestination(profile->localAddress);
    if (address.isEmpty())
        return;
    std::string host = toBytes(address);
    // Via and Contact take the bare host here, so a port is cut off: "gateway:5060" becomes
    // "gateway".
    int colon = address.indexOf(u':');
    if (colon >= 0)
        host = toBytes(address.substring(0, colon));
    request.viaHost = host;
    request.contactHost = host;
}

int SipTransactionManager::sendOptionsPing(SIPProfilesPtr profile)
{
    if (!profile)
        return 1;
    sipManager* m = sipManager::getInstance();
    SIPProfilesPtr used = profile;
    // A profile whose client registered with the gateway pings the client at
    // its bound address.
    if (!profile->doRegister && m->registrar != nullptr) {
        SIPProfilesPtr bound = m->registrar->getClientBinding(profile->profileID);
        if (bound)
            used = bound;
    }
    // A profile that registers with a remote server is pinged at that server's address, the others
    // at the address resolved for them. "*" or an empty string means that nothing can be reached
    // yet, for example before the client has registered.
    ZQString destination = used->doRegister ? used->remoteAddress : used->resolvedAddress;
    if (destination == u"*" || destination.isEmpty()) {
        logger()->log(SIP, DEBUG, "Remote SIP address not initialize yet for Profile %S\n", used->profileID.c_str());
        return kDestinationUnknown;
    }
    ZQString port = ZQString::toString(m->sipPort.load(std::memory_order_relaxed));
    ZQString from = buildPartyHeader(SIP_PARTY_FROM, ZQString(), used->userName, destination, port);
    ZQString to = buildPartyHeader(SIP_PARTY_TO, ZQString(), used->userName, destination, port);
    std::string uri = "sip:" + toBytes(destination);
    if (used->transport == siptk::TRANSPORT_TCP)
        uri += ";transport=tcp";

    SipPingContext* context = new SipPingContext;
    context->profileID = used->profileID;
    siptk::Transaction* transaction = nullptr;
    // A missing stack is treated like one that is not running, so both take the same way out,
    // which frees the context that no transaction has taken over.
    int rv = m_stack != nullptr ? m_stack->createTransaction(context, &transaction) : siptk::SIPTK_NOT_RUNNING;
    if (rv != siptk::SIPTK_OK) {
        logger()->log(SIP, DEBUG, "Transaction for Ping could not be created for profile : %S",
                      used->profileID.c_str());
        delete context;
        return rv;
    }
    ++m_livePings;
    rv = transaction->make(toBytes(from), toBytes(to), uri, kPingCSeq, "OPTIONS");
    if (rv != siptk::SIPTK_OK) {
        logger()->log(SIP, DEBUG, "Ping(OPTIONS) could not be sent for profile : %S", used->profileID.c_str());
        transaction->terminate();
        delete context;
        --m_livePings;
        return rv;
    }
    // Set only once the request has been made, so a ping that could not be sent leaves the
    // previous availability standing.
    used->availability = SIP_AVAILABILITY_PENDING;
    return 0;
}
