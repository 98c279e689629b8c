// Linked into every test program (kvr_add_test). In a ThreadSanitizer
// build a report in a child process of a test (a gateway, a helper
// program, their own children) fails that test: before main the program
// points its children's reports at a folder of its own (log_path in the
// TSAN_OPTIONS they inherit), and after each test it fails the test with
// every report that came in meanwhile. The program's own reports are not
// touched: its runtime read its options before this runs.
#if defined(__SANITIZE_THREAD__)

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The folder of the children's reports: each test fails with the reports
// that came in while it ran, the end of the program with those of children
// that outlived the last test.
class ChildReports : public testing::Environment {
public:
    explicit ChildReports(std::filesystem::path folder) : m_folder(std::move(folder)) {}

    void TearDown() override
    {
        failOnReports("a child process of this program");
        std::error_code ec;
        std::filesystem::remove_all(m_folder, ec);
    }

    void failOnReports(const char* who)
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
            ADD_FAILURE() << "ThreadSanitizer report in " << who << " (" << file.filename().string() << "):\n"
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
    void OnTestEnd(const testing::TestInfo&) override { m_reports->failOnReports("a child process of this test"); }

private:
    ChildReports* m_reports; // an environment of GoogleTest's, deleted after the last event
};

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
    std::filesystem::path folder(pattern);
    // The runtime names each file report.PID.
    options += " log_path=" + (folder / "report").string();
    if (setenv("TSAN_OPTIONS", options.c_str(), 1) != 0)
        std::abort();
    // GoogleTest owns both and deletes them at exit.
    auto* reports = new ChildReports(folder);
    testing::AddGlobalTestEnvironment(reports);
    testing::UnitTest::GetInstance()->listeners().Append(new ChildReportsAfterEachTest(reports));
    return true;
}();

} // namespace

#endif
