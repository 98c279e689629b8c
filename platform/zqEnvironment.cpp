// Environment changes on the C library's own functions.
#include "platform/zqEnvironment.h"

#include <dlfcn.h>
#include <gnu/lib-names.h>

#include <cstdlib>

namespace {

// libmozjs's setenv and unsetenv forward through dlsym(RTLD_NEXT) and crash
// when the C library was loaded before it; a plain reference binds to them.
// The symbol looked up in the C library's own handle is never theirs.
void* cLibrarySymbol(const char* name)
{
    static void* handle = dlopen(LIBC_SO, RTLD_LAZY | RTLD_NOLOAD);
    return handle != nullptr ? dlsym(handle, name) : nullptr;
}

using SetFn = int (*)(const char*, const char*, int);
using UnsetFn = int (*)(const char*);

SetFn cSetenv()
{
    static SetFn fn = [] {
        void* sym = cLibrarySymbol("setenv");
        return sym != nullptr ? reinterpret_cast<SetFn>(sym) : &::setenv;
    }();
    return fn;
}

UnsetFn cUnsetenv()
{
    static UnsetFn fn = [] {
        void* sym = cLibrarySymbol("unsetenv");
        return sym != nullptr ? reinterpret_cast<UnsetFn>(sym) : &::unsetenv;
    }();
    return fn;
}

// Bound when the library loads: a child between fork and exec may change
// its environment, and must not run the dynamic loader then.
const bool g_bound = (cSetenv(), cUnsetenv(), true);

} // namespace

bool zqPlatformSetEnv(const char* name, const char* value, bool replace)
{
    return name != nullptr && value != nullptr && cSetenv()(name, value, replace ? 1 : 0) == 0;
}

bool zqPlatformUnsetEnv(const char* name)
{
    return name != nullptr && cUnsetenv()(name) == 0;
}
