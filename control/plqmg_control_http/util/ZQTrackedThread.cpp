#include "control/plqmg_control_http/util/ZQTrackedThread.h"

#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "PLQMGUtils/ZQThread.h"

namespace {

struct Start {
    int (*function)(void*);
    void* argument;
    // Set once zqCreateThread has returned, when the thread is registered:
    // before that an empty group does not mean the thread is gone.
    bool registered = false;
};

// The start records of the threads not yet seen gone; a record is the
// registry group of its thread and lives until that thread is unregistered.
// Never destroyed: a thread may still be filed under one at exit.
struct Tracked {
    std::mutex lock;
    std::set<Start*> starts;
};

Tracked& tracked()
{
    static Tracked* t = new Tracked();
    return *t;
}

int trackedMain(void* p)
{
    const Start* start = static_cast<const Start*>(p);
    return start->function(start->argument);
}

// Forgets the records whose threads are gone; true when none is left.
bool sweep()
{
    Tracked& t = tracked();
    std::lock_guard<std::mutex> guard(t.lock);
    for (auto it = t.starts.begin(); it != t.starts.end();) {
        std::set<ZQThreadPtr> threads;
        if ((*it)->registered)
            zqGetAllThreads(threads, *it);
        if ((*it)->registered && threads.empty()) {
            delete *it;
            it = t.starts.erase(it);
        } else {
            ++it;
        }
    }
    return t.starts.empty();
}

} // namespace

unsigned long zqStartTrackedThread(int (*function)(void*), void* argument)
{
    sweep();
    Start* start = new Start{function, argument, false};
    Tracked& t = tracked();
    {
        std::lock_guard<std::mutex> guard(t.lock);
        t.starts.insert(start);
    }
    const unsigned long id = zqCreateThread(0, trackedMain, start, 0);
    std::lock_guard<std::mutex> guard(t.lock);
    if (id == 0) {
        t.starts.erase(start);
        delete start;
    } else {
        start->registered = true;
    }
    return id;
}

bool zqTrackedThreadsGone(long milliseconds)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!sweep()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

unsigned long zqTrackedThreadCount()
{
    sweep();
    Tracked& t = tracked();
    std::lock_guard<std::mutex> guard(t.lock);
    return static_cast<unsigned long>(t.starts.size());
}
