// Dynamic libraries: LoadLibrary, GetProcAddress and FreeLibrary on
// dlopen, dlsym and dlclose. The text of the last failure is dlerror's,
// kept per thread as Windows keeps the last error. Any thread.
#ifndef KVR_PLATFORM_ZQDYNAMICLIB_H
#define KVR_PLATFORM_ZQDYNAMICLIB_H

#include <string>

// Loads with every symbol resolved now (RTLD_NOW); null on failure.
void* zqDlOpen(const char* path);
// The symbol's address; null on failure (also when the symbol's value is
// null, which no function has).
void* zqDlSym(void* library, const char* name);
void zqDlClose(void* library);
// dlerror's text of the calling thread's last failed zqDlOpen or zqDlSym;
// empty when there was none.
const std::string& zqDlLastError();
// GetSystemDirectory: the directory the C library was loaded from, without
// a trailing '/'.
std::string zqSystemLibraryDir();

#endif
