// Assertion reports through the diagnostic logger.
#include "PLQMGUtils/ZQAssert.h"

#include <cstring>

#include "PLQMGUtils/DiagnosticLogger.h"
#include "PLQMGUtils/DiagnosticMessage.h"
#include "PLQMGUtils/ZQThreadOnlyMutex.h"

bool ZQAssertBreak = false;

namespace {

const char kRootWord[] = "vorpin";
const int kFacility = 258;
const int kAssertId = static_cast<int>(0xC00004FFu);
// The level the gateway's logging facade uses for ERROR.
const short kAssertLevel = 3;

// Lock misuse is reported as an assertion: the mutex layer calls this hook.
// Installed during the library's static initialisation, before any thread
// of ours starts.
const bool g_lockHookInstalled = [] {
    zqLockReportHook = &DumpAssertMessage;
    return true;
}();

} // namespace

void DumpAssertMessage(const char* file, int line)
{
    const char* name = file != nullptr ? file : "";
    if (const char* word = std::strstr(name, kRootWord))
        name = word + sizeof kRootWord - 1;
    ErrorMessage message(kFacility, kAssertId, ZQString(name), ZQString::toString(line));
    DiagnosticLogger::Instance()->trace(message, kAssertLevel);
}
