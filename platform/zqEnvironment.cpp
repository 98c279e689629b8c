// Environment removal on the C library.
#include "platform/zqEnvironment.h"

#include <cstdlib>
#include <dlfcn.h>

namespace {

using UnsetFn = int (*)(const char*);

// libmozjs, which KVRCore links, exports an unsetenv of its own that
// forwards through dlsym(RTLD_NEXT) and crashes when the C library was
// loaded before it; the link binds our reference to that one. Call the C
// library's own symbol instead.
UnsetFn cUnsetenv()
{
    static UnsetFn fn = [] {
        void* sym = dlvsym(RTLD_DEFAULT, "unsetenv", "GLIBC_2.2.5");
        return sym != nullptr ? reinterpret_cast<UnsetFn>(sym) : &::unsetenv;
    }();
    return fn;
}

using SetFn = int (*)(const char*, const char*, int);

SetFn cSetenv()
{
    static SetFn fn = [] {
        void* sym = dlvsym(RTLD_DEFAULT, "setenv", "GLIBC_2.2.5");
        return sym != nullptr ? reinterpret_cast<SetFn>(sym) : &::setenv;
    }();
    return fn;
}

} // namespace

bool zqPlatformSetEnv(const char* name, const char* value)
{
    return name != nullptr && value != nullptr && cSetenv()(name, value, 1) == 0;
}

bool zqPlatformUnsetEnv(const char* name)
{
    return name != nullptr && cUnsetenv()(name) == 0;
}
