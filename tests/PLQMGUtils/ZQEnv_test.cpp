// Name checks, lookups and removal of environment variables.
#include "PLQMGUtils/ZQEnv.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/zqEnvironment.h"

TEST(ZQEnvAccessTest, NameValidity)
{
    struct Case {
        const char* name;
        bool rejectEquals;
        bool valid;
    };
    const Case cases[] = {
        {"", false, false}, {"", true, false},    {"A=B", true, false},
        {"A=B", false, true}, {"KVR_X", true, true}, {"\xff=", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isValidEnvName(ZQLocaleString(c.name), c.rejectEquals), c.valid);
    }
}

TEST(ZQEnvAccessTest, GetEnvGivesEmptyTextForUnsetAndRefusedNames)
{
    EXPECT_TRUE(zqPlatformSetEnv("KVR_ENVACC_SET", "value=1"));
    EXPECT_TRUE(zqPlatformSetEnv("KVR_ENVACC_A", "B=C"));
    EXPECT_TRUE(zqPlatformUnsetEnv("KVR_ENVACC_UNSET"));
    EXPECT_STREQ(getEnv(ZQLocaleString("KVR_ENVACC_SET")).c_str(), "value=1");
    EXPECT_STREQ(getEnv(ZQLocaleString("KVR_ENVACC_UNSET")).c_str(), "");
    EXPECT_NE(getEnv(ZQLocaleString("KVR_ENVACC_UNSET")).c_str(), nullptr);
    // "A=B" must not reach the C library, which would match the variable A.
    EXPECT_STREQ(getEnv(ZQLocaleString("KVR_ENVACC_A=B")).c_str(), "");
    EXPECT_STREQ(zqGetEnv(ZQLocaleString("KVR_ENVACC_SET")).c_str(), "value=1");
}

TEST(ZQEnvAccessTest, UnsetEnvRemovesValidNamesOnly)
{
    EXPECT_TRUE(zqPlatformSetEnv("KVR_ENVACC_GONE", "x"));
    EXPECT_TRUE(unsetEnv(ZQLocaleString("KVR_ENVACC_GONE")));
    EXPECT_EQ(::getenv("KVR_ENVACC_GONE"), nullptr);
    EXPECT_TRUE(unsetEnv(ZQLocaleString("KVR_ENVACC_NEVER_SET")));

    EXPECT_TRUE(zqPlatformSetEnv("KVR_ENVACC_KEEP", "y"));
    EXPECT_FALSE(unsetEnv(ZQLocaleString("")));
    EXPECT_FALSE(unsetEnv(ZQLocaleString("KVR_ENVACC_KEEP=y")));
    EXPECT_STREQ(::getenv("KVR_ENVACC_KEEP"), "y");
}
