// libFuzzer target: incoming SIP message handling. The bytes go through the
// stack layer's decoder, the readers of received messages and, on an offline
// stack whose replies are captured, the out-of-dialog dispatcher with the
// registrar (its Authorization parser and digest check), and the text
// readers of the UDP intake. The text NONCE in
// the input stands for a nonce the registrar issued just now, so that the
// digest check itself is reached.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/KVRLogger.h"
#include "protocols/sip/ConfigReader.h"
#include "protocols/sip/SipDigest.h"
#include "protocols/sip/SipHelpers.h"
#include "protocols/sip/SipRegistrar.h"
#include "protocols/sip/SipTransactionManager.h"
#include "protocols/sip/sipManager.h"
#include "protocols/sip/toolkit/SipToolkit.h"
#include "protocols/sip/toolkit/UdpIntake.h"

namespace {

int g_lastReply = 0;

struct Harness {
    siptk::Stack stack;
    SipTransactionManager* manager;
    Harness()
    {
        KVRLogger::getInstance()->setLogLevel(ZQString(u"ERROR"));
        sipManager::getInstance();
        siptk::StackConfig config;
        config.maxTransactions = 64;
        config.maxCallLegs = 1;
        config.maxConnections = 4;
        stack.constructOffline(config, [](int code, const std::string&) { g_lastReply = code; });
        manager = new SipTransactionManager(&stack);
        manager->installTransactionHandlers();
        sipManager* m = sipManager::getInstance();
        m->registrar = new SipRegistrar(&stack);
        // No lookups leave the process: every name is unknown.
        m->registrar->setNameLookup([](const std::string&, auto) { return false; });
        // A dynamic profile with a password and one without.
        const char* users[][2] = {{"alice", "pw"}, {"bob", ""}};
        for (auto& u : users) {
            SIPProfilesPtr p(new SIPProfiles());
            p->profileID = ZQString(u[0]);
            p->userName = ZQString(u[0]);
            p->password = ZQString(u[1]);
            p->remoteAddress = ZQString("*");
            p->resolvedAddress = ZQString("*");
            m->configReader->replaceProfile(p->profileID, p);
        }
    }
};

void readAll(const siptk::Message& message)
{
    (void)getViaAddress(&message);
    for (siptk::HeaderType type : {siptk::HEADERTYPE_FROM, siptk::HEADERTYPE_TO, siptk::HEADERTYPE_CONTACT}) {
        for (int part : {SIP_PART_USER, SIP_PART_HOST, SIP_PART_DISPLAY_NAME})
            (void)getPartyAddress(&message, type, part);
    }
    int seconds = 0;
    (void)getExpires(&message, seconds);
    (void)isContactStar(&message);
    (void)hasSdpBody(&message);
    ZQString value;
    if (getHeader(&message, siptk::HEADERTYPE_AUTHORIZATION, &value))
        (void)getParameter(value, ZQString("response"));
    (void)message.body();
    (void)siptk::maskCredentials(message.headerValue(siptk::HEADERTYPE_AUTHORIZATION));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Harness* harness = new Harness();
    std::string input(reinterpret_cast<const char*>(data), size);
    size_t at = input.find("NONCE");
    if (at != std::string::npos)
        input.replace(at, 5, sipManager::getInstance()->registrar->verifier().issue(
                                 sipManager::getInstance()->registrar->now()));
    DigestCredentials credentials;
    (void)parseDigestCredentials(input, credentials);
    // What the UDP intake reads before libre: the branch it adds for an
    // RFC 2543 request and its stateless answers.
    std::string withBranch = input;
    if (siptk::addRfc2543Branch(withBranch) && withBranch.size() <= input.size())
        std::abort();
    (void)siptk::statelessAnswer(input, 416, "Unsupported URI Scheme");
    const char* bytes = input.data();
    size = input.size();
    std::unique_ptr<siptk::Message> message = siptk::Message::decode(bytes, size);
    if (message)
        readAll(*message);
    g_lastReply = 0;
    harness->stack.feed(bytes, size);
    if (message && message->isRequest() && message->method() != "ACK") {
        // Every request outside a dialog gets one of the dispatcher's answers
        // (or 503 past the limits).
        // The registrar also answers 400, 401, 403 and 404, and none at all
        // while a name of the request is being looked up.
        bool registrar = message->method() == "REGISTER" &&
                         (g_lastReply == 0 || g_lastReply == 400 || g_lastReply == 401 || g_lastReply == 403 ||
                          g_lastReply == 404);
        // The message checks answer 400, 416 and 420 before any of them.
        bool checked = g_lastReply == 400 || g_lastReply == 416 || g_lastReply == 420;
        if (g_lastReply != 200 && g_lastReply != 481 && g_lastReply != 501 && g_lastReply != 503 && !registrar &&
            !checked)
            std::abort();
    }
    return 0;
}
