// ZQDynamicLib: one dynamically loaded library, its exported functions and
// the platform's text of the last failed load or lookup.
//
// One object holds at most one library: loading again replaces the handle
// without freeing the library held before (functions taken from it stay
// valid), so use a fresh object per library. The library is freed by
// unloadLibrary or the destructor. Nothing is logged here.
//
// Threads: one thread at a time per object; the class has no lock.
#ifndef KVR_PLQMGUTILS_ZQDYNAMICLIB_H
#define KVR_PLQMGUTILS_ZQDYNAMICLIB_H

#include "PLQMGUtils/ZQString.h"

class ZQDynamicLib {
public:
    // 0: a system library, looked for only in the system library
    // directory; any other value: the name or path as given, found by the
    // platform's normal search.
    enum LibType { SYSTEM_LIBRARY = 0, USER_LIBRARY = 1 };

    ZQDynamicLib();
    ~ZQDynamicLib();
    ZQDynamicLib(const ZQDynamicLib&) = delete;
    ZQDynamicLib& operator=(const ZQDynamicLib&) = delete;

    // True when loaded; else the error text is set.
    bool loadLibrary(const ZQString& name, LibType type);
    // Null when nothing is loaded (error text unchanged) or the name is
    // missing (error text set; the library stays loaded).
    void* getProcAddress(const ZQString& name);
    // Frees the library when one is loaded. True.
    bool unloadLibrary();
    const ZQString& getErrorMsg() const { return m_errorMsg; }

    const ZQString& getLibName() const { return m_libName; }
    void setLibName(const ZQString& name) { m_libName = name; }
    void* getData() const { return m_data; }
    void setData(void* data) { m_data = data; }
    void* getContext() const { return m_context; }
    void setContext(void* context) { m_context = context; }

private:
    void setLastError();

    void* m_data;
    void* m_context;
    void* m_library;
    ZQString m_libName;
    ZQString m_errorMsg;
};

#endif
