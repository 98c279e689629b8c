// Requests outside a dialog and the OPTIONS keep-alive pings.
//
// Every event runs on the SIP stack thread: OPTIONS is answered 200, INFO
// 481, REGISTER goes to the registrar, every other method gets 501; the
// answers to the pings set each profile's availability. sendOptionsPing runs on the stack thread too
// (the ping timer), with the profile-table lock held.
#ifndef KVR_PROTOCOLS_SIP_SIPTRANSACTIONMANAGER_H
#define KVR_PROTOCOLS_SIP_SIPTRANSACTIONMANAGER_H

#include <functional>

#include "PLQMGUtils/ZQString.h"
#include "protocols/sip/sipProfile.h"
#include "protocols/sip/toolkit/SipToolkit.h"

// The application handle of one ping's transaction; freed when the
// transaction terminates.
struct SipPingContext {
    int done = 0;
    ZQString profileID;
};

class SipTransactionManager : public siptk::TransactionEvents {
public:
    explicit SipTransactionManager(siptk::Stack* stack);
    ~SipTransactionManager() override;
    SipTransactionManager(const SipTransactionManager&) = delete;
    SipTransactionManager& operator=(const SipTransactionManager&) = delete;

    void installTransactionHandlers();

    // 1 for an empty pointer, -8 when the destination is not known yet ("*"),
    // the layer's status when it refused, 0 when the ping was sent.
    int sendOptionsPing(SIPProfilesPtr profile);

    void transcStateChangedEvHandler(siptk::Transaction& transaction, void* appHandle, int state, int reason);

    // siptk::TransactionEvents
    void stateChanged(siptk::Transaction& transaction, void* appHandle, int state, int reason) override;
    void messageToSend(siptk::Transaction& transaction, void* appHandle, siptk::OutgoingRequest& request) override;

    // Pings whose context is still held (for tests).
    int livePings() const { return m_livePings; }

    // Milliseconds of the clock that dates the pings' answers (monotonic;
    // tests set their own). Stack thread.
    void setClock(std::function<long long()> clock) { m_clock = std::move(clock); }

private:
    long long now() const;

    siptk::Stack* m_stack;
    std::function<long long()> m_clock;
    int m_livePings = 0;
};

#endif
