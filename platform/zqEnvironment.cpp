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

} // namespace

bool zqPlatformUnsetEnv(const char* name)
{
    return name != nullptr && cUnsetenv()(name) == 0;
}
