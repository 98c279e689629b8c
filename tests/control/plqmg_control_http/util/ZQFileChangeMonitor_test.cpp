#include "control/plqmg_control_http/util/ZQFileChangeMonitor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "PLQMGUtils/ZQMBString.h"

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
    for (int i = 0; i < ms / 20 && r->paths().size() < n; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return r->paths().size() >= n;
}

TEST(ZQFileChangeMonitorTest, ReportsTouchedFilesWhileRegistering)
{
    TempDir dir;
    const std::string a = dir.file("a.xml"), b = dir.file("b.xml"), gone = dir.file("gone.xml");
    for (const std::string& p : {a, b, gone})
        touch(p);
    ZQFileChangeMonitor monitor(1);
    Recorder* ra = new Recorder;
    Recorder* rb = new Recorder;
    ZQFileChangeHandlerPtr ha(ra), hb(rb);
    ASSERT_TRUE(monitor.addFile(ZQString(a.c_str()), ha));
    ASSERT_TRUE(monitor.addFile(ZQString(gone.c_str()), ha));
    EXPECT_TRUE(monitor.removeFile(ZQString(dir.file("never").c_str())));

    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    touch(a);
    touch(a);  // twice within one interval: one call
    std::remove(gone.c_str());
    ASSERT_TRUE(waitFor(ra, 1, 2200));
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(std::vector<std::string>{a}, ra->paths());

    // Registered while running; the deleted file is gone for good.
    ASSERT_TRUE(monitor.addFile(ZQString(b.c_str()), hb));
    touch(gone);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    touch(b);
    ASSERT_TRUE(waitFor(rb, 1, 2200));
    EXPECT_EQ(std::vector<std::string>{b}, rb->paths());
    EXPECT_EQ(1u, ra->paths().size());

    // Removed while running: no more calls.
    ASSERT_TRUE(monitor.removeFile(ZQString(b.c_str())));
    touch(b);
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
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
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    touch(a);
    ASSERT_TRUE(waitFor(second, 1, 2200));
    EXPECT_TRUE(first->paths().empty());
}

TEST(ZQFileChangeMonitorTest, StopWakesALongIntervalAndRefusesLaterCalls)
{
    TempDir dir;
    auto* monitor = new ZQFileChangeMonitor(3600);
    Recorder* r = new Recorder;
    ZQFileChangeHandlerPtr h(r);
    ASSERT_TRUE(monitor->addFile(ZQString(dir.file("x").c_str()), h));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto t0 = std::chrono::steady_clock::now();
    monitor->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
    EXPECT_FALSE(monitor->isRunning());
    EXPECT_FALSE(monitor->addFile(ZQString(dir.file("y").c_str()), h));
    EXPECT_FALSE(monitor->removeFile(ZQString(dir.file("y").c_str())));
    monitor->stop();
    delete monitor;
}

}  // namespace
