/*
 * Wraps POSIX file calls so that callers get a plain result and can read the cause of a failure
 * from errno. Copying runs on the read and write wrappers here, which restart after a signal. The
 * two lock functions return a descriptor that carries the lock and goes back through the unlock
 * function.
 */
#include "platform/zqFileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

ZQFsMakeDirResult zqFsMakeDir(const char* path)
{
    if (::mkdir(path, 0777) == 0)
        return ZQ_FS_MKDIR_CREATED;
    return errno == EEXIST ? ZQ_FS_MKDIR_EXISTS : ZQ_FS_MKDIR_FAILED;
}

bool zqFsListDir(const char* path, std::vector<ZQFsDirEntry>& entries)
{
    entries.clear();
    DIR* dir = ::opendir(path);
    if (dir == nullptr)
        return false;
    int dirFd = ::dirfd(dir);
    while (dirent* ent = ::readdir(dir)) {
        bool isDir = false;
        if (ent->d_type == DT_DIR) {
            isDir = true;
        } else if (ent->d_type == DT_UNKNOWN) {
            // Some file systems report no type, so the entry is looked up relative to the open
            // directory; one that cannot be examined is still listed, as a non-directory.
            struct stat st {};
            isDir = ::fstatat(dirFd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        entries.push_back({ ent->d_name, isDir });
    }
    ::closedir(dir);
    return true;
}

bool zqFsCopyFile(const char* source, const char* destination, bool failIfExists)
{
    int in = ::open(source, O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    struct stat st {};
    if (::fstat(in, &st) != 0) {
        int err = errno;
        ::close(in);
        errno = err;
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(in);
        errno = EISDIR;
        return false;
    }
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (failIfExists ? O_EXCL : O_TRUNC);
    // The mode counts only for a newly created file and loses the umask's bits: 0666 under umask
    // 022 gives 0644. The fchmod after the copy therefore sets the bits again.
    int out = ::open(destination, flags, st.st_mode & 07777);
    if (out < 0) {
        int err = errno;
        ::close(in);
        errno = err;
        return false;
    }
    char buffer[65536];
    bool ok = true;
    for (;;) {
        long n = zqFsRead(in, buffer, sizeof buffer);
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0)
            break;
        // A write may take only part of the data: if 4096 of 65536 bytes go out, the next pass
        // starts at offset 4096 with 61440 left.
        for (long done = 0; done < n;) {
            long w = zqFsWrite(out, buffer + done, static_cast<size_t>(n - done));
            if (w <= 0) {
                ok = false;
                break;
            }
            done += w;
        }
        if (!ok)
            break;
    }
    // Kept here because fchmod and the closes may overwrite the errno of a failed read or write.
    int err = errno;
    ::fchmod(out, st.st_mode & 07777);
    if (::close(out) != 0)
        ok = false;
    ::close(in);
    errno = err;
    return ok;
}

int zqFsTempFile(const char* prefix)
{
    const char* dir = std::getenv("TMPDIR");
    if (dir == nullptr || *dir == 0)
        dir = "/tmp";
    // mkostemp replaces the six X characters in place, so it needs a writable string, and the
    // unlink then uses the finished name.
    std::string name = std::string(dir) + "/" + prefix + "XXXXXX";
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        return -1;
    ::unlink(name.c_str());
    return fd;
}

bool zqFsExecutablePath(std::string& path, int* error)
{
    std::string buffer(256, '\0');
    for (;;) {
        ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) {
            if (error != nullptr)
                *error = errno;
            return false;
        }
        // readlink cuts a long target silently and adds no terminator. A result that fills the
        // buffer may be incomplete, so 256 bytes returned into 256 means another try with 512.
        if (static_cast<size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<size_t>(n));
            path = buffer;
            return true;
        }
        buffer.resize(buffer.size() * 2);
    }
}

bool zqFsWorkingDir(std::string& path)
{
    std::string buffer(4096, '\0');
    if (::getcwd(buffer.data(), buffer.size()) == nullptr)
        return false;
    buffer.resize(std::strlen(buffer.c_str()));
    path = buffer;
    return true;
}

// May return fewer bytes than asked for; 0 means end of file, so callers that need everything must
// loop.
long zqFsRead(int fd, void* buffer, size_t count)
{
    for (;;) {
        ssize_t n = ::read(fd, buffer, count);
        if (n >= 0 || errno != EINTR)
            return static_cast<long>(n);
    }
}

long zqFsWrite(int fd, const void* buffer, size_t count)
{
    for (;;) {
        ssize_t n = ::write(fd, buffer, count);
        if (n >= 0 || errno != EINTR)
            return static_cast<long>(n);
    }
}

bool zqFsTruncate(int fd, int64_t size)
{
    for (;;) {
        if (::ftruncate(fd, static_cast<off_t>(size)) == 0)
            return true;
        if (errno != EINTR)
            return false;
    }
}

int zqFsLastError()
{
    return errno;
}

int zqFsLockFile(const char* path)
{
    int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    for (;;) {
        if (::flock(fd, LOCK_EX) == 0)
            return fd;
        if (errno != EINTR)
            break;
    }
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
}

bool zqFsPreparePrivateDir(const char* path)
{
    // An existing name is not yet a failure; the checks below decide whether it is acceptable.
    // lstat does not follow a link, so a symbolic link fails the directory test.
    if (::mkdir(path, 0700) != 0 && errno != EEXIST)
        return false;
    struct stat st;
    if (::lstat(path, &st) != 0)
        return false;
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        errno = EPERM;
        return false;
    }
    // Mode 0755 leaves 055 under the mask and is reset to 0700; 0700 leaves 0 and needs no call.
    return (st.st_mode & 077) == 0 || ::chmod(path, 0700) == 0;
}

int zqFsTryLockFile(const char* path)
{
    int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return -1;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return fd;
        if (errno != EINTR)
            break;
    }
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
}

bool zqFsRunsAsSuperUser()
{
    return ::geteuid() == 0;
}

// Closing the last descriptor of the open file drops its flock. Negative values are ignored, so a
// failed lock's result may be passed; the file itself stays on disk.
void zqFsUnlockFile(int fd)
{
    if (fd >= 0)
        ::close(fd);
}
