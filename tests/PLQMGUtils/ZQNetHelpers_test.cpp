// The environment lookup, the IPv6 address tests and the lock tables.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "PLQMGUtils/ZQEnv.h"
#include "PLQMGUtils/ZQIn6.h"
#include "PLQMGUtils/ZQMutexPool.h"
#include "platform/zqEnvironment.h"

TEST(ZQEnvTest, GetEnvRefusesBadNames)
{
    EXPECT_TRUE(zqPlatformSetEnv("KVR_ENV_PROBE", "v=1"));
    EXPECT_TRUE(zqPlatformUnsetEnv("KVR_ENV_UNSET"));
    struct Case {
        const char* name;
        const char* value;
    };
    const Case cases[] = {
        {"KVR_ENV_PROBE", "v=1"}, {"KVR_ENV_UNSET", ""}, {"", ""}, {"KVR_ENV_PROBE=v", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(zqGetEnv(ZQLocaleString(c.name)).c_str(), c.value);
    }
}

TEST(ZQIn6Test, AddressTests)
{
    struct Case {
        const char* text;
        int unspecified;
        int loopback;
    };
    const Case cases[] = {
        {"::", 1, 0}, {"::1", 0, 1}, {"::2", 0, 0}, {"1::1", 0, 0}, {"fe80::1", 0, 0}, {"100::", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        in6_addr a;
        ASSERT_EQ(inet_pton(AF_INET6, c.text, &a), 1);
        in6_addr b = a;
        EXPECT_EQ(isIn6AddrUnspecified(&a), c.unspecified);
        EXPECT_EQ(isIn6AddrLoopback(&a), c.loopback);
        EXPECT_EQ(in6AddrEqual(&a, &b), 1);
        b.s6_addr[15] ^= 0x80;
        EXPECT_EQ(in6AddrEqual(&a, &b), 0);
    }
}

TEST(ZQMutexPoolTest, IndexIsMagnitudeModuloSize)
{
    ZQMutexPool& pool = ZQMutexPool::ioHandleLocks();
    EXPECT_EQ(pool.get(3), pool.get(253));
    EXPECT_EQ(pool.get(-3), pool.get(3));
    EXPECT_NE(pool.get(0), pool.get(249));
    EXPECT_NE(&ZQMutexPool::messageLocks(), &pool);
    ZQMutexLock lock(*pool.get(7));
}
