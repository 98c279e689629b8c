/*
 * Checks the answers the transport base class gives by itself and the choice of the cross-domain
 * policy bytes. A minimal subclass fills in the abstract operations so that the base can be
 * created. The policy test writes real files to a temporary directory and compares whole byte
 * sequences, including the closing zero byte.
 */
#include "PLQMGUtils/ZQTransport.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "PLQMGUtils/ZQBuffer.h"
#include "PLQMGUtils/ZQConfigNode.h"

namespace {

const std::string kPolicy = "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n"
                            "<cross-domain-policy>\n"
                            "    <allow-access-from domain=\"*\"/>\n"
                            "    <site-control permitted-cross-domain-policies=\"master-only\"/>\n"
                            "</cross-domain-policy>\n";

// The base's behaviour, with the abstract operations filled.
class PlainTransport : public ZQTransport {
public:
    void onConnect(int32_t) override {}
    bool disconnect() override { return false; }
    bool onDisconnect() override { return false; }
    bool queueRead() override { return false; }
    void onReadComplete(const ZQBuffer&, uint32_t) override {}
    bool queueWrite() override { return false; }
    void onWriteComplete(uint32_t) override {}
    bool queueWrite(ZQGatherBuffer&) override { return false; }
    bool queueWrite(const ZQBuffer&) override { return false; }
    bool flag18(void*) override { return false; }
};

// Passing true to findNode makes it create the missing child, which then carries the path as its
// data.
ZQConfigNodePtr nodeWithPath(const std::string& path)
{
    ZQConfigNodePtr node(new ZQConfigNode(u"AdminServer"));
    ZQConfigNodePtr child = node->findNode(u"CrossDomainPath", true);
    child->setData(ZQString(path.c_str()));
    return node;
}

TEST(ZQTransportTest, BaseAnswers)
{
    ZQTransportPtr t(new PlainTransport);
    EXPECT_TRUE(t->canGC());
    // A base without a synchronous write answers -1, distinct from a count of zero bytes.
    EXPECT_EQ(-1, t->writeSync(ZQBuffer()));
    EXPECT_FALSE(t->isNull());
    EXPECT_FALSE(t->isStreamSession());
    EXPECT_FALSE(t->isConnected());
    EXPECT_FALSE(t->close());
}

TEST(ZQTransportTest, CrossDomainPolicy)
{
    // Guards the expected text itself: an accidental edit to the literal above fails here first.
    ASSERT_EQ(187u, kPolicy.size());
    // The process id keeps test programs running at the same time out of each other's files.
    auto dir = std::filesystem::temp_directory_path() / ("kvr-crossdomain-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::string big(3000, 'p');
    // Replaces four characters with four, so the size stays 3000. The CR LF pair would reveal any
    // line-end translation, which is also why the files are written in binary mode.
    big.replace(0, 4, "a\r\nb");
    std::ofstream(dir / "big.xml", std::ios::binary) << big;
    std::ofstream(dir / "empty.xml", std::ios::binary);
    struct Case {
        const char* name;
        ZQConfigNodePtr node;
        std::string expected;
    };
    // The zero byte is added as a counted string, since appending the literal "\0" would add
    // nothing.
    std::string builtIn = kPolicy + std::string(1, '\0');
    const Case cases[] = {
        {"no node", ZQConfigNodePtr(), builtIn},
        {"no key", ZQConfigNodePtr(new ZQConfigNode(u"AdminServer")), builtIn},
        {"missing file", nodeWithPath((dir / "none.xml").string()), builtIn},
        {"empty file", nodeWithPath((dir / "empty.xml").string()), builtIn},
        // The file's bytes exactly, line ends untouched.
        {"file", nodeWithPath((dir / "big.xml").string()), big + std::string(1, '\0')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The leading x shows how the output is filled: the built-in policy is appended after it,
        // while a file's contents replace it.
        std::vector<char> out{'x'};
        ZQTransport::processCrossdomain(c.node, out);
        std::string got(out.begin(), out.end());
        if (std::string(c.name) == "file")
            EXPECT_EQ(c.expected, got);
        else
            EXPECT_EQ("x" + c.expected, got);
    }
    // Reached even after a mismatch, because the EXPECT checks in the loop don't leave the test.
    std::filesystem::remove_all(dir);
}

} // namespace
