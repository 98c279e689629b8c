// Named shared-memory objects with the lifetime of Windows kernel objects.
//
// A Windows named mapping, mutex or event lives while any process holds a
// handle to it; a POSIX shared-memory object lives until it is unlinked. To
// give the objects of this layer the Windows lifetime, every holder keeps a
// shared open-file-description lock on byte 0 of the object for as long as
// it has it open (the kernel drops it when the holder dies), and every open,
// close and removal is serialised by an exclusive lock on byte 1. The holder
// that closes last, finding no other lock on byte 0, unlinks the name. So
// nothing is left in /dev/shm once every process has closed its objects.
//
// Names: "/kvr.<kind>.<name>" ("/kvr-<prefix>.<kind>.<name>" under an
// object prefix, platform/zqObjectPrefix.h) with '/' and '\' replaced by '_', so
// "Global\X" and "Global/X" map onto one valid name. Objects are created
// with mode 0600 and an existing object is used only when the calling user
// owns it.
//
// A process that exits normally gives up its holds at exit, as Windows
// closes a process's handles; one that is killed leaves its names to the
// next process that opens and closes them.
//
// Any thread. One zqShmObject belongs to one thread at a time and must stay
// at its address while open (the layer keeps a list of open objects).
#ifndef KVR_PLATFORM_ZQSHAREDMEMORY_H
#define KVR_PLATFORM_ZQSHAREDMEMORY_H

#include <cstddef>
#include <string>
#include <vector>

struct zqShmObject {
    int fd = -1;
    void* base = nullptr;
    // Bytes mapped: the size asked for when the object was created here,
    // the object's own size when it already existed.
    size_t size = 0;
    // True when this open created the object (ERROR_ALREADY_EXISTS absent).
    bool created = false;
    std::string name;
};

// Runs while the opener holds the object's open lock, before anyone else
// can use a new object: formats it when it is new or never finished.
using zqShmInitFn = void (*)(void* base, size_t size, bool created);

// The shm name of `name` in the namespace of `kind` ('m' mutexes, 'e'
// events, 's' file mappings).
std::string zqShmName(char kind, const char* name);

enum zqShmResult { ZQ_SHM_OK = 0, ZQ_SHM_CREATE_FAILED, ZQ_SHM_MAP_FAILED };

// CreateFileMapping + MapViewOfFile: creates the object of that shm name
// with `size` bytes or opens the existing one, and maps it read-write.
// `init` may be null. On failure errno is set and `out` is left closed.
[[nodiscard]] zqShmResult zqShmOpen(const std::string& shmName, size_t size, zqShmInitFn init,
                                    zqShmObject* out);

// CloseHandle: unmaps and closes; unlinks the name when no other holder is
// left. Closing a closed object does nothing.
void zqShmClose(zqShmObject* obj);

// Runs on the bytes of a removed object, once its name has gone and before
// any open can pass: lets its holders see the removal in the object
// itself, without asking the file system.
using zqShmMarkFn = void (*)(void* base, size_t size);

// Unlinks the name now, whoever still holds the object (their mappings stay
// valid; later opens get a new object). False when there was no such name.
// `mark`, when given, runs after the unlink (not when the object cannot be
// mapped).
bool zqShmRemove(const std::string& shmName, zqShmMarkFn mark = nullptr);

// The names (as they are after zqShmName's mapping, without the "/kvr.<kind>."
// part) of the objects of `kind` under the current object prefix that start
// with `namePrefix`, read from the shared-memory file system now.
std::vector<std::string> zqShmListNames(char kind, const char* namePrefix);

// True while the name still refers to this object (it has not been removed
// or replaced since it was opened).
bool zqShmIsLinked(const zqShmObject* obj);

#endif
