// File-system calls of the layer: the few things above plain POSIX that the
// file utilities need, with the Windows behaviour they stand in for.
//
// Paths are UTF-8 byte strings. Functions that fail leave errno as the
// failing call set it, as the Windows C run time leaves its error for the
// caller; zqFsLastError reads it. Any thread; no state.
#ifndef KVR_PLATFORM_ZQFILESYSTEM_H
#define KVR_PLATFORM_ZQFILESYSTEM_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Result of zqFsMakeDir.
enum ZQFsMakeDirResult { ZQ_FS_MKDIR_FAILED = -1, ZQ_FS_MKDIR_CREATED = 0, ZQ_FS_MKDIR_EXISTS = 1 };

// Creates one directory (mode 0777 less the umask, as _wmkdir gives the
// caller's default). EXISTS when the name is already taken (EEXIST).
ZQFsMakeDirResult zqFsMakeDir(const char* path);

struct ZQFsDirEntry {
    std::string name;
    // A real directory; a symbolic link is never one, so walks do not leave
    // the tree they were given.
    bool isDir;
};

// The entries of a directory, "." and ".." included as FindFirstFile lists
// them. False when the directory cannot be opened.
bool zqFsListDir(const char* path, std::vector<ZQFsDirEntry>& entries);

// CopyFile: the destination gets the source's bytes and permission bits;
// with failIfExists an existing destination is refused.
bool zqFsCopyFile(const char* source, const char* destination, bool failIfExists);

// A new file named "<prefix>XXXXXX" in $TMPDIR (or /tmp), open for reading
// and writing by its owner only, already unlinked so that it goes when the
// descriptor is closed (_O_TEMPORARY). -1 on failure.
int zqFsTempFile(const char* prefix);

// GetModuleFileName of the program: the target of /proc/self/exe. On
// failure returns false and the errno value in *error.
bool zqFsExecutablePath(std::string& path, int* error);

// getcwd: the working directory of the process.
bool zqFsWorkingDir(std::string& path);

// One read or write, resumed when a signal interrupts it; -1 on failure.
long zqFsRead(int fd, void* buffer, size_t count);
long zqFsWrite(int fd, const void* buffer, size_t count);

// The file's length becomes size: cut, or extended with zero bytes.
bool zqFsTruncate(int fd, int64_t size);

// A lock file shared by the processes that use one store: opens (creating,
// mode 0600) the file and waits for an exclusive flock on it. The
// descriptor, or -1 on failure; zqFsUnlockFile drops the lock and closes it.
// The kernel drops the lock of a process that dies.
int zqFsLockFile(const char* path);
void zqFsUnlockFile(int fd);

// A folder only this account may reach: made with mode 0700 when missing,
// accepted only when it is a real directory (no symbolic link) owned by the
// effective user, its group and other bits cleared when it has any. False
// with errno set (EPERM for a folder that is not ours or not a directory).
bool zqFsPreparePrivateDir(const char* path);

// Opens (creating, mode 0600, never through a symbolic link) the file and
// takes an exclusive flock on it without waiting. The descriptor, or -1 with
// errno set: EWOULDBLOCK when another open file holds the lock.
int zqFsTryLockFile(const char* path);

// The process runs with the superuser's effective user id.
bool zqFsRunsAsSuperUser();

// The calling thread's last error number.
int zqFsLastError();

#endif
