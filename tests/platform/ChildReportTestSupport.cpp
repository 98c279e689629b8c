// Linked into every test program (kvr_add_test). In a ThreadSanitizer
// build a report in a child process of a test (a gateway, a helper
// program, their own children) fails that test: before main the program
// points its children's reports at a folder of its own (log_path in the
// TSAN_OPTIONS that started programs inherit; a fork handler for children
// that only fork), and after each test it fails the test with every report
// that came in meanwhile. The program's own reports are not touched: its
// runtime read its options before this runs.
#if defined(__SANITIZE_THREAD__)

#include <gtest/gtest.h>
#include <pthread.h>
#include <sanitizer/common_interface_defs.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/zqEnvironment.h"

namespace {

// The folder of the children's reports: each test fails with the reports
// that came in while it ran, the end of the program with those of children
// that outlived the last test.
class ChildReports : public testing::Environment {
public:
    explicit ChildReports(std::filesystem::path folder) : m_folder(std::move(folder)) {}

    void TearDown() override { failOnReports("after the last test"); }

    void failOnReports(const char* when)
    {
        std::vector<std::filesystem::path> files;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(m_folder, ec))
            files.push_back(entry.path());
        std::sort(files.begin(), files.end());
        for (const auto& file : files) {
            std::ifstream in(file);
            std::ostringstream text;
            text << in.rdbuf();
            ADD_FAILURE() << "ThreadSanitizer report of a child process, written " << when << " ("
                          << file.filename().string() << "):\n"
                          << text.str();
            std::filesystem::remove(file, ec);
        }
    }

private:
    std::filesystem::path m_folder;
};

class ChildReportsAfterEachTest : public testing::EmptyTestEventListener {
public:
    explicit ChildReportsAfterEachTest(ChildReports* reports) : m_reports(reports) {}

    // A failure raised here counts for the test that just ended.
    void OnTestEnd(const testing::TestInfo&) override { m_reports->failOnReports("by the end of this test"); }

private:
    ChildReports* m_reports; // an environment of GoogleTest's, deleted after the last event
};

// Set once before main, then only read.
std::string g_reportPath;
std::filesystem::path g_folder;
pid_t g_folderOwner = 0;

void reportIntoTheFolder()
{
    __sanitizer_set_report_path(g_reportPath.c_str());
}

// Also when no test ran (--gtest_list_tests); never from a forked child.
void removeTheFolder()
{
    std::error_code ec;
    if (getpid() == g_folderOwner)
        std::filesystem::remove_all(g_folder, ec);
}

const bool g_childReportsSet = [] {
    const char* given = std::getenv("TSAN_OPTIONS");
    std::string options = given != nullptr ? given : "";
    // A test program started by another one leaves its reports, and its
    // children's, to the first program's folder.
    if (options.find("log_path=") != std::string::npos)
        return false;
    std::string pattern = (std::filesystem::temp_directory_path() / "kvr-tsan-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        std::abort();
    g_folder = pattern;
    g_folderOwner = getpid();
    // The runtime names each file report.PID.
    g_reportPath = (g_folder / "report").string();
    options += " log_path=" + g_reportPath;
    if (!zqPlatformSetEnv("TSAN_OPTIONS", options.c_str()) || pthread_atfork(nullptr, nullptr, &reportIntoTheFolder) != 0 ||
        std::atexit(&removeTheFolder) != 0)
        std::abort();
    // GoogleTest owns both and deletes them at exit.
    auto* reports = new ChildReports(g_folder);
    testing::AddGlobalTestEnvironment(reports);
    testing::UnitTest::GetInstance()->listeners().Append(new ChildReportsAfterEachTest(reports));
    return true;
}();

} // namespace

#endif
