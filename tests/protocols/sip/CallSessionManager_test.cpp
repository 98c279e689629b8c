// Call tables of the SIP calls: in-use counts of the gateway legs, the race
// guard, the hang-up of a profile's calls, directions, and the media port
// allocator over a free range of loopback ports.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/TestLegSupport.h"
#include "platform/zqUdpSocket.h"
#include "protocols/sip/CallSessionManager.h"
#include "protocols/sip/sipManager.h"
#include "tests/WaitSupport.h"

namespace {

SipCallLegHandle handle(uintptr_t n)
{
    return reinterpret_cast<SipCallLegHandle>(n);
}

callLegSessionPtr sessionFor(KVRCallLeg* leg, int incoming = 1)
{
    callLegSessionPtr session(new callLegSession(incoming));
    session->leg = leg;
    return session;
}

SIPProfilesPtr profileNamed(const char* id)
{
    SIPProfilesPtr profile(new SIPProfiles());
    profile->profileID = ZQString(id);
    return profile;
}

// A base b such that b..b+10 are all free on the loopback address.
unsigned freeRange()
{
    for (unsigned attempt = 0; attempt < 200; ++attempt) {
        unsigned base = 20000 + ((static_cast<unsigned>(getpid()) * 7 + attempt * 131) % 3000) * 10;
        bool free = true;
        for (unsigned port = base; port <= base + 10 && free; ++port) {
            int s = zqUdpSocketOpen();
            free = zqUdpSocketBind(s, "127.0.0.1", port);
            zqUdpSocketClose(s);
        }
        if (free)
            return base;
    }
    return 0;
}

unsigned portOf(int socket)
{
    unsigned port = 0;
    EXPECT_TRUE(zqUdpSocketLocalPort(socket, port));
    return port;
}

struct CallTables : ::testing::Test {
    CallTables() { sipManager::getInstance(); }
    CallSessionManager manager;
    StubLeg legA, legB, legC;
};

} // namespace

TEST_F(CallTables, InUseCountsFollowTheSessionEntry)
{
    callLegSessionPtr first = sessionFor(&legA);
    CallSessionManager::addCallSession(handle(1), first);
    EXPECT_EQ(1, legA.getInUse());
    EXPECT_TRUE(CallSessionManager::hasCallSession(handle(1)));
    // A replacement keeps the one use.
    CallSessionManager::addCallSession(handle(1), sessionFor(&legA));
    EXPECT_EQ(1, legA.getInUse());
    EXPECT_NE(first.Ptr(), CallSessionManager::getCallSession(handle(1)).Ptr());

    legA.setId(42);
    EXPECT_EQ(42u, CallSessionManager::getLegId(handle(1)));
    EXPECT_EQ(0u, CallSessionManager::getLegId(handle(2)));

    CallSessionManager::addCallProfile(handle(1), profileNamed("p"));
    ASSERT_TRUE(CallSessionManager::getCallProfile(handle(1)));
    CallSessionManager::removeCallSession(handle(1));
    EXPECT_EQ(0, legA.getInUse());
    EXPECT_FALSE(CallSessionManager::getCallProfile(handle(1)));
    EXPECT_FALSE(CallSessionManager::getCallSession(handle(1)));
    CallSessionManager::removeCallSession(handle(1)); // nothing left: no change
    EXPECT_EQ(0, legA.getInUse());

    // A session without a leg counts nothing.
    CallSessionManager::addCallSession(handle(3), sessionFor(nullptr));
    CallSessionManager::removeCallSession(handle(3));

    // A new manager (a rebuilt stack) empties the tables and gives the uses back.
    CallSessionManager::addCallSession(handle(4), sessionFor(&legB));
    EXPECT_EQ(1, legB.getInUse());
    CallSessionManager again;
    EXPECT_FALSE(CallSessionManager::hasCallSession(handle(4)));
    EXPECT_EQ(0, legB.getInUse());
}

