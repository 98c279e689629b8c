/*
 * Chooses a folder, has it made private and tries to lock a file in it without waiting. The folder
 * is worked out afresh from the environment at each call, so both must see the same variables to
 * agree. The outcome separates a lock held elsewhere from any other failure.
 */
#include "host_main/KVRInstanceLock.h"

#include <cerrno>
#include <cstdlib>

#include "platform/zqErrorText.h"
#include "platform/zqFileSystem.h"
#include "platform/zqObjectPrefix.h"

namespace {

std::string errorTextOf(int error)
{
    char buffer[256];
    zqNativeErrorText(error, buffer, sizeof buffer);
    return buffer;
}

} // namespace

std::string kvrInstanceLockDir(const std::string& baseDir)
{
    const char* overrideDir = std::getenv("KVR_RUN_DIR");
    // Relative values are passed over, as they would depend on the working directory.
    if (overrideDir != nullptr && overrideDir[0] == '/')
        return overrideDir;
    if (zqFsRunsAsSuperUser())
        return "/run/kvr";
    const char* runtimeDir = std::getenv("XDG_RUNTIME_DIR");
    if (runtimeDir != nullptr && runtimeDir[0] == '/')
        return std::string(runtimeDir) + "/kvr";
    return baseDir + "/run";
}

KVRInstanceLockResult kvrTakeInstanceLock(const std::string& name, const std::string& baseDir,
                                          std::string& errorText)
{
    std::string dir = kvrInstanceLockDir(baseDir);
    if (!zqFsPreparePrivateDir(dir.c_str())) {
        errorText = errorTextOf(zqFsLastError());
        return KVR_INSTANCE_LOCK_FAILED;
    }

    std::string fileName = name;
    // A separator left in would point into another folder: "Global\X" becomes "Global_X".
    for (char& c : fileName) {
        if (c == '\\' || c == '/')
            c = '_';
    }
    std::string path = dir + "/" + zqPrefixedName(fileName) + ".lock";
    // Deliberately never closed: the lock lives as long as the process.
    if (zqFsTryLockFile(path.c_str()) < 0) {
        // Fetched once, before the text lookup, so text and result describe the same error.
        int error = zqFsLastError();
        errorText = errorTextOf(error);
        return error == EWOULDBLOCK ? KVR_INSTANCE_LOCK_BUSY : KVR_INSTANCE_LOCK_FAILED;
    }
    return KVR_INSTANCE_LOCK_TAKEN;
}
