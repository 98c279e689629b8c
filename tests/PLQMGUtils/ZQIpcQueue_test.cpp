#include "PLQMGUtils/ZQIpcQueue.h"
#include "PLQMGUtils/ZQProcessCondition.h"
#include "PLQMGUtils/ZQProcessMutex.h"

#include <unistd.h>

#include <chrono>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "IpcTestSupport.h"
#include "LockTestSupport.h"
#include "platform/zqPthread.h"

namespace {

using ipctest::Child;

struct Received {
    int sender;
    unsigned type;
    unsigned subType;
    std::string payload; // "-" for none
};

Received parseMsg(const std::string& line)
{
    std::istringstream in(line);
    std::string word;
    Received r{};
    unsigned length = 0;
    in >> word >> r.sender >> r.type >> r.subType >> length >> r.payload;
    return r;
}

// A member in this process that keeps what it receives.
class RecordingQueue : public ZQIpcQueue {
public:
    RecordingQueue(const std::string& name, const char* id, int maxPending = 100)
        : ZQIpcQueue(ZQString(name.c_str()), 20000, maxPending, 1, ZQString(id), 50000, nullptr, 0, 0)
    {
    }
    ~RecordingQueue() override { stop(); }

    void onIpcMessage(int sender, unsigned type, unsigned subType, const unsigned char* data,
                      unsigned length) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_received.push_back({sender, type, subType,
                              data != nullptr ? std::string(reinterpret_cast<const char*>(data), length)
                                              : (length == 0 ? "-" : "?")});
        m_changed.notify_all();
    }

    // The first n messages; fewer when they do not come in time.
    std::vector<Received> waitFor(size_t n)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::seconds(20), [&] { return m_received.size() >= n; });
        return m_received;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Received> m_received;
};

// Every test runs on a queue name of its own, and whatever the members did,
// no shared-memory object of it may outlive them.
class ZQIpcQueueTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        children.clear(); // each child leaves when its input closes
        EXPECT_EQ(ipctest::shmEntries(name), std::vector<std::string>{});
    }
    Child* member(const char* id)
    {
        children.push_back(std::make_unique<Child>(std::vector<std::string>{"queue", name, id, "100"}));
        EXPECT_EQ(children.back()->readLine(), "ready");
        return children.back().get();
    }

    std::string name = ipctest::uniqueName("queue");
    std::vector<std::unique_ptr<Child>> children;
};

TEST_F(ZQIpcQueueTest, HundredPendingPostsByIdAreDeliveredInOrderAndTheNextIsRefused)
{
    RecordingQueue parent(name, "parent");
    for (unsigned i = 0; i < 100; ++i)
        ASSERT_TRUE(parent.post(ZQString(u"CHILD"), 1000 + i, 0)) << i;
    EXPECT_FALSE(parent.post(ZQString(u"child"), 2000, 0));

    Child* child = member("child");
    EXPECT_EQ(child->command("start"), "ok 1");
    for (unsigned i = 0; i < 100; ++i) {
        Received r = parseMsg(child->readLineStarting("msg"));
        ASSERT_EQ(r.type, 1000 + i);
        EXPECT_EQ(r.sender, getpid());
    }
}

TEST_F(ZQIpcQueueTest, UrgentPostIsHandedOverBeforeThoseWaiting)
{
    RecordingQueue parent(name, "parent");
    Child* child = member("child");
    for (unsigned type : {1u, 2u, 3u})
        ASSERT_TRUE(parent.post(child->pid(), type, 0));
    ASSERT_TRUE(parent.postUrgent(child->pid(), 9, 0));
    EXPECT_EQ(child->command("start"), "ok 1");
    for (unsigned type : {9u, 1u, 2u, 3u})
        EXPECT_EQ(parseMsg(child->readLineStarting("msg")).type, type);
}

