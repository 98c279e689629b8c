// Environment removal on the C library.
#include "platform/zqEnvironment.h"

#include <cstdlib>

bool zqPlatformUnsetEnv(const char* name)
{
    return name != nullptr && ::unsetenv(name) == 0;
}
