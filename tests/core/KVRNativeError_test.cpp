/*
 * Checks the text for a native error number and the dump a process writes of itself on request.
 * The error cases run from a table through errno. The dump test clears earlier dumps of this
 * process, asks for one, finds it by file name through ownDumps and compares its head, its memory
 * map and the lack of a signal line.
 */
#include "core/KVRNativeError.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>
#include <string>

#include "PLQMGUtils/ZQMBString.h"
#include "platform/zqEnvironment.h"

namespace {

TEST(KVRNativeError, SystemTextThenTheNumberOrTheNumberAlone)
{
    struct Case {
        int err;
        const char* text;
    };
    const Case cases[] = {
        { ENOENT, "No such file or directory 2" },
        { EACCES, "Permission denied 13" },
        { 0, "Success 0" },
        { 99999, "99999" },
        { -5, "-5" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.err);
        // errno is set after SCOPED_TRACE, since building the trace message could itself change it
        // before the call reads it.
        errno = c.err;
        EXPECT_EQ(std::string(getLastNativeErrorText().toMultiByte().c_str()), c.text);
    }
}

// Dumps of this process beside the program file.
std::vector<std::filesystem::path> ownDumps()
{
    namespace fs = std::filesystem;
    const fs::path exe = fs::read_symlink("/proc/self/exe");
    const std::string prefix = exe.filename().string() + "_";
    const std::string suffix = "_" + std::to_string(getpid()) + ".dmp";
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(exe.parent_path())) {
        const std::string name = entry.path().filename().string();
        // Exactly 17 characters must stand between prefix and suffix. The length test comes first,
        // so name.size() - suffix.size() cannot wrap below zero for a short name.
        if (name.size() == prefix.size() + 17 + suffix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            found.push_back(entry.path());
    }
    return found;
}

TEST(KVRNativeError, MiniDumpOnDemandIsWrittenInTheCrashDumpFormAndTheProcessGoesOn)
{
    // Process numbers are reused, so a dump left by an earlier run could carry the same suffix and
    // raise the count above 1.
    for (const auto& old : ownDumps())
        std::filesystem::remove(old);
    // Asked for explicitly: the crash-time switch does not apply.
    EXPECT_TRUE(zqPlatformSetEnv("PLQ_CRASH_DUMP", "0"));
    writeMiniDump();
    EXPECT_TRUE(zqPlatformUnsetEnv("PLQ_CRASH_DUMP"));
    const auto dumps = ownDumps();
    ASSERT_EQ(dumps.size(), 1u);
    std::ifstream in(dumps[0]);
    std::stringstream content;
    content << in.rdbuf();
    const std::string text = content.str();
    const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    // rfind with position 0 can match only at the start, so a result of 0 means the dump begins
    // with this text.
    EXPECT_EQ(text.rfind("Kivara crash dump\nProgram: " + exe + "\nProcess: " + std::to_string(getpid()) +
                             "\nThread: " + std::to_string(gettid()) + "\n\nBacktrace:\n#0 ",
                         0),
              0u)
        << text.substr(0, 400);
    EXPECT_EQ(text.find("Signal:"), std::string::npos);
    const size_t map = text.find("\nMemory map:\n");
    ASSERT_NE(map, std::string::npos);
    EXPECT_NE(text.find(exe, map), std::string::npos);
    std::filesystem::remove(dumps[0]);
}

} // namespace
