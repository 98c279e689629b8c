// The regular-expression manager: POSIX cases, pool blocks, and pools that
// come back after failing calls.
#include "sipstackcfg/sipstackcfg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

class SipstackcfgRegExpTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(RegExpMgrConstruct(nullptr, &m_mgr), 0); }
    void TearDown() override { RegExpMgrDestruct(m_mgr); }
    RegExpMgr* m_mgr = nullptr;
};

} // namespace

TEST_F(SipstackcfgRegExpTest, PosixCases)
{
    const struct {
        const char* pattern;
        const char* text;
        int flags;
        int result;
        std::vector<int> offsets; // start, end per entry
    } cases[] = {
        {"^(sips?):([^@]+)@([^;>]+)", "sip:alice@example.com;transport=tcp", 0, 0,
         {0, 21, 0, 3, 4, 9, 10, 21, -1, -1}},
        {"^(sips?):([^@]+)@([^;>]+)", "SIP:alice@example.com", 1, 0, {0, 21, 0, 3, 4, 9, 10, 21, -1, -1}},
        {"^(sips?):([^@]+)@([^;>]+)", "SIP:alice@example.com", 0, -1, {}},
        {"(a)|(b)", "b", 0, 0, {0, 1, -1, -1, 0, 1}},
        {"x(y)?z", "xz", 0, 0, {0, 2, -1, -1}},
        {"[0-9]+", "abc 1234 x", 0, 0, {4, 8}},
        {"abc", "xyz", 0, -1, {}},
        {"(unbalanced", "unbalanced", 0, -1, {}},
        {"a{2,3}", "caaaat", 0, 0, {1, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " / " + c.text);
        int count = int(c.offsets.size() / 2);
        std::vector<RegExpMatch> matches(size_t(count > 0 ? count : 1), RegExpMatch{77, 77});
        EXPECT_EQ(RegExpMgrRegExecResult(m_mgr, c.pattern, c.text, count > 0 ? count : 3, c.flags, matches.data()),
                  c.result);
        for (int i = 0; i < count; ++i) {
            EXPECT_EQ(matches[size_t(i)].start, c.offsets[size_t(2 * i)]) << i;
            EXPECT_EQ(matches[size_t(i)].end, c.offsets[size_t(2 * i + 1)]) << i;
        }
    }
}

TEST_F(SipstackcfgRegExpTest, BlocksAreWholePoolElements)
{
    uint8_t* small = static_cast<uint8_t*>(RegExpMgrMalloc(m_mgr, 1));
    uint8_t* big = static_cast<uint8_t*>(RegExpMgrMalloc(m_mgr, 201));
    ASSERT_NE(small, nullptr);
    ASSERT_NE(big, nullptr);
    std::memset(small, 0x11, 200);
    std::memset(big, 0x22, 1024);
    EXPECT_EQ(RegExpMgrMalloc(m_mgr, 1025), nullptr);

    // Growing a small block copies only the old block's 200 bytes.
    uint8_t* grown = static_cast<uint8_t*>(RegExpMgrRealloc(m_mgr, small, 1000));
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(grown[0], 0x11);
    EXPECT_EQ(grown[199], 0x11);
    uint8_t* shrunk = static_cast<uint8_t*>(RegExpMgrRealloc(m_mgr, big, 10));
    ASSERT_NE(shrunk, nullptr);
    EXPECT_EQ(shrunk[9], 0x22);
    int foreign = 0;
    EXPECT_EQ(RegExpMgrRealloc(m_mgr, &foreign, 10), nullptr);
    RegExpMgrFree(m_mgr, shrunk);

    // The big pool holds 20 blocks; a reset returns them all.
    RegExpMgrReset(m_mgr);
    for (int i = 0; i < 20; ++i)
        ASSERT_NE(RegExpMgrMalloc(m_mgr, 1024), nullptr) << i;
    EXPECT_EQ(RegExpMgrMalloc(m_mgr, 1024), nullptr);
    void* old = RegExpMgrMalloc(m_mgr, 100);
    EXPECT_EQ(RegExpMgrRealloc(m_mgr, old, 500), nullptr); // no big block left; old stays valid
    RegExpMgrReset(m_mgr);
    EXPECT_NE(RegExpMgrMalloc(m_mgr, 1024), nullptr);
}

TEST_F(SipstackcfgRegExpTest, FailingCallsReturnTheirPools)
{
    RegExpMatch matches[4];
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(RegExpMgrRegExecResult(m_mgr, i % 2 ? "(bad" : "nomatch", "text", 128, 0, matches), -1) << i;
    }
    ASSERT_EQ(RegExpMgrRegExecResult(m_mgr, "t(e)xt", "a text", 2, 0, matches), 0);
    EXPECT_EQ(matches[0].start, 2);
    EXPECT_EQ(matches[1].start, 3);
    // All 20 big blocks are free again.
    for (int i = 0; i < 20; ++i)
        ASSERT_NE(RegExpMgrMalloc(m_mgr, 1024), nullptr) << i;
}

TEST_F(SipstackcfgRegExpTest, MatchCountLimit)
{
    std::vector<RegExpMatch> matches(129);
    EXPECT_EQ(RegExpMgrRegExecResult(m_mgr, "(a)(b)", "ab", 128, 0, matches.data()), 0);
    EXPECT_EQ(matches[2].start, 1);
    EXPECT_EQ(matches[3].start, -1);
    EXPECT_EQ(matches[127].end, -1);
    EXPECT_EQ(RegExpMgrRegExecResult(m_mgr, "(a)(b)", "ab", 129, 0, matches.data()), -1);
    EXPECT_EQ(RegExpMgrRegExecResult(m_mgr, "(a)(b)", "ab", -1, 0, matches.data()), -1);
    EXPECT_EQ(RegExpMgrRegExecResult(m_mgr, "a", "a", 0, 0, nullptr), 0);
    EXPECT_EQ(RegExpMgrRegExecResult(nullptr, "a", "a", 1, 0, matches.data()), -1);
    RegExpMgrDestruct(nullptr);
}
