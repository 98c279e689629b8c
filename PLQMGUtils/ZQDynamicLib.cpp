// Dynamic libraries through the platform layer.
#include "PLQMGUtils/ZQDynamicLib.h"

#include <string>

#include "PLQMGUtils/ZQMBString.h"
#include "platform/zqDynamicLib.h"

ZQDynamicLib::ZQDynamicLib() : m_data(nullptr), m_context(nullptr), m_library(nullptr)
{
}

ZQDynamicLib::~ZQDynamicLib()
{
    // The pointer is only dropped, not freed: what setData stored stays the caller's.
    m_data = nullptr;
    unloadLibrary();
}

bool ZQDynamicLib::loadLibrary(const ZQString& name, LibType type)
{
    std::string path = name.toMultiByte().c_str();
    if (type == SYSTEM_LIBRARY)
        path = zqSystemLibraryDir() + "/" + path;
    // A failed load stores null as well, so getProcAddress then finds nothing even if an earlier
    // library was held.
    m_library = zqDlOpen(path.c_str());
    if (m_library == nullptr)
        setLastError();
    return m_library != nullptr;
}

void* ZQDynamicLib::getProcAddress(const ZQString& name)
{
    if (m_library == nullptr)
        return nullptr;
    void* address = zqDlSym(m_library, name.toMultiByte().c_str());
    if (address == nullptr)
        setLastError();
    return address;
}

bool ZQDynamicLib::unloadLibrary()
{
    if (m_library != nullptr) {
        zqDlClose(m_library);
        // Cleared so that the destructor cannot close the handle a second time.
        m_library = nullptr;
    }
    return true;
}

void ZQDynamicLib::setLastError()
{
    const std::string& text = zqDlLastError();
    // An empty platform text keeps the message of an earlier failure.
    if (!text.empty())
        m_errorMsg = ZQString(text.c_str());
}
