/*
 * Starts a child program that crashes in a chosen way, then checks the signal that ended it and
 * the .dmp file it left beside itself. The fixture copies the child into a directory of its own,
 * runChild spawns it and waits, and dumps() lists what appeared there. The free functions take the
 * dump apart and turn backtrace offsets into function names through addr2line. The environment
 * variable KVR_CRASH_CHILD must hold the child's path.
 */
#include "PLQMGUtils/ZQCrashDump.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

// POSIX leaves this declaration to the program; runChild reads it to build the child's
// environment.
extern char** environ;

namespace fs = std::filesystem;

namespace {

// Runs the crashing child from a private copy, so its dump lands in a
// directory of this test's own.
class ZQCrashDumpTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* child = std::getenv("KVR_CRASH_CHILD");
        // A fatal failure in SetUp makes googletest skip the test body, so no test runs without a
        // child program.
        ASSERT_NE(child, nullptr) << "KVR_CRASH_CHILD not set";
        // The process id and the test name keep test processes that run at the same time out of
        // each other's directories.
        m_dir = fs::temp_directory_path() / ("kvr-crash-" + std::to_string(getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // An earlier process with the same id may have left a directory behind, and its dumps
        // would spoil the counts.
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
        m_program = m_dir / "crasher";
        // copy_file carries the permission bits over, so the copy can be executed.
        fs::copy_file(child, m_program);
    }
    void TearDown() override { fs::remove_all(m_dir); }

    // The child's terminating signal, or -1 for a normal exit or a hang.
    int runChild(const char* mode, const char* dumpSetting)
    {
        // In a sanitized build the sanitizer would end the child its own
        // way after the dump (or before it); the test wants the plain
        // signal death. ThreadSanitizer's other options (where reports go,
        // their exit code) stay as given.
        const char* fatalOwn = "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0";
        const char* tsanGiven = std::getenv("TSAN_OPTIONS");
        std::vector<std::string> env{std::string("ASAN_OPTIONS=") + fatalOwn,
                                     std::string("TSAN_OPTIONS=") + (tsanGiven != nullptr ? tsanGiven : "") + ":" +
                                         fatalOwn};
        // These three names are left out of the inherited list because the child gets its own
        // entries for them; a second entry of the same name would make it unclear which one
        // counts. The lengths 15 and 13 include the '=', so a longer name with the same beginning
        // is kept.
        for (char** e = environ; *e != nullptr; ++e) {
            if (std::strncmp(*e, "PLQ_CRASH_DUMP=", 15) != 0 && std::strncmp(*e, "ASAN_OPTIONS=", 13) != 0 &&
                std::strncmp(*e, "TSAN_OPTIONS=", 13) != 0)
                env.emplace_back(*e);
        }
        // Null leaves the variable unset, whereas "" sets it to an empty value; the tests tell the
        // two apart.
        if (dumpSetting != nullptr)
            env.push_back(std::string("PLQ_CRASH_DUMP=") + dumpSetting);
        // These pointers reach into the strings of env, so env must not change from here until the
        // spawn.
        std::vector<char*> envp;
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string program = m_program.string();
        std::string modeArg = mode;
        char* argv[] = {program.data(), modeArg.data(), nullptr};
        pid_t pid = 0;
        // A failed spawn gives -1 too, which equals no signal number and so fails the caller's
        // comparison.
        if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data()) != 0)
            return -1;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        int status = 0;
        // With WNOHANG, waitpid returns 0 while the child runs. An error returns -1 and also ends
        // the loop; status is then still 0, which reads as a normal exit.
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid, SIGKILL);
                // Collects the killed child so that it doesn't remain as a zombie. Returning -1
                // keeps a hang from passing for a death by SIGKILL.
                waitpid(pid, &status, 0);
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
    }

    std::vector<fs::path> dumps() const
    {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(m_dir)) {
            // The program copy lies in the same directory but has no extension, so it isn't
            // counted.
            if (entry.path().extension() == ".dmp")
                found.push_back(entry.path());
        }
        return found;
    }

    fs::path m_dir;
    fs::path m_program;
};

