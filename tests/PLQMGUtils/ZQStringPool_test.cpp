#include "PLQMGUtils/ZQStringPool.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <new>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "PLQMGUtils/ZQStrUtil.h"
#include "PLQMGUtils/ZQString.h"
#include "platform/zqEnvironment.h"

namespace {

ZQStringPool& pool()
{
    return *ZQStrUtil::poolInstance();
}

const unsigned char* head(const void* p)
{
    return static_cast<const unsigned char*>(p) - ZQStringPool::HEADER_SIZE;
}

// The limit a child process was started to expect; -1 in the parent.
int childExpectation()
{
    const char* v = std::getenv("KVR_POOL_EXPECT");
    return v != nullptr ? std::atoi(v) : -1;
}

// Runs this test program again with PLQ_STRING_POOL set to value (or unset)
// and only the child checks enabled; returns its exit status.
int runChild(const char* value, int expect)
{
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return -1;
    self[n] = 0;
    pid_t pid = fork();
    if (pid == 0) {
        bool ready = value != nullptr ? zqPlatformSetEnv("PLQ_STRING_POOL", value)
                                      : zqPlatformUnsetEnv("PLQ_STRING_POOL");
        if (!ready || !zqPlatformSetEnv("KVR_POOL_EXPECT", std::to_string(expect).c_str()))
            _exit(126);
        execl(self, self, "--gtest_filter=ZQStringPoolChild.*", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class ZQStringPoolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (childExpectation() >= 0 || ZQStringPool::s_maxPoolStringSize != 0)
            GTEST_SKIP() << "these checks run with interning off";
        pool();
    }
};

} // namespace

TEST_F(ZQStringPoolTest, BlockHeaderHoldsBigEndianLengthAndType)
{
    struct Case {
        int length;
        unsigned char b0, b1, b2;
    } cases[] = {{3, 0, 0, 3}, {0x1234, 0, 0x12, 0x34}, {0x012345, 0x01, 0x23, 0x45}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        std::u16string wide(c.length, u'x');
        std::string bytes(c.length, 'x');
        char16_t* w = pool().get(wide.data(), c.length);
        char* b = pool().get(bytes.data(), c.length);
        for (const unsigned char* h : {head(w), head(b)}) {
            EXPECT_EQ(h[0], c.b0);
            EXPECT_EQ(h[1], c.b1);
            EXPECT_EQ(h[2], c.b2);
            EXPECT_EQ(h[3], ZQStringPool::TYPE_PRIVATE);
        }
        EXPECT_EQ(w[c.length], 0);
        EXPECT_EQ(b[c.length], 0);
        EXPECT_EQ(pool().length(w), c.length);
        EXPECT_EQ(pool().length(b), c.length);
        pool().release(w);
        pool().release(b);
    }
}

TEST_F(ZQStringPoolTest, EmptySourceGivesTheSharedNullBlock)
{
    const char16_t* nul = &ZQStringPool::g_chNull;
    EXPECT_EQ(pool().get(u"abc", 0), nul);
    EXPECT_EQ(pool().get(static_cast<const char16_t*>(nullptr), 0), nul);
    EXPECT_EQ(pool().get(u"", -1), nul);
    EXPECT_EQ(static_cast<const void*>(pool().get("abc", 0)), static_cast<const void*>(nul));
    EXPECT_EQ(pool().type(nul), ZQStringPool::TYPE_NULL);
    EXPECT_EQ(pool().length(nul), 0);
    EXPECT_EQ(pool().updateLength(nul), 0);
    pool().release(nul);

    char16_t* m = pool().toMutable(nul);
    EXPECT_NE(m, nul);
    EXPECT_EQ(pool().type(m), ZQStringPool::TYPE_PRIVATE);
    EXPECT_EQ(pool().length(m), 0);
    pool().release(m);
}

TEST_F(ZQStringPoolTest, TextsAreNotSharedWithInterningOff)
{
    char16_t* a = pool().get(u"abc", -1);
    char16_t* b = pool().get(u"abc", 3);
    EXPECT_NE(a, b);
    EXPECT_EQ(pool().type(a), ZQStringPool::TYPE_PRIVATE);
    EXPECT_EQ(pool().length(b), 3);
    pool().release(a);
    pool().release(b);
}

// A private block has room for a multiple of 32 units that exceeds its
// length; copy and append stay in place while the text and terminator fit.
TEST_F(ZQStringPoolTest, PrivateBlockReusedWhileItHasRoom)
{
    struct Case {
        int length;   // of the block
        int fits;     // longest text that stays in place
    } cases[] = {{1, 30}, {30, 30}, {31, 62}, {62, 62}, {63, 94}};
    std::u16string text(200, u'q');
    std::string bytes(200, 'q');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        char16_t* w = pool().get(text.data(), c.length);
        EXPECT_EQ(pool().copy(w, text.data(), c.fits), w);
        char16_t* moved = pool().copy(w, text.data(), c.fits + 1);
        EXPECT_NE(moved, w);
        EXPECT_EQ(pool().length(moved), c.fits + 1);
        pool().release(moved);

        char* b = pool().get(bytes.data(), c.length);
        b = pool().copy(b, bytes.data(), c.length);
        char* same = pool().append(b, bytes.data(), c.fits - c.length);
        EXPECT_EQ(same, b);
        char* grown = pool().append(same, "z", 1);
        EXPECT_NE(grown, same);
        EXPECT_EQ(pool().length(grown), c.fits + 1);
        EXPECT_EQ(grown[c.fits], 'z');
        EXPECT_EQ(grown[c.fits + 1], 0);
        pool().release(grown);
    }
}

