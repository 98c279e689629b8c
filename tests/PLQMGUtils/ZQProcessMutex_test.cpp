#include "PLQMGUtils/ZQProcessMutex.h"

#include "PLQMGUtils/ZQProcess.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "IpcTestSupport.h"
#include "LockTestSupport.h"
#include "PLQMGUtils/ZQProcessCondition.h"
#include "platform/zqNamedMutex.h"

namespace {

using ipctest::Child;

// Takes the lock on a thread of its own and records when it got it.
class Locker {
public:
    explicit Locker(ZQProcessMutex& mutex)
        : m_thread([this, &mutex] {
              mutex.lockMutex();
              m_abandoned = mutex.wasAbandoned();
              m_locked = true;
              while (!m_release)
                  std::this_thread::yield();
              mutex.unlockMutex();
          })
    {
    }
    ~Locker()
    {
        m_release = true;
        m_thread.join();
    }
    bool locked() const { return m_locked; }
    bool abandoned() const { return m_abandoned; }

private:
    std::atomic<bool> m_locked{false};
    std::atomic<bool> m_abandoned{false};
    std::atomic<bool> m_release{false};
    std::thread m_thread;
};

TEST(ZQProcessMutexTest, LockHeldByAnotherProcessBlocksUntilReleasedOrOwnerKilled)
{
    for (bool killOwner : {false, true}) {
        SCOPED_TRACE(killOwner ? "owner killed" : "owner releases");
        std::string name = ipctest::uniqueName("mutex");
        Child child({"lock", name});
        ASSERT_EQ(child.readLine(), "locked");

        ZQProcessMutex mutex(ZQString(name.c_str()));
        Locker locker(mutex);
        EXPECT_FALSE(locker.locked());
        if (killOwner)
            child.killHard();
        else
            child.send("unlock");
        ASSERT_TRUE(waitUntil([&] { return locker.locked(); }));
        // Only a take-over from the dead holder counts as abandoned.
        EXPECT_EQ(locker.abandoned(), killOwner);
    }
}

TEST(ZQProcessMutexTest, IsReentrantAndGoesWithItsLastHolder)
{
    std::string name = ipctest::uniqueName("mutex");
    {
        ZQProcessMutex a(ZQString(name.c_str()));
        ZQProcessMutex b(ZQString(name.c_str()));
        ASSERT_TRUE(a.lockMutex());
        ASSERT_TRUE(a.lockMutex());
        EXPECT_TRUE(a.unlockMutex());
        EXPECT_TRUE(a.unlockMutex());
        EXPECT_FALSE(ipctest::shmEntries(name).empty());
    }
    EXPECT_TRUE(ipctest::shmEntries(name).empty());
}

TEST(ZQProcessMutexTest, EveryHolderSeesItsNameRemovedAndANewObjectTakesTheName)
{
    const std::string name = ipctest::uniqueName("linked");
    ZQProcessMutex mutexA(ZQString(name.c_str()));
    ZQProcessMutex mutexB(ZQString(name.c_str()));
    ZQProcessCondition eventA(ZQString(name.c_str()));
    ZQProcessCondition eventB(ZQString(name.c_str()));
    EXPECT_TRUE(mutexA.isLinked() && mutexB.isLinked() && eventA.isLinked() && eventB.isLinked());

    // Removing one kind leaves the other kind of the same name alone.
    ASSERT_TRUE(zqRemoveNamedMutex(name.c_str()));
    EXPECT_FALSE(mutexA.isLinked());
    EXPECT_FALSE(mutexB.isLinked());
    EXPECT_TRUE(eventA.isLinked() && eventB.isLinked());
    EXPECT_FALSE(zqRemoveNamedMutex(name.c_str()));

    ZQProcessMutex successor(ZQString(name.c_str()));
    EXPECT_TRUE(successor.isLinked());
    EXPECT_FALSE(mutexA.isLinked());
    // The old and the new object are two locks now.
    ASSERT_TRUE(mutexA.lockMutex());
    std::atomic<bool> taken{false};
    std::thread([&] {
        taken = successor.lockMutex();
        successor.unlockMutex();
    }).join();
    EXPECT_TRUE(taken);
    EXPECT_TRUE(mutexA.unlockMutex());

    ASSERT_TRUE(zqRemoveNamedEvent(name.c_str()));
    EXPECT_FALSE(eventA.isLinked());
    EXPECT_FALSE(eventB.isLinked());
    EXPECT_TRUE(successor.isLinked());
}

TEST(ZQProcessMutexTest, HandleLevelReleaseByNonOwnerIsRefused)
{
    ZQProcessMutex mutex(ZQString(ipctest::uniqueName("mutex").c_str()));
    ASSERT_TRUE(mutex.lockMutex());
    int result = 0;
    std::thread([&] { result = zqUnlockMutexHandle(static_cast<void**>(mutex)); }).join();
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(mutex.unlockMutex());
}

TEST(ZQProcessMutexTest, MutexThatCannotBeCreatedEndsTheProcessWithCode100)
{
    Child child({"mutex", std::string(300, 'x')});
    EXPECT_EQ(child.waitExit(std::chrono::seconds(20)), 100);
}

} // namespace
