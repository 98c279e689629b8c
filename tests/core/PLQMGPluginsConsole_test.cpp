// Console commands through the gateway program: a command that a plug-in in
// mod/ registered, "gc" and an unknown command.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include "tests/host_main/GatewayTreeSupport.h"

namespace fs = std::filesystem;

namespace {

TEST(KVRPluginManagerConsole, RunsPluginCommandGcAndReportsUnknownCommand)
{
    const char* exe = std::getenv("KVR_MAIN_EXE");
    const char* source = std::getenv("KVR_SOURCE_DIR");
    const char* plugins = std::getenv("KVR_TEST_PLUGIN_DIR");
    ASSERT_TRUE(exe != nullptr && source != nullptr && plugins != nullptr);
    const fs::path root = makeGatewayTree("kvr-console", exe, source, {fs::path(plugins) / "KVRTestFull.so"});
    ASSERT_FALSE(root.empty());
    // testcmd gets the rest of its line as one text, blanks included. shutdown comes last so that
    // the program ends by itself with status 0; a console that missed it would run into the 60 s
    // timeout and exit with a different status.
    std::ofstream(root / "input") << "testcmd hello world\ngc\nnosuch arg\nshutdown\n";

    std::string command = "cd '" + root.string() + "' && KVR_RUN_DIR='" + (root / "run" / "lock").string() +
                          "' timeout 60 ./KVRMain -console < input > output 2> errors";
    int status = std::system(command.c_str());
    std::string out = readWholeFile(root / "output");
    // std::system returns a wait status, not an exit code, so WEXITSTATUS means something only
    // once WIFEXITED holds.
    ASSERT_TRUE(WIFEXITED(status)) << out;
    EXPECT_EQ(WEXITSTATUS(status), 0) << out << readWholeFile(root / "errors");
    EXPECT_NE(out.find("testcmd got [hello world]\nsecond line\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Command nosuch not found\n"), std::string::npos) << out;
    // gc has no output of its own to look for, so the missing not-found line is what shows it was
    // recognised.
    EXPECT_EQ(out.find("Command gc not found"), std::string::npos) << out;
    fs::remove_all(root);
}

} // namespace
