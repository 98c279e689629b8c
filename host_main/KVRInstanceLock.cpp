#include "host_main/KVRInstanceLock.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/zqObjectPrefix.h"

namespace {

std::string errorTextOf(int error)
{
    char buffer[256];
    // The GNU strerror_r returns the text, which may not be in buffer.
    const char* text = strerror_r(error, buffer, sizeof buffer);
    return text != nullptr ? std::string(text) : std::string();
}

// Makes dir (mode 0700) when it is missing, and accepts it only when it is a
// real directory of this account that nobody else may write or enter.
bool preparePrivateDir(const std::string& dir, std::string& errorText)
{
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        errorText = errorTextOf(errno);
        return false;
    }
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0) {
        errorText = errorTextOf(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        errorText = errorTextOf(EPERM);
        return false;
    }
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
        errorText = errorTextOf(errno);
        return false;
    }
    return true;
}

} // namespace

std::string kvrInstanceLockDir(const std::string& baseDir)
{
    const char* overrideDir = std::getenv("KVR_RUN_DIR");
    if (overrideDir != nullptr && overrideDir[0] == '/')
        return overrideDir;
    if (::geteuid() == 0)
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
    if (!preparePrivateDir(dir, errorText))
        return KVR_INSTANCE_LOCK_FAILED;

    std::string fileName = name;
    for (char& c : fileName) {
        if (c == '\\' || c == '/')
            c = '_';
    }
    std::string path = dir + "/" + zqPrefixedName(fileName) + ".lock";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        errorText = errorTextOf(errno);
        return KVR_INSTANCE_LOCK_FAILED;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int error = errno;
        errorText = errorTextOf(error);
        ::close(fd);
        return error == EWOULDBLOCK ? KVR_INSTANCE_LOCK_BUSY : KVR_INSTANCE_LOCK_FAILED;
    }
    // Deliberately left open: the lock lives as long as the process.
    return KVR_INSTANCE_LOCK_TAKEN;
}
