/*
 * Checks how the prefix shapes object names in two ways: by running this program again under a
 * changed environment and reading the names it prints, and by opening a real mutex and looking for
 * its file in /dev/shm. The child run goes through the ObjectPrefixChild test, which skips itself
 * unless KVR_PREFIX_CHILD is set.
 */
#include "platform/zqObjectPrefix.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "platform/zqNamedMutex.h"
#include "platform/zqSharedMemory.h"
#include "tests/platform/ObjectPrefixTestSupport.h"

namespace {

// Runs this program again with KVR_OBJECT_PREFIX set to `value` (unset
// when null) and returns what its ObjectPrefixChild test printed: the shm
// name of mutex "Global\X" and the prefixed lock name of "KVRMain".
std::string namesInChild(const char* value)
{
    // readlink writes no terminator, so one byte is held back for it.
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return "";
    self[n] = '\0';
    // In the unset case KVR_TEST_UNPREFIXED keeps the child's own start-up code from choosing a
    // prefix. A given value goes between single quotes for the shell, so a case must not contain
    // one.
    std::string command = value == nullptr ? "env -u KVR_OBJECT_PREFIX KVR_TEST_UNPREFIXED=1" : std::string("env KVR_OBJECT_PREFIX='") + value + "'";
    command += " KVR_PREFIX_CHILD=1 '" + std::string(self) + "' --gtest_filter=ObjectPrefixChild.* 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return "";
    std::string out;
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) {
        std::string line = buffer;
        // GoogleTest's own output is passed over. The 8 taken off is the 7 characters of "names: "
        // plus the newline: "names: a b\n" has 11, which leaves the 3 of "a b".
        if (line.rfind("names: ", 0) == 0)
            out = line.substr(7, line.size() - 8);
    }
    pclose(pipe);
    return out;
}

} // namespace

TEST(ObjectPrefixChild, PrintNames)
{
    if (std::getenv("KVR_PREFIX_CHILD") == nullptr)
        GTEST_SKIP() << "run by zqObjectPrefixTest only";
    std::printf("names: %s %s\n", zqShmName('m', "Global\\X").c_str(), zqPrefixedName("KVRMain").c_str());
}

TEST(zqObjectPrefixTest, NamesFollowThePrefixOfTheProcess)
{
    // In the last row dots, slashes and the blank each become one underscore: "../a b/.c" turns
    // into "___a_b__c".
    struct Case {
        const char* value;
        const char* names;
    } cases[] = {
        // Unset or empty: exactly the names of an installed system.
        {nullptr, "/kvr.m.Global_X KVRMain"},
        {"", "/kvr.m.Global_X KVRMain"},
        {"run7", "/kvr-run7.m.Global_X run7.KVRMain"},
        // Separators and other characters cannot reach into the path.
        {"../a b/.c", "/kvr-___a_b__c.m.Global_X ___a_b__c.KVRMain"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(namesInChild(c.value), c.names) << (c.value != nullptr ? c.value : "(unset)");
}

TEST(zqObjectPrefixTest, EveryTestProgramHasAPrefixOfItsOwnAndItsObjectsUseIt)
{
    std::string prefix = prefixtest::testObjectPrefix();
    if (prefix.empty())
        GTEST_SKIP() << "KVR_OBJECT_PREFIX was set empty from outside: the run asked for unprefixed names";
    EXPECT_EQ(zqObjectPrefix(), prefix);

    std::string name = "prefix-check-" + std::to_string(getpid());
    zqNamedMutex* mutex = zqOpenNamedMutex(name.c_str());
    ASSERT_NE(mutex, nullptr);
    struct stat st;
    EXPECT_EQ(stat(prefixtest::shmPath('m', name).c_str(), &st), 0);
    EXPECT_NE(stat(("/dev/shm/kvr.m." + name).c_str(), &st), 0) << "the unprefixed name was used";
    zqCloseNamedMutex(mutex);
    // Closing the only handle must also remove the file, or test runs would pile up objects in
    // /dev/shm.
    EXPECT_NE(stat(prefixtest::shmPath('m', name).c_str(), &st), 0);
}
