// The gateway program on a copy of the runnable tree with both codec
// plug-ins in mod/: it starts, loads them without an error line and stops
// on "shutdown".
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/host_main/GatewayTreeSupport.h"

namespace fs = std::filesystem;

namespace {

TEST(CodecPluginsMainTest, GatewayLoadsBothCodecPluginsAndStopsOnShutdown)
{
    const char* exe = std::getenv("KVR_MAIN_EXE");
    const char* source = std::getenv("KVR_SOURCE_DIR");
    const char* binary = std::getenv("KVR_BINARY_DIR");
    // Must stay ahead of the paths built below, since constructing one from a null pointer is
    // undefined.
    ASSERT_TRUE(exe != nullptr && source != nullptr && binary != nullptr);
    const fs::path mod = fs::path(binary) / "dist" / "mod";
    const fs::path root =
        makeGatewayTree("kvr-codecmain", exe, source, {mod / "KVRCodecSpeex.so", mod / "KVRCodecNM.so"});
    ASSERT_FALSE(root.empty());
    // The temporary stream closes at the end of this statement, so the command is on disk before
    // the shell opens the file as standard input.
    std::ofstream(root / "input") << "shutdown\n";

    // The cd makes the relative file names resolve inside the tree, and the process id keeps the
    // prefix distinct between concurrent runs. If the program hangs, timeout ends it and exits
    // with 124, which fails the zero status check below.
    const std::string command = "cd '" + root.string() + "' && KVR_RUN_DIR='" + (root / "run" / "lock").string() +
                                "' KVR_OBJECT_PREFIX='kvrcodecmain" + std::to_string(::getpid()) +
                                "' timeout 60 ./KVRMain -console < input > output 2> errors";
    const int status = std::system(command.c_str());
    const std::string out = readWholeFile(root / "output") + readWholeFile(root / "errors");
    std::string logs;
    for (const auto& entry : fs::directory_iterator(root / "log"))
        logs += readWholeFile(entry.path());
    // A failure here returns at once and leaves the tree on disk, whereas the EXPECT checks after
    // it carry on to the removal.
    ASSERT_TRUE(WIFEXITED(status)) << out;
    EXPECT_EQ(WEXITSTATUS(status), 0) << out;
    EXPECT_EQ(out.find("Error Loading"), std::string::npos) << out;
    EXPECT_EQ(logs.find("Error Loading"), std::string::npos) << logs;
    fs::remove_all(root);
}

} // namespace
