// dlopen/dlsym with dlerror's text.
#include "platform/zqDynamicLib.h"

#include <dlfcn.h>

namespace {

thread_local std::string t_lastError;

void captureError()
{
    // dlerror forgets its message once it has returned it, so it is called once and the text
    // copied; on null the earlier text stays.
    const char* text = dlerror();
    if (text != nullptr)
        t_lastError = text;
}

} // namespace

void* zqDlOpen(const char* path)
{
    // Discards an error left by some earlier dl call, so that the text captured below belongs to
    // this one.
    dlerror();
    void* library = dlopen(path, RTLD_NOW);
    if (library == nullptr)
        captureError();
    return library;
}

void* zqDlSym(void* library, const char* name)
{
    dlerror();
    void* address = dlsym(library, name);
    if (address == nullptr)
        captureError();
    return address;
}

void zqDlClose(void* library)
{
    if (library != nullptr)
        dlclose(library);
}

const std::string& zqDlLastError()
{
    return t_lastError;
}

std::string zqSystemLibraryDir()
{
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&dlerror), &info) == 0 || info.dli_fname == nullptr)
        return "/usr/lib";
    std::string path = info.dli_fname;
    size_t slash = path.rfind('/');
    // For "/usr/lib64/libc.so.6" the last slash is at 10, giving "/usr/lib64"; a path without a
    // folder falls back.
    return slash == std::string::npos || slash == 0 ? std::string("/usr/lib") : path.substr(0, slash);
}
