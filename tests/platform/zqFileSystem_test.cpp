/*
 * Runs the private-folder and lock-file helpers against real files in a scratch folder, then
 * checks the permission bits left behind and the error code kept after a refusal.
 */
#include "platform/zqFileSystem.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

// A scratch folder of its own per test, removed afterwards.
class ZqFileSystemTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Process id and test name keep parallel runs and the tests of one run apart. A folder
        // left by an aborted run under the same id is cleared first.
        root = fs::temp_directory_path() /
               ("kvrtest.fs." + std::to_string(getpid()) + "." +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root);
    }
    void TearDown() override { fs::remove_all(root); }

    // symlink_status does not follow links, so the bits are those of the entry itself.
    static fs::perms permsOf(const fs::path& p) { return fs::symlink_status(p).permissions() & fs::perms::mask; }

    fs::path root;
};

TEST_F(ZqFileSystemTest, PrivateDirIsMadeOrTightenedAndOnlyARealDirectoryIsAccepted)
{
    const fs::path fresh = root / "fresh";
    ASSERT_TRUE(zqFsPreparePrivateDir(fresh.c_str()));
    EXPECT_EQ(permsOf(fresh), fs::perms::owner_all);

    const fs::path open = root / "open";
    fs::create_directory(open);
    // Mode 0755 is set explicitly because the umask may already have narrowed what
    // create_directory made.
    fs::permissions(open, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    ASSERT_TRUE(zqFsPreparePrivateDir(open.c_str()));
    EXPECT_EQ(permsOf(open), fs::perms::owner_all);

    const fs::path link = root / "link";
    fs::create_directory_symlink(fresh, link);
    const fs::path file = root / "file";
    std::FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    for (const fs::path& refused : {link, file}) {
        SCOPED_TRACE(refused.string());
        // Cleared so that the EPERM of the round before cannot pass for this call's result.
        errno = 0;
        EXPECT_FALSE(zqFsPreparePrivateDir(refused.c_str()));
        EXPECT_EQ(zqFsLastError(), EPERM);
    }
    // Missing parents are not created: with "missing" absent, "deeper" fails with ENOENT.
    EXPECT_FALSE(zqFsPreparePrivateDir((root / "missing" / "deeper").c_str()));
    EXPECT_EQ(zqFsLastError(), ENOENT);
}

TEST_F(ZqFileSystemTest, TryLockFileIsExclusiveWithoutWaitingAndRefusesSymbolicLinks)
{
    const fs::path lock = root / "one.lock";
    int first = zqFsTryLockFile(lock.c_str());
    ASSERT_GE(first, 0);
    EXPECT_EQ(permsOf(lock), fs::perms::owner_read | fs::perms::owner_write);
    // Another open file of the same process counts as another holder.
    EXPECT_EQ(zqFsTryLockFile(lock.c_str()), -1);
    EXPECT_EQ(zqFsLastError(), EWOULDBLOCK);
    zqFsUnlockFile(first);
    int again = zqFsTryLockFile(lock.c_str());
    EXPECT_GE(again, 0);
    zqFsUnlockFile(again);

    // The link's target exists and is unlocked by now, so the refusal can only come from the link
    // itself; ELOOP tells it apart from the EWOULDBLOCK of a held lock.
    const fs::path link = root / "link.lock";
    fs::create_symlink(lock, link);
    EXPECT_EQ(zqFsTryLockFile(link.c_str()), -1);
    EXPECT_EQ(zqFsLastError(), ELOOP);
}

} // namespace