TEST_F(ZQIpcQueueTest, AfterStopPostsByPidFailAndPostsByIdWaitPending)
{
    RecordingQueue parent(name, "parent");
    Child* child = member("child");
    EXPECT_EQ(child->command("start"), "ok 1");
    EXPECT_EQ(parent.getState(child->pid()), 1);
    EXPECT_EQ(child->command("stop"), "ok 1");
    EXPECT_EQ(parent.getState(child->pid()), 0);
    EXPECT_FALSE(parent.post(child->pid(), 5, 0));
    EXPECT_FALSE(parent.postUrgent(child->pid(), 5, 0));
    EXPECT_TRUE(parent.post(ZQString(u"child"), 5, 0));
    // The stopped member's own names went with its stop.
    EXPECT_EQ(ipctest::shmEntries(name + "_mtx." + std::to_string(child->pid())), std::vector<std::string>{});
}

TEST_F(ZQIpcQueueTest, MemberReachesItselfAndAnswersQueries)
{
    const char userData[] = "user-data";
    struct Member : ZQIpcQueue {
        Member(const std::string& name, const char* data)
            : ZQIpcQueue(ZQString(name.c_str()), 20000, 100, 4, ZQString(u"admin"), 50000, data, 9, 7)
        {
        }
        ~Member() override { stop(); }
        void onIpcMessage(int, unsigned type, unsigned, const unsigned char* data, unsigned length) override
        {
            std::lock_guard<std::mutex> guard(mutex);
            got.push_back(std::to_string(type) + ":" + (data ? std::string(reinterpret_cast<const char*>(data), length) : "-"));
            changed.notify_all();
        }
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::string> got;
    } q(name, userData);
    ASSERT_TRUE(q.start());
    EXPECT_TRUE(q.post(getpid(), 5, 0, "abc", 3));
    q.broadcast(4, 6, 0);
    q.broadcast(1, 99, 0); // no member of type 1
    q.broadcastAll(7, 0, "z", 1);
    {
        std::unique_lock<std::mutex> lock(q.mutex);
        q.changed.wait_for(lock, std::chrono::seconds(20), [&] { return q.got.size() >= 3; });
        EXPECT_EQ(q.got, (std::vector<std::string>{"5:abc", "6:-", "7:z"}));
    }

    EXPECT_TRUE(q.getID(getpid()).equals(ZQString(u"admin")));
    EXPECT_EQ(q.getSubType(getpid()), 7);
    EXPECT_EQ(q.getState(getpid()), 1);
    EXPECT_EQ(q.getSubType(INT_MAX), -1);
    EXPECT_EQ(q.getState(INT_MAX), 0);
    EXPECT_TRUE(q.getID(INT_MAX).isEmpty());
    EXPECT_FALSE(q.post(INT_MAX, 1, 0));
    struct None : ZQPrCompare {
        bool compare(const tagZQProcessInfo*) override { return false; }
    } none;
    struct Admin : ZQPrCompare {
        bool compare(const tagZQProcessInfo* info) override { return info->type == 4 && info->state == 1; }
    } admin;
    EXPECT_EQ(q.findTarget(none), 0);
    EXPECT_EQ(q.findTarget(admin), getpid());

    unsigned length = 0;
    EXPECT_TRUE(q.getUserData(getpid(), nullptr, length));
    EXPECT_EQ(length, 9u);
    char small[4];
    length = sizeof small;
    EXPECT_FALSE(q.getUserData(getpid(), small, length));
    EXPECT_EQ(length, 0u);
    ASSERT_TRUE(q.setUserData("new", 3));
    char buffer[16] = {};
    length = sizeof buffer;
    EXPECT_TRUE(q.getUserData(getpid(), buffer, length));
    EXPECT_EQ(std::string(buffer, length), "new");
    EXPECT_FALSE(q.setUserData(nullptr, 3));
}

