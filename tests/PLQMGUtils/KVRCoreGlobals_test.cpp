#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string env(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// Output of a shell command and its exit status.
std::string run(const std::string& command, int* status)
{
    std::string out;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        *status = -1;
        return out;
    }
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    int rc = pclose(pipe);
    *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

// Optional globals that must be there because their units are built.
std::vector<std::string> requiredOptional()
{
    std::vector<std::string> names;
    if (env("KVR_HAVE_SYSTEM_STATS") == "1")
        names.push_back("pSystemManager");
    if (env("KVR_HAVE_CONFIG_DIRS") == "1") {
        names.push_back("KVRConfigCONFIG_DIR");
        names.push_back("KVRConfigLOG_DIR");
    }
    return names;
}

} // namespace

TEST(KVRCoreGlobalsTest, LibraryExportsTheVariablesOtherModulesImport)
{
    const std::string lib = env("KVR_CORE_LIB");
    ASSERT_FALSE(lib.empty());
    int status = 0;
    std::string listing = run("nm -D --defined-only '" + lib + "'", &status);
    if (status == 127)
        GTEST_SKIP() << "nm not found";
    ASSERT_EQ(status, 0) << listing;
    // name -> symbol type letter
    std::set<std::string> variables;
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string address, type, name;
        if (fields >> address >> type >> name && std::string("BDGSRVu").find(type) != std::string::npos)
            variables.insert(name);
    }
    std::vector<std::string> expected = {"_ZN8ZQString5EMPTYE", "_ZN10ZQMBString5EMPTYE", "ZQAssertBreak"};
    for (const std::string& name : requiredOptional())
        expected.push_back(name);
    for (const std::string& name : expected)
        EXPECT_TRUE(variables.count(name)) << name << " is not an exported variable";
}

TEST(KVRCoreGlobalsTest, LoadAndUnloadBuildAndFreeEveryGlobalOnce)
{
    const std::string lib = env("KVR_CORE_LIB");
    const std::string child = env("KVR_GLOBALS_CHILD");
    ASSERT_FALSE(lib.empty());
    ASSERT_FALSE(child.empty());
    std::string arguments = " '" + lib + "'";
    for (const std::string& name : requiredOptional())
        arguments += " " + name;

    // Singletons that are never destroyed stay behind once the library is
    // gone; the leak checker would count them.
#if defined(__SANITIZE_ADDRESS__)
    const std::string prefix = "ASAN_OPTIONS=detect_leaks=0 ";
#else
    const std::string prefix;
#endif
    int status = 0;
    std::string out = run(prefix + "'" + child + "'" + arguments, &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out.find("FAIL"), std::string::npos) << out;
    EXPECT_NE(out.find("unloaded yes"), std::string::npos) << "the library stayed mapped after dlclose:\n" << out;

#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "valgrind does not run sanitizer builds";
#else
    if (run("command -v valgrind", &status), status != 0)
        GTEST_SKIP() << "valgrind not found";
    // Any invalid read, write or free while the globals are built and torn
    // down fails the run; memory of singletons that are never destroyed is
    // not an error.
    out = run("valgrind -q --error-exitcode=9 --leak-check=no '" + child + "'" + arguments, &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out.find("FAIL"), std::string::npos) << out;
#endif
}
