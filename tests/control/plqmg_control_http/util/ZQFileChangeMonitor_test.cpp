#include "control/plqmg_control_http/util/ZQFileChangeMonitor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sys/stat.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "PLQMGUtils/ZQMBString.h"
#include "control/plqmg_control_http/util/ZQTrackedThread.h"
#include "tests/WaitSupport.h"

namespace {

class Recorder : public ZQFileChangeHandler {
public:
    void fileChanged(const ZQString& path) override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_paths.emplace_back(path.toMultiByte().c_str());
    }
    std::vector<std::string> paths()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_paths;
    }

private:
    std::mutex m_lock;
    std::vector<std::string> m_paths;
};

struct TempDir {
    TempDir()
    {
        char tmpl[] = "/tmp/kvr_fcm_XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string file(const char* name) const { return path + "/" + name; }
    std::string path;
};

void touch(const std::string& path, const char* text = "x")
{
    std::ofstream(path, std::ios::app) << text;
}

bool waitFor(Recorder* r, size_t n, int ms)
{
    return kvrtest::waitUntil("the change calls", [&] { return r->paths().size() >= n; },
                              std::chrono::milliseconds(ms));
}

// Waits until a file written now gets a later time stamp than `stamped`,
// so that a touch of `stamped` counts as a change on a coarse file clock.
bool clockPasses(const std::string& stamped)
{
    struct ::stat was {};
    if (::stat(stamped.c_str(), &was) != 0)
        return false;
    const std::string probe = stamped + ".clock";
    const bool passed = kvrtest::waitUntil("the file clock", [&] {
        std::ofstream(probe, std::ios::trunc) << "x";
        struct ::stat now {};
        return ::stat(probe.c_str(), &now) == 0 &&
               (now.st_mtim.tv_sec > was.st_mtim.tv_sec ||
                (now.st_mtim.tv_sec == was.st_mtim.tv_sec && now.st_mtim.tv_nsec > was.st_mtim.tv_nsec));
    }, std::chrono::seconds(5));
    std::remove(probe.c_str());
    return passed;
}

// Touches the marker file (registered with `marker`, named to come last in
// the monitor's order) and waits for its call: a later pass has then
// examined every file and made every call before the marker's.
bool passMarker(const std::string& markerFile, Recorder* marker)
{
    const size_t seen = marker->paths().size();
    if (!clockPasses(markerFile))
        return false;
    touch(markerFile);
    return waitFor(marker, seen + 1, 5000);
}

TEST(ZQFileChangeMonitorTest, ReportsTouchedFilesWhileRegistering)
{
    TempDir dir;
    const std::string a = dir.file("a.xml"), b = dir.file("b.xml"), gone = dir.file("gone.xml");
    const std::string mark = dir.file("zz-mark.xml");
    for (const std::string& p : {a, b, gone, mark})
        touch(p);
    ZQFileChangeMonitor monitor(1);
    Recorder* ra = new Recorder;
    Recorder* rb = new Recorder;
    Recorder* rm = new Recorder;
    ZQFileChangeHandlerPtr ha(ra), hb(rb), hm(rm);
    ASSERT_TRUE(monitor.addFile(ZQString(mark.c_str()), hm));
    ASSERT_TRUE(monitor.addFile(ZQString(a.c_str()), ha));
    ASSERT_TRUE(monitor.addFile(ZQString(gone.c_str()), ha));
    EXPECT_TRUE(monitor.removeFile(ZQString(dir.file("never").c_str())));

    ASSERT_TRUE(clockPasses(a));
    touch(a);
    touch(a);  // twice within one interval: one call
    std::remove(gone.c_str());
    ASSERT_TRUE(waitFor(ra, 1, 2200));
    ASSERT_TRUE(passMarker(mark, rm));
    EXPECT_EQ(std::vector<std::string>{a}, ra->paths());

    // Registered while running; the deleted file is gone for good.
    ASSERT_TRUE(monitor.addFile(ZQString(b.c_str()), hb));
    touch(gone);
    ASSERT_TRUE(clockPasses(b));
    touch(b);
    ASSERT_TRUE(waitFor(rb, 1, 2200));
    EXPECT_EQ(std::vector<std::string>{b}, rb->paths());
    EXPECT_EQ(1u, ra->paths().size());

    // Removed while running: no more calls.
    ASSERT_TRUE(monitor.removeFile(ZQString(b.c_str())));
    touch(b);
    ASSERT_TRUE(passMarker(mark, rm));
    EXPECT_EQ(1u, rb->paths().size());
}

TEST(ZQFileChangeMonitorTest, SamePathInOtherCaseReplacesTheHandler)
{
    TempDir dir;
    const std::string a = dir.file("Case.xml");
    touch(a);
    ZQFileChangeMonitor monitor(1);
    Recorder* first = new Recorder;
    Recorder* second = new Recorder;
    ZQFileChangeHandlerPtr h1(first), h2(second);
    ASSERT_TRUE(monitor.addFile(ZQString(a.c_str()), h1));
    std::string upper = a;
    for (char& c : upper)
        c = char(toupper(c));
    // Another spelling of the same key: one entry, the second handler. The
    // file is examined under the new spelling, which does not exist here,
    // so re-register under the real one with the second handler.
    ASSERT_TRUE(monitor.addFile(ZQString(upper.c_str()), h2));
    ASSERT_TRUE(monitor.addFile(ZQString(a.c_str()), h2));
    ASSERT_TRUE(clockPasses(a));
    touch(a);
    ASSERT_TRUE(waitFor(second, 1, 2200));
    EXPECT_TRUE(first->paths().empty());
}

TEST(ZQFileChangeMonitorTest, StopWakesALongIntervalAndRefusesLaterCalls)
{
    TempDir dir;
    const std::vector<pid_t> before = kvrtest::threadIds();
    auto* monitor = new ZQFileChangeMonitor(3600);
    Recorder* r = new Recorder;
    ZQFileChangeHandlerPtr h(r);
    ASSERT_TRUE(monitor->addFile(ZQString(dir.file("x").c_str()), h));
    // The watcher is in its hour-long wait.
    ASSERT_TRUE(kvrtest::waitUntil("the watcher asleep",
                                   [&] { return kvrtest::threadsAsleep(before, kvrtest::lockWaits()); },
                                   std::chrono::seconds(10)));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(monitor->stop());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
    EXPECT_FALSE(monitor->isRunning());
    EXPECT_FALSE(monitor->addFile(ZQString(dir.file("y").c_str()), h));
    EXPECT_FALSE(monitor->removeFile(ZQString(dir.file("y").c_str())));
    monitor->stop();
    delete monitor;
}

// The watcher is one of the module's tracked threads: the unload's wait
// for them covers it until it has left the module's code.
TEST(ZQFileChangeMonitorTest, TheWatcherIsATrackedThread)
{
    ASSERT_TRUE(zqTrackedThreadsGone(10000));
    auto* monitor = new ZQFileChangeMonitor(3600);
    EXPECT_EQ(1u, zqTrackedThreadCount());
    EXPECT_FALSE(zqTrackedThreadsGone(0));
    EXPECT_TRUE(monitor->stop());
    delete monitor;
    EXPECT_TRUE(zqTrackedThreadsGone(10000));
    EXPECT_EQ(0u, zqTrackedThreadCount());
    // No interval, no watcher.
    ZQFileChangeMonitor idle(0);
    EXPECT_EQ(0u, zqTrackedThreadCount());
}

}  // namespace
