// Environment lookups.
#include "PLQMGUtils/ZQEnv.h"

#include <cstdlib>
#include <cstring>

#include "PLQMGUtils/ZQString.h"
#include "platform/zqEnvironment.h"

bool isValidEnvName(const ZQLocaleString& name, bool rejectEquals)
{
    const char* n = name.c_str();
    if (n == nullptr || *n == '\0')
        return false;
    // The bytes are checked too: a name the charset cannot convert gives an
    // empty text, which would hide its "=".
    if (rejectEquals && (name.toZQString().indexOf(u'=') >= 0 || std::strchr(n, '=') != nullptr))
        return false;
    return true;
}

ZQLocaleString getEnv(const ZQLocaleString& name)
{
    if (!isValidEnvName(name, true))
        return ZQLocaleString(static_cast<const char*>(nullptr));
    return ZQLocaleString(std::getenv(name.c_str()));
}

bool unsetEnv(const ZQLocaleString& name)
{
    if (!isValidEnvName(name, true))
        return false;
    return zqPlatformUnsetEnv(name.c_str());
}

ZQLocaleString zqGetEnv(const ZQLocaleString& name)
{
    return getEnv(name);
}
