// Environment lookups.
#include "PLQMGUtils/ZQEnv.h"

#include <cstdlib>
#include <cstring>

ZQLocaleString zqGetEnv(const ZQLocaleString& name)
{
    const char* n = name.c_str();
    if (n == nullptr || *n == '\0' || std::strchr(n, '=') != nullptr)
        return ZQLocaleString(static_cast<const char*>(nullptr));
    return ZQLocaleString(std::getenv(n));
}
