// KVRCallLegManager: owns every live call leg of the process.
//
// A protocol plug-in, a control request or a bridge node asks it for a new
// leg of a protocol (request); it checks that the gateway may take one, has
// the protocol's factory make it, numbers it and files it under its uuid.
// When the leg's thread ends the leg comes back through cleanupLeg, which
// unfiles it, counts its hang-up cause, waits until no other thread uses it
// and deletes it through its virtual destructor. The manager also hangs up
// every leg at shutdown and carries a pending stop or restart of the gateway
// until the last leg is gone.
//
// Threads: every operation may be called on any thread. cleanupLeg runs on
// the ending leg's own thread (or on the creator's thread for a leg that was
// never launched) and never holds the lock while it waits or deletes.
//
// Lock order: the manager's lock is taken first (first of three: manager,
// leg state lock, event distributor). While holding it the
// manager takes a leg's state lock (hangupAllLegs), which in turn takes the
// event distributor's lock and a controller's own locks. Nothing that holds
// a leg's state lock, the distributor's lock or a controller's lock may wait
// for the manager's lock.
//
// Ownership: the instance is made by the first getInstance and never
// destroyed. A leg belongs to the manager from request until cleanupLeg.
// Other threads keep a leg alive by raising its in-use count: take it with
// locateAndUse, which raises the count under the manager's lock, so that
// cleanupLeg cannot delete the leg between the lookup and the use.
#ifndef KVR_CORE_PLQMGCALLLEGMANAGER_H
#define KVR_CORE_PLQMGCALLLEGMANAGER_H

#include <atomic>
#include <cstdint>
#include <map>
#include <vector>

#include "PLQMGUtils/KVRTHash.h"
#include "PLQMGUtils/ZQConditionSignal.h"
#include "PLQMGUtils/ZQString.h"
#include "PLQMGUtils/ZQThreadAnnotations.h"
#include "PLQMGUtils/ZQThreadOnlyMutex.h"
#include "core/KVRCause.h"
#include "core/KVRTypes.h"

class KVRCallLeg;

// A leg held by a thread that did not create it: the leg's in-use count is
// raised while the holder lives, so the manager does not delete the leg.
// Move-only; empty when the lookup found nothing.
class KVRCallLegUse {
public:
    KVRCallLegUse() : m_leg(nullptr) {}
    // Takes over a count that the caller has already raised on leg.
    explicit KVRCallLegUse(KVRCallLeg* leg) : m_leg(leg) {}
    KVRCallLegUse(KVRCallLegUse&& other) noexcept : m_leg(other.m_leg) { other.m_leg = nullptr; }
    KVRCallLegUse& operator=(KVRCallLegUse&& other) noexcept;
    KVRCallLegUse(const KVRCallLegUse&) = delete;
    KVRCallLegUse& operator=(const KVRCallLegUse&) = delete;
    ~KVRCallLegUse() { reset(); }

    KVRCallLeg* get() const { return m_leg; }
    KVRCallLeg* operator->() const { return m_leg; }
    explicit operator bool() const { return m_leg != nullptr; }
    // Lowers the count now; the holder is empty afterwards.
    void reset();

private:
    KVRCallLeg* m_leg;
};

class KVRCallLegManager {
public:
    static KVRCallLegManager* getInstance();

    // A new leg of the protocol, numbered and filed but not started; null
    // with the reason in cause (503 not ready, deactivated or stop pending;
    // 400 no protocol; 417 over the limit; 500 no leg from the factory).
    // cause is 200 on success.
    KVRCallLeg* request(const ZQString& protocol, KVRCause& cause);
    // Unfiles, counts and deletes the leg once no other thread uses it.
    // Called once per leg. The leg is gone when it returns.
    void cleanupLeg(KVRCallLeg* leg);

    // The filed leg, without raising its in-use count: the pointer is only
    // safe while something else keeps the leg alive. Prefer locateAndUse.
    KVRCallLeg* locate(const ZQString& uuid);
    KVRCallLeg* locate(int id);
    // The filed leg with its in-use count raised under the manager's lock;
    // empty when no such leg is filed.
    KVRCallLegUse locateAndUse(const ZQString& uuid);
    KVRCallLegUse locateAndUse(int id);

    // Hangs up every filed leg and waits up to 100 s (setHangupAllWait) for
    // them to go. The legs still existing when it gives up (0 when all went).
    unsigned int hangupAllLegs(KVRCause cause);
    // Closes the gateway to new legs and asks for a stop (restart false) or
    // restart now, or after the last leg when legs are live. The shutdown
    // control's answer when asked now, else true.
    bool setToShutDown(bool restart);

    void setLimit(unsigned int limit);
    unsigned int getLimit();
    // Live legs.
    unsigned int count();
    // The id the next leg will get.
    unsigned int callLegId();
    // Legs made and not yet deleted.
    unsigned int existingCount();

    // The leg list (protocol filter ignoring case; empty for all). 0.
    KVRStatus getAllLegsInfo(const ZQString& filter, std::vector<ZQString>& output);
    // Legs per hang-up cause since start. 0.
    KVRStatus getCallDetails(std::vector<ZQString>& output);

    // How long a leg may sit in one state without being signalled before it
    // is ended with 504 (300000 ms). Tests shorten it.
    void setIdleTimeout(uint32_t milliseconds) { m_idleTimeoutMs.store(milliseconds, std::memory_order_relaxed); }
    uint32_t getIdleTimeout() const { return m_idleTimeoutMs.load(std::memory_order_relaxed); }
    // How long hangupAllLegs waits for the legs to go (100000 ms). Tests
    // shorten it.
    void setHangupAllWait(uint32_t milliseconds) { m_hangupWaitMs.store(milliseconds, std::memory_order_relaxed); }

private:
    KVRCallLegManager();
    KVRCallLegManager(const KVRCallLegManager&) = delete;
    KVRCallLegManager& operator=(const KVRCallLegManager&) = delete;

    // Asks the process host to stop or restart.
    static bool requestStop(bool restart);

    KVRTHash<KVRCallLeg*> m_legs GUARDED_BY(m_lock);
    // First in the lock order; see the file comment.
    ZQThreadOnlyMutex m_lock;
    unsigned int m_liveCount GUARDED_BY(m_lock);
    // Legs being made by a factory, counted against the limit.
    unsigned int m_reserved GUARDED_BY(m_lock);
    // Read without the lock by hangupAllLegs' wait, hence atomic.
    std::atomic<unsigned int> m_existingCount;
    unsigned int m_limit GUARDED_BY(m_lock);
    unsigned int m_nextId GUARDED_BY(m_lock);
    std::map<unsigned int, ZQString> m_uuidById GUARDED_BY(m_lock);
    std::map<KVRCause, unsigned int> m_legsByCause GUARDED_BY(m_lock);
    bool m_stopPending GUARDED_BY(m_lock);
    bool m_restartWanted GUARDED_BY(m_lock);
    // Relaxed: a setting read on its own by each leg's wait.
    std::atomic<uint32_t> m_idleTimeoutMs;
    // Relaxed: a setting, read once per hangupAllLegs.
    std::atomic<uint32_t> m_hangupWaitMs;
    // cleanupLeg signals each deletion to hangupAllLegs' wait. The lock is
    // the wait's own and is never held with another.
    ZQThreadOnlyMutex m_goneLock;
    ZQConditionSignal m_goneSignal;
    // Paces the string pool's collection only.
    std::atomic<unsigned int> m_requestCount;
};

#endif
