// The auxiliary connection pool against the media-server simulator: its
// settings and their defaults, growth when free slots run low, shrinking
// of idle connections, and a closed connection that no longer refuses
// legs while others have room.
#include "protocols/plqmg_proto_rtmp/RTMPAuxConnectionPool.h"

#include <gtest/gtest.h>

#include <string>

#include "PLQMGUtils/ZQConfig.h"
#include "tests/protocols/plqmg_proto_rtmp/plugin/RtmpSimPeer.h"

namespace {

using rtmpsim::waitFor;

// Each test gets its own simulator with no application rules, and builds its pools as locals in
// the test body. The pools are therefore released before the sim member, while the server they
// talk to is still running.
class AuxPool : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(sim.start(R"({"apps": {}})")); }

    // Goes through a real file, so the pool sees the same kind of tree as from a configuration on
    // disk. Each call overwrites the same pool.xml.
    ZQConfigNodePtr node(const std::string& xml)
    {
        std::string path = sim.dir + "/pool.xml";
        rtmpsim::writeFile(path, xml);
        return ZQConfig::processFile(ZQString(path.c_str()), true, true);
    }

    RTMPAuxConnectionPoolPtr pool(const std::string& xml)
    {
        // Connect arguments in encoded form. The server logs them as the strings S and pw, which
        // the first test looks for.
        const char args[] = {2, 0, 1, 'S', 2, 0, 2, 'p', 'w'};
        std::vector<uint8_t> bytes(args, args + sizeof args);
        return RTMPAuxConnectionPoolPtr(new RTMPAuxConnectionPool(node(xml), bytes, ZQString("S"),
                                                                  RtmpMGMessageQueuePtr(new RtmpMGMessageQueue()),
                                                                  ZQString(sim.url("aux/i").c_str())));
    }

    // Asks for the connection list again on each poll, so connections added or dropped meanwhile
    // count too. A pool without connections passes at once.
    static bool allConnected(const RTMPAuxConnectionPoolPtr& p)
    {
        return waitFor(
            [&] {
                for (const RTMPConnectionPtr& c : p->connections())
                    if (!c->isConnected())
                        return false;
                return true;
            },
            15);
    }

    rtmpsim::Simulator sim;
};

TEST_F(AuxPool, SettingsDefaultsAndTheFirstConnections)
{
    const struct {
        const char* xml;
        bool enabled;
        // Expected values, compared only for enabled rows. Where nothing is taken yet, the
        // connection count fills the midpoint of minimum and maximum: (10 + 100) / 2 = 55 slots
        // are 11 connections of 5, and (10 + 20) / 2 = 15 are 3. A load of 0 or 25 falls back to
        // 5, a minimum of 1000 to 10, and a maximum of 12 is raised to 20. A maximum below the
        // minimum, or "TRUE" in capitals, disables the pool.
        uint32_t load, min, max, connections;
    } cases[] = {
        {"<AuxConnectionPool/>", false, 5, 10, 100, 0},
        {"<AuxConnectionPool enabled=\"TRUE\"/>", false, 5, 10, 100, 0},
        {"<AuxConnectionPool enabled=\"true\"/>", true, 5, 10, 100, 11},
        {"<AuxConnectionPool enabled=\"true\"><MinFreeSlots>10</MinFreeSlots><MaxFreeSlots>12</MaxFreeSlots>"
         "<LoadPerConnection>5</LoadPerConnection></AuxConnectionPool>",
         true, 5, 10, 20, 3},
        {"<AuxConnectionPool enabled=\"true\"><MinFreeSlots>10</MinFreeSlots><MaxFreeSlots>5</MaxFreeSlots>"
         "</AuxConnectionPool>",
         false, 5, 10, 5, 0},
        {"<AuxConnectionPool enabled=\"true\"><LoadPerConnection>0</LoadPerConnection><MinFreeSlots>1000"
         "</MinFreeSlots><MaxFreeSlots>12</MaxFreeSlots></AuxConnectionPool>",
         true, 5, 10, 20, 3},
        {"<AuxConnectionPool enabled=\"true\"><LoadPerConnection>25</LoadPerConnection></AuxConnectionPool>",
         true, 5, 10, 100, 11},
    };
    // Keeps every pool alive to the end of the test, so that the server can log all 11 + 3 + 3 +
    // 11 = 28 connects awaited after the loop.
    std::vector<RTMPAuxConnectionPoolPtr> pools;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.xml);
        RTMPAuxConnectionPoolPtr p = pool(c.xml);
        pools.push_back(p);
        EXPECT_EQ(p->isEnabled(), c.enabled);
        // Read straight after construction: the connections are counted before they have to be up.
        EXPECT_EQ(p->connectionCount(), c.connections);
        if (c.enabled) {
            EXPECT_EQ(p->loadPerConnection(), c.load);
            EXPECT_EQ(p->minFreeSlots(), c.min);
            EXPECT_EQ(p->maxFreeSlots(), c.max);
            EXPECT_EQ(p->freeSlots(), c.connections * c.load);
        }
    }
    // Every auxiliary connection announces itself with the service's
    // connect arguments.
    ASSERT_TRUE(waitFor([&] { return sim.find({"\"event\": \"connect\"", "KVR Aux Leg Service 1.0"}).size() >= 28; },
                        15))
        << sim.dump();
    EXPECT_NE(sim.find({"\"event\": \"connect\""})[0].find("\"args\": [\"S\", \"pw\"]"), std::string::npos);
}