TEST_F(ZQIpcQueueTest, HeapTooSmallForTheRecordThrows)
{
    struct Tiny : ZQIpcQueue {
        // Header and root take 180 bytes; the 56-byte record needs 80.
        explicit Tiny(const std::string& n)
            : ZQIpcQueue(ZQString(n.c_str()), 220, 100, 1, ZQString(u"x"), 0, nullptr, 0, 0)
        {
        }
        void onIpcMessage(int, unsigned, unsigned, const unsigned char*, unsigned) override {}
    };
    try {
        Tiny tiny(name);
        FAIL() << "no exception";
    } catch (const ZQIpcQException& e) {
        EXPECT_EQ(e.getCode(), 0xC000053Bu);
        EXPECT_TRUE(e.getQueueName().equals(ZQString(name.c_str())));
    }
}

TEST_F(ZQIpcQueueTest, MessageFromAProcessThatIsNoMemberIsIgnored)
{
    RecordingQueue parent(name, "parent");
    ASSERT_TRUE(parent.start());
    Child* child = member("child");
    // Its record goes; the process itself goes on and posts.
    ASSERT_TRUE(parent.reapProcess(child->pid()));
    EXPECT_EQ(child->command("post " + std::to_string(getpid()) + " 7"), "ok 1");
    ASSERT_TRUE(parent.post(getpid(), 8, 0));
    std::vector<Received> got = parent.waitFor(1);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].type, 8u);
    EXPECT_FALSE(parent.reapProcess(getpid()));
}

TEST_F(ZQIpcQueueTest, StopAndRestartAreTakenOnlyFromTheExpectedPeer)
{
    struct Case {
        const char* sender;
        unsigned type;
        bool taken;
    };
    const Case cases[] = {
        {"KVRMaster", 100, true},
        {"KVRMaster", 103, true},
        {"KVRTool", 100, false},
        {"KVRTool", 103, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.sender) + " " + std::to_string(c.type));
        RecordingQueue parent(name, "KVRMain");
        ASSERT_TRUE(parent.start());
        Child child({"queue", name, c.sender, "100"});
        ASSERT_EQ(child.readLine(), "ready");
        EXPECT_EQ(child.command("post " + std::to_string(getpid()) + " " + std::to_string(c.type)), "ok 1");
        EXPECT_EQ(child.command("postid kvrmain 42"), "ok 1");
        std::vector<Received> got = parent.waitFor(c.taken ? 2 : 1);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back().type, 42u);
        EXPECT_EQ(got.size(), c.taken ? 2u : 1u);
        child.send("exit");
        EXPECT_EQ(child.waitExit(std::chrono::seconds(20)), 0);
    }
}

TEST_F(ZQIpcQueueTest, AttachReapsTheRecordsOfDeadMembers)
{
    int pid = 0;
    {
        Child child({"queue", name, "child", "100"});
        ASSERT_EQ(child.readLine(), "ready");
        pid = child.pid();
        child.killHard();
    }
    EXPECT_FALSE(ipctest::shmEntries(name + "_mtx." + std::to_string(pid)).empty());
    RecordingQueue parent(name, "parent");
    EXPECT_EQ(parent.getState(pid), 0);
    EXPECT_EQ(ipctest::shmEntries(name + "_mtx." + std::to_string(pid)), std::vector<std::string>{});
    EXPECT_TRUE(parent.post(ZQString(u"child"), 1, 0));
}

// Removing a dead member's mutex and event is file-system work: it happens
// after the list lock is released, so another thread (standing for another
// member) can take that lock during each removal.
std::string g_listLockName;
std::vector<std::string> g_removedWithLockFree;
std::vector<std::string> g_removedWithLockHeld;

void takeListLockDuringRemoval(const char* removed)
{
    auto locked = std::make_shared<std::promise<void>>();
    std::future<void> taken = locked->get_future();
    std::thread other([locked, lockName = g_listLockName] {
        ZQProcessMutex lock(ZQString(lockName.c_str()));
        lock.lockMutex();
        locked->set_value();
        lock.unlockMutex();
    });
    // A lock held by the remover would keep the other thread waiting until
    // the removal returned: after that bound it is counted as held.
    const bool free = taken.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    (free ? g_removedWithLockFree : g_removedWithLockHeld).push_back(removed);
    if (!free) {
        other.detach(); // takes the lock once the remover lets go of it
        return;
    }
    other.join();
}