std::string readFile(const fs::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string runCommand(const std::string& command)
{
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return output;
    char buf[512];
    // A line longer than the buffer arrives in pieces, which the appending joins again.
    while (fgets(buf, sizeof(buf), pipe) != nullptr)
        output += buf;
    pclose(pipe);
    return output;
}

// "<prefix>_mm-dd-yy_HH-MM-SS_<pid>.dmp": 0 stands for a digit here.
bool matchesDumpName(const std::string& name, const std::string& prefix)
{
    // For "crasher" the prefix takes 7 characters and this shape 19. The extra 5 in the length
    // check are one digit and ".dmp", so names under 31 characters are refused before the loop
    // indexes them.
    const std::string shape = "_00-00-00_00-00-00_";
    if (name.compare(0, prefix.size(), prefix) != 0 || name.size() < prefix.size() + shape.size() + 5)
        return false;
    for (size_t i = 0; i < shape.size(); ++i) {
        const char c = name[prefix.size() + i];
        if (shape[i] == '0' ? !std::isdigit(static_cast<unsigned char>(c)) : c != shape[i])
            return false;
    }
    const std::string rest = name.substr(prefix.size() + shape.size());
    const size_t dot = rest.find(".dmp");
    // With "4711.dmp" left, dot is 4 and 4 + 4 equals the length, so nothing follows the
    // extension. The first non-digit must be the dot itself.
    return dot != std::string::npos && dot > 0 && dot + 4 == rest.size() &&
           rest.find_first_not_of("0123456789") == dot;
}

// Function names of the backtrace lines "#n 0x... /module+0x...".
std::vector<std::string> backtraceFunctions(const std::string& dump)
{
    std::vector<std::string> names;
    std::istringstream lines(dump);
    std::string line;
    bool inBacktrace = false;
    while (std::getline(lines, line)) {
        if (line == "Backtrace:") {
            inBacktrace = true;
            continue;
        }
        if (!inBacktrace)
            continue;
        if (line.empty())
            break;
        // "#n <address> <module>+<offset>"
        const size_t module = line.find(" /");
        // Searching from the end finds the offset even if the path contains "+0x". From "#0 0x55
        // /tmp/crasher+0x12a4" come the path "/tmp/crasher" and the offset "0x12a4". Lines without
        // an absolute module path are skipped.
        const size_t plus = line.rfind("+0x");
        if (line.empty() || line[0] != '#' || module == std::string::npos || plus == std::string::npos || plus < module)
            continue;
        const std::string path = line.substr(module + 1, plus - module - 1);
        const std::string offset = line.substr(plus + 1);
        // addr2line -f prints the function and then its source position; head keeps the first
        // line. Its line break stays in the string, so comparisons must include it.
        names.push_back(runCommand("addr2line -f -C -e '" + path + "' " + offset + " | head -1"));
    }
    return names;
}

TEST_F(ZQCrashDumpTest, SegfaultInThreadLeavesDumpNamingFaultingFunctionAndEndsBySigsegv)
{
    if (std::system("command -v addr2line >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "addr2line not installed";
    ASSERT_EQ(runChild("segv", nullptr), SIGSEGV);

    const auto found = dumps();
    ASSERT_EQ(found.size(), 1u);
    // <program>_<mm-dd-yy_HH-MM-SS>_<pid>.dmp beside the program.
    EXPECT_TRUE(matchesDumpName(found[0].filename().string(), "crasher")) << found[0];

    const std::string dump = readFile(found[0]);
    EXPECT_NE(dump.find("Signal: 11 SIGSEGV"), std::string::npos) << dump;
    // The child writes through a null pointer. The line break in the pattern keeps a longer
    // address that begins with 0x0 from matching.
    EXPECT_NE(dump.find("Fault address: 0x0\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find("Thread: "), std::string::npos);
    EXPECT_NE(dump.find("Memory map:\n"), std::string::npos);
    EXPECT_NE(dump.find(m_program.string()), std::string::npos) << "memory map names the program";

    const auto functions = backtraceFunctions(dump);
    ASSERT_FALSE(functions.empty()) << dump;
    // The innermost frame must be the faulting function, not the code that wrote the dump.
    EXPECT_EQ(functions[0], "crashInsideWorker()\n") << dump;
}

TEST_F(ZQCrashDumpTest, EveryKindOfCrashLeavesDumpAndEndsByItsSignal)
{
    struct Case {
        const char* mode;
        int signal;
        const char* signalLine;
    };
    const Case cases[] = {
        {"abort", SIGABRT, "Signal: 6 SIGABRT"},
        // Reported from the thread's alternate stack.
        {"overflow", SIGSEGV, "Signal: 11 SIGSEGV"},
        {"main-segv", SIGSEGV, "Signal: 11 SIGSEGV"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        // Dumps of the previous case go first, so the count below speaks of this run alone.
        for (const auto& old : dumps())
            fs::remove(old);
        ASSERT_EQ(runChild(c.mode, nullptr), c.signal);
        const auto found = dumps();
        ASSERT_EQ(found.size(), 1u);
        const std::string dump = readFile(found[0]);
        EXPECT_NE(dump.find(c.signalLine), std::string::npos) << dump;
        EXPECT_NE(dump.find("\n#0 0x"), std::string::npos) << dump;
    }
}

TEST_F(ZQCrashDumpTest, OnlyZeroSettingTurnsDumpOff)
{
    struct Case {
        const char* setting; // null: unset
        bool dumped;
    };
    // "no", "false" and an empty value leave the dump on; just "0" turns it off.
    const Case cases[] = {{nullptr, true}, {"1", true}, {"no", true}, {"false", true}, {"0", false}, {"", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting != nullptr ? c.setting : "(unset)");
        for (const auto& old : dumps())
            fs::remove(old);
        // The child must end by SIGSEGV with the dump turned off as well.
        ASSERT_EQ(runChild("segv", c.setting), SIGSEGV);
        EXPECT_EQ(dumps().size(), c.dumped ? 1u : 0u);
    }
}

} // namespace