TEST_F(ZQStringPoolTest, CopyAndAppendMayReadFromTheTarget)
{
    char16_t* w = pool().get(u"abcdef", -1);
    w = pool().copy(w, w + 2, 3);
    EXPECT_EQ(std::u16string(w), u"cde");
    w = pool().append(w, w, 3);
    EXPECT_EQ(std::u16string(w), u"cdecde");
    std::u16string big(40, u'k');
    w = pool().append(w, big.data(), 40);
    w = pool().append(w, w, pool().length(w));
    EXPECT_EQ(pool().length(w), 92);
    EXPECT_EQ(std::u16string(w).substr(0, 6), u"cdecde");
    pool().release(w);
}

TEST_F(ZQStringPoolTest, UpdateLengthStoresTheCutOfAPrivateBlock)
{
    char16_t* w = pool().get(u"abcdef", -1);
    EXPECT_EQ(pool().toMutable(w), w);
    w[2] = 0;
    EXPECT_EQ(pool().updateLength(w), 2);
    EXPECT_EQ(pool().length(w), 2);
    char* b = pool().get("abcdef", -1);
    b[3] = 0;
    EXPECT_EQ(pool().updateLength(b), 3);
    EXPECT_EQ(pool().length(b), 3);
    pool().release(w);
    pool().release(b);
}

TEST_F(ZQStringPoolTest, PoolInstanceIsBuiltOnceAcrossThreads)
{
    std::vector<std::thread> threads;
    std::vector<ZQStringPool*> seen(8);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&seen, i] { seen[i] = ZQStrUtil::poolInstance(); });
    for (auto& t : threads)
        t.join();
    for (ZQStringPool* p : seen)
        EXPECT_EQ(p, ZQStrUtil::m_gStringPool);
}

