#include "PLQMGUtils/ZQObject.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "PLQMGUtils/ZQString.h"

namespace {

// Counts its own destructions, so a test can see "deleted exactly once".
class Tracked : public ZQObject {
public:
    explicit Tracked(std::atomic<int>* deletions) : m_deletions(deletions) {}
    ~Tracked() override { ++*m_deletions; }

private:
    std::atomic<int>* m_deletions;
};

class TrackedPtr : public ZQPtr<Tracked> {
public:
    TrackedPtr(Tracked* ptr = nullptr) : ZQPtr<Tracked>(ptr) {}
};

// An object that owns a pointer to another, as a tree node owns its child.
class Holder : public ZQObject {
public:
    ZQObjectPtr held;
};

class HolderPtr : public ZQPtr<Holder> {
public:
    HolderPtr(Holder* ptr = nullptr) : ZQPtr<Holder>(ptr) {}
};

// Takes references through overridden operations and never deletes itself,
// the way a pooled buffer returns to its pool.
class Pooled : public ZQObject {
public:
    long _use() override
    {
        ++uses;
        return ZQObject::_use();
    }
    long _release() override
    {
        ++releases;
        return --count;
    }
    long count = 1;
    int uses = 0;
    int releases = 0;
};

class PooledPtr : public ZQPtr<Pooled> {
public:
    PooledPtr(Pooled* ptr = nullptr) : ZQPtr<Pooled>(ptr) {}
};

} // namespace

TEST(ZQObjectTest, CountStartsAtZeroAndTheLastPointerDeletes)
{
    std::atomic<int> deletions { 0 };
    Tracked* object = new Tracked(&deletions);
    EXPECT_EQ(object->_get(), 0);
    {
        TrackedPtr first(object);
        EXPECT_EQ(object->_get(), 1);
        TrackedPtr second(first);
        EXPECT_EQ(object->_get(), 2);
        EXPECT_EQ(object->_use(), 3);
        EXPECT_EQ(object->_release(), 2);
    }
    EXPECT_EQ(deletions.load(), 1);
}

TEST(ZQObjectTest, CopyAndAssignmentNeverCarryTheCount)
{
    std::atomic<int> deletions { 0 };
    TrackedPtr a(new Tracked(&deletions));
    TrackedPtr aAgain(a), aThird(a);
    ASSERT_EQ(a->_get(), 3);
    {
        Tracked copy(*a.Ptr());
        EXPECT_EQ(copy._get(), 0);
        TrackedPtr b(new Tracked(&deletions));
        *b.Ptr() = *a.Ptr();
        EXPECT_EQ(b->_get(), 1);
        EXPECT_EQ(a->_get(), 3);
    }
    EXPECT_EQ(deletions.load(), 2);
}

TEST(ZQObjectTest, ReleaseOfAnUncountedObjectDeletesIt)
{
    std::atomic<int> deletions { 0 };
    Tracked* object = new Tracked(&deletions);
    EXPECT_EQ(object->_release(), 0);
    EXPECT_EQ(deletions.load(), 1);
}

TEST(ZQObjectTest, BaseOperationsDoNothingVisible)
{
    ZQObject object;
    EXPECT_EQ(object.hashCode(), static_cast<int>(reinterpret_cast<intptr_t>(&object)));
    ZQString text(u"line");
    EXPECT_TRUE(object.logMessage(text));
    object.print();
    EXPECT_EQ(object._get(), 0);
}

TEST(ZQPtrTest, AssignmentMovesTheReference)
{
    std::atomic<int> deletions { 0 };
    Tracked* x = new Tracked(&deletions);
    Tracked* y = new Tracked(&deletions);
    TrackedPtr p(x), q(y);
    p = *&p; // self-assignment through a pointer, so no compiler warns about it
    EXPECT_EQ(x->_get(), 1);
    p = q;
    EXPECT_EQ(deletions.load(), 1) << "the former pointee goes with its last reference";
    EXPECT_EQ(y->_get(), 2);
    TrackedPtr null;
    q = null;
    EXPECT_EQ(q.Ptr(), nullptr);
    EXPECT_EQ(static_cast<void*>(q), nullptr);
    EXPECT_EQ(y->_get(), 1);
    p = null;
    EXPECT_EQ(deletions.load(), 2);
}

TEST(ZQPtrTest, AssignFromPointerHeldByOldPointeeKeepsItAlive)
{
    std::atomic<int> deletions { 0 };
    Holder* parent = new Holder;
    parent->held = ZQObjectPtr(new Tracked(&deletions));
    ZQObject* child = parent->held.Ptr();
    ZQObjectPtr p(parent);
    // The child's only other reference lives inside the parent that this
    // assignment releases.
    p = parent->held;
    EXPECT_EQ(p.Ptr(), child);
    EXPECT_EQ(child->_get(), 1);
    EXPECT_EQ(deletions.load(), 0);
    p = ZQObjectPtr();
    EXPECT_EQ(deletions.load(), 1);
}

TEST(ZQPtrTest, NullPointersTouchNothing)
{
    TrackedPtr a;
    TrackedPtr b(a);
    TrackedPtr c(nullptr);
    c = b;
    a = c;
    EXPECT_EQ(a.Ptr(), nullptr);
    EXPECT_FALSE(static_cast<void*>(b));
}

TEST(ZQPtrTest, GoesThroughOverriddenUseAndRelease)
{
    Pooled pooled;
    {
        PooledPtr p(&pooled);
        PooledPtr q(p);
        q = p;
    }
    EXPECT_EQ(pooled.uses, 3);
    EXPECT_EQ(pooled.releases, 3);
}

TEST(ZQPtrTest, OrdersByAddress)
{
    std::atomic<int> deletions { 0 };
    TrackedPtr a(new Tracked(&deletions)), b(new Tracked(&deletions));
    TrackedPtr aAgain(a);
    bool aFirst = reinterpret_cast<uintptr_t>(a.Ptr()) < reinterpret_cast<uintptr_t>(b.Ptr());
    EXPECT_EQ(a < b, aFirst);
    EXPECT_EQ(b < a, !aFirst);
    EXPECT_FALSE(a < aAgain);
    EXPECT_FALSE(aAgain < a);
    std::set<TrackedPtr> set { a, b, aAgain };
    EXPECT_EQ(set.size(), 2u);
}

TEST(ZQPtrTest, ReferencesFromManyThreadsBalanceAndDeleteOnce)
{
    constexpr int kThreads = 4;
    constexpr int kRounds = 250000;
    std::atomic<int> deletions { 0 };
    std::vector<std::thread> threads;
    {
        TrackedPtr shared(new Tracked(&deletions));
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, mine = shared]() {
                for (int i = 0; i < kRounds; ++i) {
                    TrackedPtr copy(mine);
                    copy->_use();
                    copy->_release();
                }
            });
        for (auto& thread : threads)
            thread.join();
        threads.clear();
        EXPECT_EQ(shared->_get(), 1);
    }
    EXPECT_EQ(deletions.load(), 1);

    // The last references given back at the same moment on several
    // threads: exactly one of them deletes.
    for (int round = 0; round < 200; ++round) {
        std::atomic<int> gone { 0 };
        std::atomic<bool> go { false };
        {
            TrackedPtr shared(new Tracked(&gone));
            for (int t = 0; t < kThreads; ++t)
                threads.emplace_back([&go, mine = shared]() mutable {
                    while (!go.load())
                        std::this_thread::yield();
                    mine = TrackedPtr();
                });
        }
        go = true;
        for (auto& thread : threads)
            thread.join();
        threads.clear();
        ASSERT_EQ(gone.load(), 1);
    }
}