TEST_F(ZQIpcQueueTest, DeadMembersObjectsAreRemovedOutsideTheListLock)
{
    int pid = 0;
    {
        Child child({"queue", name, "child", "100"});
        ASSERT_EQ(child.readLine(), "ready");
        pid = child.pid();
        child.killHard();
    }
    g_listLockName = name + "_mtx";
    g_removedWithLockFree.clear();
    g_removedWithLockHeld.clear();
    ZQIpcQueue::setNameRemovalObserver(&takeListLockDuringRemoval);
    {
        RecordingQueue parent(name, "parent");
        ZQIpcQueue::setNameRemovalObserver(nullptr);
        EXPECT_EQ(parent.getState(pid), 0);
    }
    ZQIpcQueue::setNameRemovalObserver(nullptr);
    const std::string suffix = "." + std::to_string(pid);
    EXPECT_EQ(g_removedWithLockHeld, std::vector<std::string>{});
    std::vector<std::string> expected{name + "_mtx" + suffix, name + "_cnd" + suffix};
    EXPECT_EQ(g_removedWithLockFree, expected);
}

TEST_F(ZQIpcQueueTest, StartRemovesTheObjectsOfKilledMembersWhoseRecordsWentWithTheHeap)
{
    // The killed member's record goes with the heap when the survivor,
    // its last holder, leaves; its mutex and event have nobody to remove
    // them but the next start.
    int killed = 0;
    {
        Child victim({"queue", name, "victim", "100"});
        ASSERT_EQ(victim.readLine(), "ready");
        Child survivor({"queue", name, "survivor", "100"});
        ASSERT_EQ(survivor.readLine(), "ready");
        killed = victim.pid();
        victim.killHard();
    }
    const std::string killedMutex = name + "_mtx." + std::to_string(killed);
    const std::string killedEvent = name + "_cnd." + std::to_string(killed);
    ASSERT_EQ(ipctest::shmEntries(killedMutex).size(), 1u);
    ASSERT_EQ(ipctest::shmEntries(killedEvent).size(), 1u);

    // Objects named after a process that still runs are left alone.
    Child running({"lock", name + ".unrelated"});
    ASSERT_EQ(running.readLine(), "locked");
    const std::string runningSuffix = "." + std::to_string(running.pid());
    auto runningMutex = std::make_unique<ZQProcessMutex>(ZQString((name + "_mtx" + runningSuffix).c_str()));
    auto runningEvent = std::make_unique<ZQProcessCondition>(ZQString((name + "_cnd" + runningSuffix).c_str()));

    {
        RecordingQueue parent(name, "parent");
        EXPECT_EQ(ipctest::shmEntries(killedMutex), std::vector<std::string>{});
        EXPECT_EQ(ipctest::shmEntries(killedEvent), std::vector<std::string>{});
        EXPECT_EQ(ipctest::shmEntries(name + "_mtx" + runningSuffix).size(), 1u);
        EXPECT_EQ(ipctest::shmEntries(name + "_cnd" + runningSuffix).size(), 1u);
    }
    runningMutex.reset();
    runningEvent.reset();
}

TEST_F(ZQIpcQueueTest, MembersGoOnAfterAHolderOfTheListLockDied)
{
    RecordingQueue parent(name, "parent");
    ASSERT_TRUE(parent.start());
    ASSERT_TRUE(parent.post(ZQString(u"later"), 3, 0));
    {
        Child holder({"lock", name + "_mtx"});
        ASSERT_EQ(holder.readLine(), "locked");
        holder.killHard();
    }
    ASSERT_TRUE(parent.post(getpid(), 4, 0));
    std::vector<Received> got = parent.waitFor(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type, 4u);
    Child* later = member("later");
    EXPECT_EQ(later->command("start"), "ok 1");
    EXPECT_EQ(parseMsg(later->readLineStarting("msg")).type, 3u);
}