TEST_F(AuxPool, GrowsWhenFreeSlotsFallBelowTheMinimumAndShrinksIdleConnections)
{
    RTMPAuxConnectionPoolPtr p = pool("<AuxConnectionPool enabled=\"true\"/>");
    ASSERT_TRUE(allConnected(p));
    std::vector<RTMPConnectionPtr> taken;
    // 55 slots less 45 leave 10, exactly the minimum, which must not trigger growth yet.
    for (int i = 0; i < 45; ++i)
        taken.push_back(p->takeConnection());
    EXPECT_EQ(p->freeSlots(), 10u);
    EXPECT_EQ(p->connectionCount(), 11u);
    // The 46th leg leaves 9 free, below the minimum. Nine more connections bring 45 slots: 9 + 45
    // = 54, the most whole connections that stay within the 55 aimed at.
    taken.push_back(p->takeConnection());
    EXPECT_EQ(p->connectionCount(), 20u);
    EXPECT_EQ(p->freeSlots(), 54u);
    ASSERT_TRUE(allConnected(p));
    // The same step again: 100 slots less 91 leave 9, so nine connections join and 145 - 91 = 54
    // are free.
    while (taken.size() < 91)
        taken.push_back(p->takeConnection());
    for (const RTMPConnectionPtr& c : taken)
        ASSERT_TRUE(c);
    EXPECT_EQ(p->connectionCount(), 29u);
    EXPECT_EQ(p->freeSlots(), 54u);

    // Giving slots back: past 100 free, idle connections go until fewer
    // than 55 slots are free or none is idle.
    while (!taken.empty() && p->connectionCount() == 29) {
        p->returnConnection(taken.back());
        taken.pop_back();
    }
    // 54 + 47 = 101 is the first count past 100, so the 47th return is the one that closes
    // connections and ends the loop.
    EXPECT_EQ(taken.size(), 91u - 47u);
    EXPECT_LT(p->connectionCount(), 29u);
    // Only bounds are checked here, since the number of idle connections depends on how the
    // returned slots were spread over them.
    EXPECT_LE(p->freeSlots(), 100u);
    // A slot is either free or taken, also after connections have gone.
    EXPECT_EQ(p->freeSlots() + taken.size(), p->totalSlots());
    EXPECT_EQ(p->totalSlots(), p->connectionCount() * 5);
    // "peer" is the pool's end as the server sees it: each connection dropped from the pool must
    // really be closed, not just forgotten.
    ASSERT_TRUE(waitFor([&] { return sim.find({"\"event\": \"close\"", "\"by\": \"peer\""}).size() ==
                                     29 - p->connectionCount(); }, 10));
}

TEST_F(AuxPool, AClosedConnectionDoesNotRefuseTheNextLeg)
{
    RTMPAuxConnectionPoolPtr p = pool("<AuxConnectionPool enabled=\"true\"><MinFreeSlots>10</MinFreeSlots>"
                                      "<MaxFreeSlots>12</MaxFreeSlots><LoadPerConnection>5</LoadPerConnection>"
                                      "</AuxConnectionPool>");
    ASSERT_EQ(p->connectionCount(), 3u);
    // Needed before reading the log, so that all three connects are in it.
    ASSERT_TRUE(allConnected(p));
    // The server drops every connection but one (the order of the pool's
    // table is the connections' addresses, so which one is first is not
    // known here).
    std::vector<std::string> connects = sim.find({"\"event\": \"connect\""});
    ASSERT_EQ(connects.size(), 3u);
    for (size_t i = 0; i < 2; ++i) {
        int session = static_cast<int>(rtmpsim::jsonNumber(connects[i], "session"));
        // Addresses one session by the number from its connect record; an order to the application
        // alone would not single it out. The flush matters, as a buffered line would not reach the
        // simulator.
        std::fprintf(sim.control, "{\"app\": \"aux/i\", \"session\": %d, \"actions\": [{\"close\": true}]}\n", session);
        std::fflush(sim.control);
    }
    // Waits until the pool's own connections know they are down. Before that, takeConnection could
    // still hand out one that looks connected.
    ASSERT_TRUE(waitFor(
        [&] {
            int down = 0;
            for (const RTMPConnectionPtr& c : p->connections())
                down += c->isConnected() ? 0 : 1;
            return down == 2;
        },
        10));
    RTMPConnectionPtr first = p->takeConnection();
    ASSERT_TRUE(first) << "a closed connection refused the leg";
    EXPECT_TRUE(first->isConnected());
    // The closed connections left the pool; growth replaced their slots.
    EXPECT_EQ(p->freeSlots() + 1, p->totalSlots());
    // The surviving connection alone has 5 slots, 4 after this leg, so 10 or more prove that new
    // connections were added.
    EXPECT_GE(p->freeSlots(), 10u);
    ASSERT_TRUE(allConnected(p));
    // At least ten slots were free, so ten more legs must all be served.
    for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(p->takeConnection()) << i;
}

} // namespace
