// The gateway program on a copy of the runnable tree with both codec
// plug-ins in mod/: it starts, loads them without an error line and stops
// on "shutdown".
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

std::string readWhole(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(CodecPluginsMainTest, GatewayLoadsBothCodecPluginsAndStopsOnShutdown)
{
    const char* exe = std::getenv("KVR_MAIN_EXE");
    const char* source = std::getenv("KVR_SOURCE_DIR");
    const char* binary = std::getenv("KVR_BINARY_DIR");
    ASSERT_TRUE(exe != nullptr && source != nullptr && binary != nullptr);
    char tmpl[] = "/tmp/kvr-codecmain-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path root(tmpl);
    fs::copy_file(exe, root / "KVRMain");
    fs::create_symlink(fs::path(exe).parent_path() / "libKVRCore.so", root / "libKVRCore.so");
    fs::copy(fs::path(source) / "conf", root / "conf", fs::copy_options::recursive);
    for (const char* dir : {"mod", "audio", "log", "run"})
        fs::create_directory(root / dir);
    for (const char* plugin : {"KVRCodecSpeex.so", "KVRCodecNM.so"})
        fs::copy_file(fs::path(binary) / "dist" / "mod" / plugin, root / "mod" / plugin);
    std::ofstream(root / "input") << "shutdown\n";

    const std::string command = "cd '" + root.string() + "' && KVR_RUN_DIR='" + (root / "run" / "lock").string() +
                                "' KVR_OBJECT_PREFIX='kvrcodecmain" + std::to_string(::getpid()) +
                                "' timeout 60 ./KVRMain -console < input > output 2> errors";
    const int status = std::system(command.c_str());
    const std::string out = readWhole(root / "output") + readWhole(root / "errors");
    std::string logs;
    for (const auto& entry : fs::directory_iterator(root / "log"))
        logs += readWhole(entry.path());
    ASSERT_TRUE(WIFEXITED(status)) << out;
    EXPECT_EQ(WEXITSTATUS(status), 0) << out;
    EXPECT_EQ(out.find("Error Loading"), std::string::npos) << out;
    EXPECT_EQ(logs.find("Error Loading"), std::string::npos) << logs;
    fs::remove_all(root);
}

} // namespace
