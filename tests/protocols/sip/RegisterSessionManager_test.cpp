// The texts of an outbound REGISTER and the retry schedule after failures.
#include <gtest/gtest.h>

#include "protocols/sip/RegisterSessionManager.h"
#include "protocols/sip/SipConfigTestSupport.h"

// Builds the texts of a REGISTER from one profile and checks how domain and remote address share
// the work. Without a domain, the remote address, port included, stands in for it in From, To and
// the request URI. With one, the domain names those, while the remote address still decides the
// host and port to send to. A second test steps the retry delay.
TEST(RegisterSessionManagerTest, RegistrationTexts)
{
    struct Case {
        const char* domain;
        const char* remote;
        const char* from;
        const char* to;
        const char* uri;
        const char* host;
        int port;
    } cases[] = {
        {"", "10.0.0.5:5070", "From: \"Desk\" <sip:alice@10.0.0.5:5070>", "To:<sip:alice@10.0.0.5:5070>",
         "sip:10.0.0.5:5070", "10.0.0.5", 5070},
        {"", "pbx.example.org", "From: \"Desk\" <sip:alice@pbx.example.org>", "To:<sip:alice@pbx.example.org>",
         "sip:pbx.example.org", "pbx.example.org", 5060},
        {"example.org", "10.0.0.5:5070", "From: \"Desk\" <sip:alice@example.org>", "To:<sip:alice@example.org>",
         "sip:example.org", "10.0.0.5", 5070},
    };
    for (const Case& c : cases) {
        SIPProfiles p;
        p.userName = ZQString("alice");
        p.displayName = ZQString("Desk");
        p.sipDomain = ZQString(c.domain);
        p.remoteAddress = ZQString(c.remote);
        // The Contact comes from this local address and port, so it is the same in all the cases.
        RegistrationTexts t = buildRegistrationTexts(p, ZQString("192.0.2.7"), 5062);
        SCOPED_TRACE(c.remote);
        EXPECT_EQ(narrow(t.from), c.from);
        EXPECT_EQ(narrow(t.to), c.to);
        EXPECT_EQ(narrow(t.contact), "<sip:alice@192.0.2.7:5062>");
        EXPECT_EQ(narrow(t.requestUri), c.uri);
        EXPECT_EQ(narrow(t.outboundHost), c.host);
        EXPECT_EQ(t.outboundPort, c.port);
    }
}

TEST(RegisterSessionManagerTest, RetryScheduleDoublesToTenMinutes)
{
    RegistrationRetry retry;
    std::vector<int> delays;
    for (int i = 0; i < 7; ++i)
        delays.push_back(retry.next());
    // Doubling 480 would give 960, so the delay is held at 600 from there on.
    EXPECT_EQ(delays, (std::vector<int>{30, 60, 120, 240, 480, 600, 600}));
    retry.reset();
    EXPECT_EQ(retry.next(), 30) << "a success starts over";
}
