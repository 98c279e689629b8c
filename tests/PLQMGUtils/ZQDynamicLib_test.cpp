#include "PLQMGUtils/ZQDynamicLib.h"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "PLQMGUtils/ZQMBString.h"

namespace {

std::string testModule()
{
    const char* path = std::getenv("KVR_TEST_MODULE");
    return path != nullptr ? path : "";
}

std::string utf8(const ZQString& s)
{
    return s.toMultiByte().c_str();
}

TEST(ZQDynamicLibTest, LoadedLibraryGivesItsFunctionAndReportsAMissingOneWithTheDlerrorText)
{
    ZQDynamicLib lib;
    EXPECT_EQ(lib.getProcAddress(ZQString(u"kvrTestAnswer")), nullptr);
    EXPECT_TRUE(lib.getErrorMsg().isEmpty());

    ASSERT_TRUE(lib.loadLibrary(ZQString(testModule().c_str()), ZQDynamicLib::USER_LIBRARY));
    auto answer = reinterpret_cast<int (*)()>(lib.getProcAddress(ZQString(u"kvrTestAnswer")));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);

    EXPECT_EQ(lib.getProcAddress(ZQString(u"kvrNoSuchFunction")), nullptr);
    void* handle = dlopen(testModule().c_str(), RTLD_NOW);
    dlerror();
    dlsym(handle, "kvrNoSuchFunction");
    const std::string expected = dlerror();
    dlclose(handle);
    EXPECT_EQ(utf8(lib.getErrorMsg()), expected);
    // Still loaded after the failed lookup.
    EXPECT_NE(lib.getProcAddress(ZQString(u"kvrTestAnswer")), nullptr);
    EXPECT_TRUE(lib.unloadLibrary());
    EXPECT_TRUE(lib.unloadLibrary());
}

TEST(ZQDynamicLibTest, SystemLibraryIsLookedForOnlyInTheSystemDirectory)
{
    ZQDynamicLib system;
    EXPECT_TRUE(system.loadLibrary(ZQString(u"libm.so.6"), ZQDynamicLib::SYSTEM_LIBRARY));
    EXPECT_NE(system.getProcAddress(ZQString(u"cos")), nullptr);

    const std::string module = testModule();
    const std::string base = std::filesystem::path(module).filename().string();
    ZQDynamicLib local;
    EXPECT_FALSE(local.loadLibrary(ZQString(base.c_str()), ZQDynamicLib::SYSTEM_LIBRARY));
    EXPECT_NE(utf8(local.getErrorMsg()).find("No such file"), std::string::npos) << utf8(local.getErrorMsg());
}

TEST(ZQDynamicLibTest, AccessorsKeepWhatTheyAreGiven)
{
    ZQDynamicLib lib;
    int data = 0;
    int context = 0;
    EXPECT_EQ(lib.getData(), nullptr);
    EXPECT_EQ(lib.getContext(), nullptr);
    lib.setData(&data);
    lib.setContext(&context);
    lib.setLibName(ZQString(u"KVRCodecSpeex.so"));
    EXPECT_EQ(lib.getData(), &data);
    EXPECT_EQ(lib.getContext(), &context);
    EXPECT_TRUE(lib.getLibName().equals(ZQString(u"KVRCodecSpeex.so")));
}

} // namespace