TEST_F(CallTables, RaceGuardDropsEventsOfReplacedOrRemovedSessions)
{
    for (bool replace : {false, true}) {
        SCOPED_TRACE(replace);
        callLegSessionPtr session = sessionFor(&legA);
        CallSessionManager::addCallSession(handle(10), session);
        std::atomic<int> result{-1};
        std::atomic<bool> ran{false};
        session->sessionLock.lockMutex();
        std::atomic<pid_t> handlerTid{0};
        std::thread handler([&] {
            handlerTid = ::gettid();
            result = CallSessionManager::withSession(handle(10), [&](callLegSession&) { ran = true; });
        });
        // The handler waits on the session's lock (no early return: the
        // lock is let go below on every path).
        EXPECT_TRUE(kvrtest::waitUntil("the handler blocked", [&] {
            return handlerTid != 0 && kvrtest::threadAsleepIn(handlerTid, kvrtest::lockWaits());
        }, std::chrono::seconds(10)));
        if (replace)
            CallSessionManager::addCallSession(handle(10), sessionFor(&legA));
        else
            CallSessionManager::removeCallSession(handle(10));
        session->sessionLock.unlockMutex();
        handler.join();
        EXPECT_EQ(SIP_GUARD_RACE, result.load());
        EXPECT_FALSE(ran.load());
        CallSessionManager::removeCallSession(handle(10));
        EXPECT_EQ(0, legA.getInUse());
    }
    // Without a race the handler runs under the (re-entrant) lock.
    CallSessionManager::addCallSession(handle(11), sessionFor(&legA, 0));
    int direction = -1;
    EXPECT_EQ(SIP_GUARD_DONE, CallSessionManager::withSession(handle(11), [&](callLegSession&) {
                  direction = manager.getCallDirection(handle(11));
              }));
    EXPECT_EQ(SIP_DIRECTION_OUTGOING, direction);
    CallSessionManager::addCallSession(handle(12), sessionFor(&legB, 1));
    EXPECT_EQ(SIP_DIRECTION_INCOMING, manager.getCallDirection(handle(12)));
    EXPECT_EQ(SIP_DIRECTION_NONE, manager.getCallDirection(handle(13)));
    EXPECT_EQ(SIP_GUARD_NO_SESSION, CallSessionManager::withSession(handle(13), [](callLegSession&) {}));
    CallSessionManager::removeCallSession(handle(11));
    CallSessionManager::removeCallSession(handle(12));
}

TEST_F(CallTables, HangupProfileCallsWith502)
{
    SIPProfilesPtr p1 = profileNamed("p1");
    StubLeg other;
    CallSessionManager::addCallProfile(handle(20), p1);
    CallSessionManager::addCallProfile(handle(21), profileNamed("p1")); // a copy, same id
    CallSessionManager::addCallProfile(handle(22), p1);                 // no session
    CallSessionManager::addCallProfile(handle(23), profileNamed("p2"));
    CallSessionManager::addCallSession(handle(20), sessionFor(&legA));
    CallSessionManager::addCallSession(handle(21), sessionFor(&legB));
    CallSessionManager::addCallSession(handle(23), sessionFor(&other));
    manager.hangupProfileCalls(p1);
    EXPECT_EQ(502, static_cast<int>(legA.getCause()));
    EXPECT_EQ(502, static_cast<int>(legB.getCause()));
    EXPECT_NE(502, static_cast<int>(other.getCause()));
    for (uintptr_t h = 20; h <= 23; ++h)
        CallSessionManager::removeCallSession(handle(h));
    EXPECT_FALSE(CallSessionManager::getCallProfile(handle(22)));
    CallSessionManager::removeCallProfile(handle(22));
}

TEST_F(CallTables, MediaPortsStepByTwoSkipTheSipPortAndWrap)
{
    unsigned base = freeRange();
    ASSERT_NE(0u, base);
    sipManager* sip = sipManager::getInstance();
    int savedSipPort = sip->sipPort;
    sip->sipPort = static_cast<int>(base + 4);
    manager.setMediaPortRange(base + 10, base);
    EXPECT_EQ(base, manager.nextMediaPort());

    std::vector<int> sockets;
    for (unsigned expected : {base + 2, base + 6, base + 8, base + 10, base}) {
        int socket = manager.allocateMediaPort();
        ASSERT_NE(0, socket);
        EXPECT_EQ(expected, portOf(socket));
        sockets.push_back(socket);
    }
    // Every candidate taken: 0 after one turn.
    EXPECT_EQ(0, manager.allocateMediaPort());
    zqUdpSocketClose(sockets[0]);
    int again = manager.allocateMediaPort();
    ASSERT_NE(0, again);
    EXPECT_EQ(base + 2, portOf(again));
    sockets[0] = again;
    for (int s : sockets)
        zqUdpSocketClose(s);

    // Range changes: a next port outside the new range restarts at its lower
    // limit; one inside stays; unchanged limits change nothing.
    manager.setMediaPortRange(base + 10, base);
    EXPECT_EQ(base + 2, manager.nextMediaPort());
    manager.setMediaPortRange(base + 100, base + 20);
    EXPECT_EQ(base + 20, manager.nextMediaPort());
    manager.setMediaPortRange(base + 200, base + 10);
    EXPECT_EQ(base + 20, manager.nextMediaPort());
    // A lower limit of the other parity still ends its turn.
    manager.setMediaPortRange(base + 9, base + 1);
    manager.setMediaPortRange(base + 9, base);
    EXPECT_EQ(base + 1, manager.nextMediaPort());
    std::vector<int> odd;
    for (int socket; odd.size() < 20 && (socket = manager.allocateMediaPort()) != 0;)
        odd.push_back(socket);
    EXPECT_EQ(8u, odd.size()); // 3 5 7 9 0 2 6 8 (4 is the SIP port)
    for (int s : odd)
        zqUdpSocketClose(s);
    sip->sipPort = savedSipPort;
}
