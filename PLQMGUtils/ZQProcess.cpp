// Process control on the spawn layer.
#include "PLQMGUtils/ZQProcess.h"

#include <string>
#include <vector>

#include "PLQMGUtils/DiagnosticLogger.h"
#include "PLQMGUtils/DiagnosticMessage.h"
#include "PLQMGUtils/ZQMBString.h"
#include "PLQMGUtils/ZQThreadOnlyMutex.h"
#include "platform/zqCommandLine.h"
#include "platform/zqNamedMutex.h"
#include "platform/zqProcessSpawn.h"

namespace {

const int kFacility = 258;
const int kKillFailed = static_cast<int>(0xC00004EEu);
const int kAliveFailed = static_cast<int>(0xC00004EFu);
const short kTraceLevel = 3;

std::string utf8(const char16_t* s)
{
    return s == nullptr ? std::string() : std::string(ZQString(s).toMultiByte().c_str());
}

} // namespace

int zqCreateProcess(const char16_t* applicationPath, const char16_t* commandLine, bool)
{
    std::string path = utf8(applicationPath);
    if (path.empty())
        return 0;
    std::vector<std::string> argv = zqSplitCommandLine(utf8(commandLine));
    if (argv.empty())
        argv.push_back(path);
    return zqSpawnDetached(path, argv);
}

bool zqKillProcess(const int& pid)
{
    if (pid <= 0)
        return false;
    int error = 0;
    int rc = zqProcessTerminate(pid, &error);
    if (rc >= 0)
        return true;
    ErrorMessage message(kFacility, kKillFailed, ZQString::toString(error));
    DiagnosticLogger::Instance()->trace(message, kTraceLevel);
    return false;
}

bool zqIsProcessAlive(const int& pid, unsigned long* error)
{
    if (error != nullptr)
        *error = 0;
    if (pid <= 0)
        return false;
    int code = 0;
    zqProcessState state = zqProcessLiveness(pid, &code);
    if (state != ZQ_PROCESS_UNKNOWN)
        return state == ZQ_PROCESS_ALIVE;
    if (error != nullptr)
        *error = static_cast<unsigned long>(code);
    ErrorMessage message(kFacility, kAliveFailed, ZQString::toString(pid), ZQString::toString(code));
    DiagnosticLogger::Instance()->trace(message, kTraceLevel);
    return false;
}

void zqCleanupProcessFiles(const int&, bool)
{
}

int zqLockMutexHandle(void** handle)
{
    if (handle == nullptr)
        return -1;
    uint32_t rc = zqLockNamedMutex(static_cast<zqNamedMutex*>(*handle));
    return rc == ZQ_NAMED_WAIT_FAILED ? -1 : 0;
}

int zqUnlockMutexHandle(void** handle)
{
    if (handle == nullptr)
        return -1;
    return zqUnlockNamedMutex(static_cast<zqNamedMutex*>(*handle)) ? 0 : -1;
}

bool zqLockMutexObject(IMutex* mutex)
{
    return mutex->lockMutex();
}

bool zqUnlockMutexObject(IMutex* mutex)
{
    return mutex->unlockMutex();
}
