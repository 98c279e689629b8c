/*
 * Builds the name prefix once and puts it before names on request.
 */
#include "platform/zqObjectPrefix.h"

#include <cstdlib>

const std::string& zqObjectPrefix()
{
    // Initialised once even when threads race. A value of "a b.c" becomes "a_b_c"; since dots are
    // replaced too, the first dot in a prefixed name ends the prefix.
    static const std::string prefix = [] {
        const char* value = std::getenv("KVR_OBJECT_PREFIX");
        std::string result = value != nullptr ? value : "";
        for (char& c : result) {
            bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '_';
            if (!plain)
                c = '_';
        }
        return result;
    }();
    return prefix;
}

std::string zqPrefixedName(const std::string& name)
{
    const std::string& prefix = zqObjectPrefix();
    return prefix.empty() ? name : prefix + "." + name;
}