TEST_F(ZQIpcQueueTest, StopWaitsForAHandlerStillRunning)
{
    struct Slow : ZQIpcQueue {
        explicit Slow(const std::string& n) : ZQIpcQueue(ZQString(n.c_str()), 20000, 100, 1, ZQString(u"slow"), 0, nullptr, 0, 0) {}
        ~Slow() override { stop(); }
        void onIpcMessage(int, unsigned, unsigned, const unsigned char*, unsigned) override
        {
            entered = true;
            while (!release)
                std::this_thread::yield();
            left = true;
        }
        std::atomic<bool> entered{false}, release{false}, left{false};
    };
    auto q = std::make_unique<Slow>(name);
    ASSERT_TRUE(q->start());
    ASSERT_TRUE(q->post(getpid(), 1, 0));
    ASSERT_TRUE(waitUntil([&] { return q->entered.load(); }));
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        q->stop();
        stopped = true;
    });
    EXPECT_FALSE(stopped);
    q->release = true;
    stopper.join();
    EXPECT_TRUE(q->left);
    q.reset();
}

} // namespace

namespace {

TEST_F(ZQIpcQueueTest, ReceiverThatCannotStartLeavesNoRecordBehind)
{
    Child* child = member("child");
    const std::string toParent = "post " + std::to_string(getpid()) + " ";
    {
        RecordingQueue parent(name, "parent");
        // A member that has not started yet is running: posts wait for it.
        EXPECT_EQ(child->command(toParent + "7"), "ok 1");
        zqPlatformFailThreadStarts(1);
        EXPECT_FALSE(parent.start());
        zqPlatformFailThreadStarts(0);
        // Its record is gone at once: nobody would ever take the messages.
        EXPECT_EQ(parent.getState(getpid()), 0);
        EXPECT_EQ(child->command(toParent + "8"), "ok 0");
    }
    EXPECT_EQ(child->command(toParent + "9"), "ok 0");
}

TEST_F(ZQIpcQueueTest, MessageRecordsPointingOutsideTheHeapAreDropped)
{
    RecordingQueue q(name, "self");
    ASSERT_TRUE(q.post(getpid(), 1, 0, "abc", 3));
    ASSERT_TRUE(q.post(getpid(), 2, 0, "def", 3));
    ASSERT_TRUE(q.post(getpid(), 3, 0, "ghi", 3));
    // Corrupt what another process could have written: the first message's
    // payload lies past the mapping, the second's link leads nowhere.
    ZQShrMemHeap* heap = q.getAllocator();
    auto* root = static_cast<tagZQQueueRoot*>(heap->toPtr(heap->getContext()));
    tagZQProcessInfo* own = nullptr;
    for (uint32_t off = root->processList; off != 0;) {
        auto* info = static_cast<tagZQProcessInfo*>(heap->toPtr(off));
        if (info->pid == getpid())
            own = info;
        off = info->next;
    }
    ASSERT_NE(own, nullptr);
    auto* first = static_cast<tagIPCMsg*>(heap->toPtr(own->queueHead));
    auto* second = static_cast<tagIPCMsg*>(heap->toPtr(first->next));
    first->dataOffset = 0x7FFFFF00u;
    first->length = 64;
    second->next = 0x7FFFFFF0u;
    ASSERT_TRUE(q.start());
    // Once the damaged list is taken: a post before would be appended
    // behind its cut-off tail.
    ASSERT_EQ(q.waitFor(1).size(), 1u);
    ASSERT_TRUE(q.post(getpid(), 4, 0));
    std::vector<Received> got = q.waitFor(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].type, 2u);
    EXPECT_EQ(got[0].payload, "def");
    EXPECT_EQ(got[1].type, 4u);
}

} // namespace