TEST(ZQStringPoolTest_Env, InterningLimitIsReadFromTheEnvironment)
{
    if (childExpectation() >= 0)
        GTEST_SKIP() << "parent only";
    struct Case {
        const char* value;
        int expect;
    } cases[] = {{nullptr, 0}, {"8", 8}, {"-5", 0}, {"abc", 0}, {"3", 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
        EXPECT_EQ(runChild(c.value, c.expect), 0);
    }
}

// ---- run in child processes started by the test above ------------------

TEST(ZQStringPoolChild, LimitMatchesEnvironment)
{
    int expect = childExpectation();
    if (expect < 0)
        GTEST_SKIP() << "runs in a child process";
    pool();
    EXPECT_EQ(ZQStringPool::s_maxPoolStringSize, expect);
}

TEST(ZQStringPoolChild, ShortTextsAreInternedAndCounted)
{
    if (childExpectation() < 3)
        GTEST_SKIP() << "needs interning of three units";
    int limit = ZQStringPool::s_maxPoolStringSize;
    char16_t* a = pool().get(u"abc", -1);
    char16_t* b = pool().get(u"abc", 3);
    EXPECT_EQ(a, b);
    EXPECT_EQ(pool().type(a), ZQStringPool::TYPE_INTERNED);
    char* x = pool().get("abc", 3);
    EXPECT_EQ(x, pool().get("abc", 3));
    EXPECT_EQ(pool().type(x), ZQStringPool::TYPE_INTERNED);

    // Count 0 keeps the block: the next get hands the same one out again.
    pool().release(a);
    pool().release(b);
    char16_t* again = pool().get(u"abc", 3);
    EXPECT_EQ(again, a);
    EXPECT_EQ(again[3], 0);

    // A change never shows through the other holders.
    char16_t* other = pool().get(u"abc", 3);
    char16_t* m = pool().toMutable(other);
    EXPECT_NE(m, other);
    EXPECT_EQ(pool().type(m), ZQStringPool::TYPE_PRIVATE);
    m[0] = u'X';
    EXPECT_EQ(std::u16string(again), u"abc");
    pool().release(m);

    std::u16string longer(limit + 1, u'n');
    char16_t* p = pool().get(longer.data(), limit + 1);
    EXPECT_EQ(pool().type(p), ZQStringPool::TYPE_PRIVATE);
    pool().release(p);

    // An interned block copied over becomes a fresh block; the old one stays.
    char16_t* c = pool().copy(again, u"abd", 3);
    EXPECT_NE(c, again);
    EXPECT_EQ(std::u16string(a), u"abc");
    pool().release(c);
    pool().release(x);
    pool().release(x);
}

TEST(ZQStringPoolChild, TermDropsTablesAndLeavesHeldBlocksAlone)
{
    if (childExpectation() < 3)
        GTEST_SKIP() << "needs interning of three units";
    char16_t* held = pool().get(u"xyz", 3);
    char16_t* dropped = pool().get(u"uvw", 3);
    pool().release(dropped);
    ZQStrUtil::shutdown();
    pool().release(held); // in no table any more: nothing happens
    char16_t* fresh = pool().get(u"xyz", 3);
    EXPECT_NE(fresh, held);
    EXPECT_EQ(pool().type(fresh), ZQStringPool::TYPE_INTERNED);
    pool().release(fresh);
    EXPECT_EQ(std::u16string(held), u"xyz");
    // The pool no longer tracks this block; its holder frees it here.
    ::operator delete(const_cast<unsigned char*>(head(held)));
}

TEST(ZQStringPoolChild, InterningIsSafeAcrossThreads)
{
    if (childExpectation() < 3)
        GTEST_SKIP() << "needs interning of three units";
    char16_t* keep = pool().get(u"thr", 3);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([keep] {
            for (int i = 0; i < 20000; ++i) {
                char16_t* p = pool().get(u"thr", 3);
                if (p != keep)
                    std::abort();
                pool().release(p);
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(pool().get(u"thr", 3), keep);
    pool().release(keep);
    pool().release(keep);
}

TEST(ZQStringPoolChild, StringEqualityUsesInterning)
{
    if (childExpectation() < 3)
        GTEST_SKIP() << "needs interning of three units";
    ZQString a(u"abc");
    ZQString b("abc");
    EXPECT_EQ(a.c_str(), b.c_str());
    ZQString priv(a);
    priv.replace(u'z', u'y'); // made private, same characters
    EXPECT_NE(priv.c_str(), a.c_str());
    EXPECT_TRUE(a.equals(priv));
    EXPECT_TRUE(priv.equals(a));
    ZQString d(u"abd");
    EXPECT_FALSE(a.equals(d));
}
