// Linked into every test program (kvr_add_test): sets the program's own
// object prefix before main and before anything reads it.
#include "tests/platform/ObjectPrefixTestSupport.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>

#include "platform/zqEnvironment.h"

namespace {

const bool g_prefixSet = [] {
    // KVR_TEST_UNPREFIXED: a test's own child that checks the unset case.
    if (std::getenv("KVR_OBJECT_PREFIX") == nullptr && std::getenv("KVR_TEST_UNPREFIXED") == nullptr) {
        char value[64];
        std::snprintf(value, sizeof value, "t%ld-%08x", static_cast<long>(getpid()),
                      static_cast<unsigned>(std::random_device()()));
        // Without it the tests would use the machine-wide names.
        if (!zqPlatformSetEnv("KVR_OBJECT_PREFIX", value, false))
            std::abort();
    }
    return true;
}();

} // namespace

std::string prefixtest::testObjectPrefix()
{
    const char* value = std::getenv("KVR_OBJECT_PREFIX");
    return value != nullptr ? value : "";
}
