#include "PLQMGUtils/ZQReadWriteLock.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/PLQMGUtils/LockTestSupport.h"

using plq::util::ReadWriteLock;
using plq::util::ScopedReadWriteLock;

namespace {

// A thread of this process taking part in a test: its kernel id, whether it
// has finished its part, and what it saw.
struct Party {
    std::atomic<pid_t> tid { 0 };
    std::atomic<bool> done { false };
};

// True when the kernel reports the thread asleep: the only thing these
// parties can sleep on is the lock under test.
bool asleep(pid_t tid)
{
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
}

// Waits until the party is blocked in the lock (or has already finished).
bool blockedOrDone(Party& party)
{
    return waitUntil([&] { return party.done.load() || (party.tid.load() != 0 && asleep(party.tid.load())); });
}

} // namespace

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

TEST(ReadWriteLockTest, WaitingWriterHoldsBackNewReaders)
{
    ReadWriteLock lock;
    std::mutex orderMutex;
    std::string order;
    auto record = [&](char who) {
        std::lock_guard<std::mutex> guard(orderMutex);
        order += who;
    };
    lock.lockRead();
    Party writer, reader;
    std::thread writerThread([&] {
        writer.tid = gettid();
        lock.lockWrite();
        record('W');
        lock.unlockWrite();
        writer.done = true;
    });
    ASSERT_TRUE(blockedOrDone(writer));
    EXPECT_FALSE(writer.done.load()) << "a writer got in beside an active reader";
    std::thread readerThread([&] {
        reader.tid = gettid();
        lock.lockRead();
        record('R');
        lock.unlockRead();
        reader.done = true;
    });
    ASSERT_TRUE(blockedOrDone(reader));
    // The last reader's unlock lets the writer in before the new reader.
    lock.unlockRead();
    writerThread.join();
    readerThread.join();
    EXPECT_EQ(order, "WR");
}

TEST(ReadWriteLockTest, ScopedLockWithUnknownModeTakesNothing)
{
    ReadWriteLock lock;
    std::atomic<bool> done { false };
    std::thread contender;
    {
        ScopedReadWriteLock none(&lock, 2);
        contender = std::thread([&] {
            lock.lockWrite();
            lock.unlockWrite();
            done = true;
        });
        // A guard that took the lock would hold the writer back: that fails
        // here after five seconds, and leaving the scope lets it finish.
        EXPECT_TRUE(waitUntil([&] { return done.load(); }, std::chrono::seconds(5)))
            << "the guard with mode 2 holds the lock";
    }
    contender.join();
    ScopedReadWriteLock reader(&lock, 0);
}
