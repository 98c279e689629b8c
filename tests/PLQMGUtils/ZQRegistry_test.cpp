#include "PLQMGUtils/ZQRegistry.h"

#include <string>

#include <gtest/gtest.h>

#include "tests/PLQMGUtils/ConfigTestSupport.h"

namespace {

class ZQRegistryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_dir.path().empty());
        zqRegSetStoreDir(m_dir.path());
    }
    void TearDown() override { zqRegSetStoreDir(""); }
    kvrtest::TempDir m_dir;
};

TEST_F(ZQRegistryTest, ValuesAreSetReadAndDeletedByKeyPathIgnoringCase)
{
    ASSERT_TRUE(zqRegSetValue(ZQ_HKEY_LOCAL_MACHINE, "Software\\Kivara\\1\\KVRMain", "Conf", ZQ_REG_SZ, " /opt/conf "));
    ASSERT_TRUE(zqRegSetValue(ZQ_HKEY_LOCAL_MACHINE, "Software\\Kivara\\1\\KVRMain", "Count", ZQ_REG_DWORD, "7"));
    ZQRegType type = ZQ_REG_DWORD;
    std::string data;
    ASSERT_TRUE(zqRegQueryValue(ZQ_HKEY_LOCAL_MACHINE, "software\\KIVARA\\1\\kvrmain", "Conf", &type, &data));
    EXPECT_EQ(type, ZQ_REG_SZ);
    EXPECT_EQ(data, " /opt/conf ");
    // The other hive is a store of its own.
    EXPECT_FALSE(zqRegQueryValue(ZQ_HKEY_CURRENT_USER, "Software\\Kivara\\1\\KVRMain", "Conf", &type, &data));

    EXPECT_TRUE(zqRegDeleteValue(ZQ_HKEY_LOCAL_MACHINE, "Software\\Kivara\\1\\KVRMain", "Conf"));
    EXPECT_FALSE(zqRegQueryValue(ZQ_HKEY_LOCAL_MACHINE, "Software\\Kivara\\1\\KVRMain", "Conf", &type, &data));
    EXPECT_FALSE(zqRegDeleteValue(ZQ_HKEY_LOCAL_MACHINE, "Software\\Kivara\\1\\KVRMain", "Conf"));
    EXPECT_FALSE(zqRegDeleteValue(ZQ_HKEY_LOCAL_MACHINE, "Software\\Missing", "Conf"));
    ASSERT_TRUE(zqRegQueryValue(ZQ_HKEY_LOCAL_MACHINE, "Software\\Kivara\\1\\KVRMain", "Count", &type, &data));
    EXPECT_EQ(type, ZQ_REG_DWORD);
    EXPECT_EQ(data, "7");
}

TEST_F(ZQRegistryTest, OnlyAKeyWithoutSubkeysIsDeleted)
{
    ASSERT_TRUE(zqRegSetValue(ZQ_HKEY_LOCAL_MACHINE, "Software\\Kivara\\1\\KVRMain", "Conf", ZQ_REG_SZ, "x"));
    EXPECT_FALSE(zqRegDeleteKey(ZQ_HKEY_LOCAL_MACHINE, "Software\\Kivara", "1"));
    EXPECT_TRUE(zqRegDeleteKey(ZQ_HKEY_LOCAL_MACHINE, "Software\\Kivara\\1", "KVRMain"));
    std::string data;
    EXPECT_FALSE(zqRegQueryValue(ZQ_HKEY_LOCAL_MACHINE, "Software\\Kivara\\1\\KVRMain", "Conf", nullptr, &data));
    EXPECT_TRUE(zqRegDeleteKey(ZQ_HKEY_LOCAL_MACHINE, "Software\\Kivara", "1"));
    EXPECT_FALSE(zqRegDeleteKey(ZQ_HKEY_LOCAL_MACHINE, "Software\\Kivara", "1"));
}

} // namespace
