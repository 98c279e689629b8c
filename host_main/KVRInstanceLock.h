// The gateway's single-instance lock: an exclusive flock on a file named
// after the lock, held from the moment it is taken until the process ends.
// The kernel drops it with the process, so a killed instance never blocks
// the next start.
//
// The lock file lives in a folder of mode 0700 that only this account can
// reach: /run/kvr when running as root, else $XDG_RUNTIME_DIR/kvr, else the
// base directory's run/. KVR_RUN_DIR, when set, names the folder instead (so
// tests can run side by side with an installed gateway); the file name
// carries the object prefix (platform/zqObjectPrefix.h) when one is set.
//
// Threads: the program's main thread, once, at start-up.
#ifndef KVR_HOST_MAIN_KVRINSTANCELOCK_H
#define KVR_HOST_MAIN_KVRINSTANCELOCK_H

#include <string>

enum KVRInstanceLockResult {
    KVR_INSTANCE_LOCK_TAKEN = 0,
    // Another process holds it.
    KVR_INSTANCE_LOCK_BUSY = 1,
    // The folder or the file could not be made or is not safe to use.
    KVR_INSTANCE_LOCK_FAILED = 2,
};

// Takes the lock called name (a '\' or '/' in it becomes '_'). baseDir is
// the installation's base directory. On anything but TAKEN, errorText holds
// the system's text for the failure. The descriptor is never closed.
KVRInstanceLockResult kvrTakeInstanceLock(const std::string& name, const std::string& baseDir,
                                          std::string& errorText);

// The folder the lock file goes into.
std::string kvrInstanceLockDir(const std::string& baseDir);

#endif
