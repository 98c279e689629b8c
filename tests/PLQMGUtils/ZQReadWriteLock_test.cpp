#include "PLQMGUtils/ZQReadWriteLock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/PLQMGUtils/LockTestSupport.h"

using plq::util::ReadWriteLock;
using plq::util::ScopedReadWriteLock;

TEST(ReadWriteLockTest, WritersExcludeEveryoneAndReadersShare)
{
    ReadWriteLock lock;
    std::atomic<int> readers { 0 }, writers { 0 }, faults { 0 };
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                if (t % 3 == 0) {
                    ScopedReadWriteLock guard(&lock, 1);
                    if (writers.fetch_add(1) != 0 || readers.load() != 0)
                        ++faults;
                    writers.fetch_sub(1);
                } else {
                    ScopedReadWriteLock guard(&lock, 0);
                    readers.fetch_add(1);
                    if (writers.load() != 0)
                        ++faults;
                    readers.fetch_sub(1);
                }
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(faults.load(), 0);
}

TEST(ReadWriteLockTest, EveryReaderHeldBackByAWriterGetsInTogether)
{
    constexpr int kReaders = 3;
    ReadWriteLock lock;
    std::atomic<int> inside { 0 };
    lock.lockWrite();
    std::vector<std::thread> readers;
    for (int i = 0; i < kReaders; ++i)
        readers.emplace_back([&] {
            lock.lockRead();
            ++inside;
            // Leaves only once all readers are in at the same time.
            EXPECT_TRUE(waitUntil([&] { return inside.load() == kReaders; }));
            lock.unlockRead();
        });
    EXPECT_EQ(inside.load(), 0);
    lock.unlockWrite();
    for (auto& reader : readers)
        reader.join();
    EXPECT_EQ(inside.load(), kReaders);
    // The last reader out lets a writer in.
    lock.lockWrite();
    lock.unlockWrite();
}

TEST(ReadWriteLockTest, ScopedLockWithUnknownModeTakesNothing)
{
    ReadWriteLock lock;
    ScopedReadWriteLock none(&lock, 2);
    std::thread([&] {
        lock.lockWrite();
        lock.unlockWrite();
    }).join();
    ScopedReadWriteLock reader(&lock, 0);
}
