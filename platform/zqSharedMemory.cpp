// Named POSIX shared-memory objects held open under byte-range locks.
#include "platform/zqSharedMemory.h"

#include "platform/zqObjectPrefix.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>

namespace {

const char kPrefix[] = "/kvr.";

// Byte 0: one shared lock per holder. Byte 1: the open/close lock.
bool rangeLock(int fd, short type, off_t start, bool wait)
{
    struct flock fl = {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = 1;
    for (;;) {
        if (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0)
            return true;
        if (errno != EINTR)
            return false;
    }
}

bool holdOpenLock(int fd) { return rangeLock(fd, F_WRLCK, 1, true); }
void dropOpenLock(int fd)
{
    int saved = errno;
    rangeLock(fd, F_UNLCK, 1, false);
    errno = saved;
}

// The objects this process holds open. Windows closes every handle when a
// process exits; here a normal exit (exit(), ExitProcess-like paths that
// skip destructors, never-destroyed singletons) gives up this process's
// holds at exit, so the last holder's names still go. The objects stay
// mapped for destructors that run later. A crash leaves its names to the
// next opener.
struct Registry {
    std::mutex mutex;
    std::set<zqShmObject*> objects;
    pid_t owner = getpid();
};

void releaseAtExit();

Registry& registry()
{
    static Registry* r = [] {
        auto* created = new Registry;
        std::atexit(&releaseAtExit);
        return created;
    }();
    return *r;
}

bool rangeLock(int fd, short type, off_t start, bool wait);

void releaseAtExit()
{
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    // A forked child shares our open file descriptions, and so our locks.
    if (r.owner != getpid())
        return;
    for (zqShmObject* obj : r.objects)
        rangeLock(obj->fd, F_UNLCK, 0, false);
    for (zqShmObject* obj : r.objects) {
        if (!rangeLock(obj->fd, F_WRLCK, 1, true))
            continue;
        struct stat st;
        if (rangeLock(obj->fd, F_WRLCK, 0, false) && fstat(obj->fd, &st) == 0 && st.st_nlink > 0)
            shm_unlink(obj->name.c_str());
        rangeLock(obj->fd, F_UNLCK, 0, false);
        rangeLock(obj->fd, F_UNLCK, 1, false);
    }
    r.objects.clear();
}

void closeKeepErrno(int fd)
{
    int saved = errno;
    close(fd);
    errno = saved;
}

} // namespace

std::string zqShmName(char kind, const char* name)
{
    // With a prefix: "/kvr-<prefix>.", which no unprefixed name starts with.
    const std::string& prefix = zqObjectPrefix();
    std::string result = prefix.empty() ? std::string(kPrefix) : "/kvr-" + prefix + ".";
    result += kind;
    result += '.';
    for (const char* p = name != nullptr ? name : ""; *p != '\0'; ++p)
        result += (*p == '/' || *p == '\\') ? '_' : *p;
    return result;
}

zqShmResult zqShmOpen(const std::string& shmName, size_t size, zqShmInitFn init, zqShmObject* out)
{
    *out = zqShmObject();
    if (size == 0) {
        errno = EINVAL;
        return ZQ_SHM_CREATE_FAILED;
    }
    for (;;) {
        int fd = shm_open(shmName.c_str(), O_RDWR | O_CREAT, 0600);
        if (fd < 0)
            return ZQ_SHM_CREATE_FAILED;
        if (!holdOpenLock(fd)) {
            closeKeepErrno(fd);
            return ZQ_SHM_CREATE_FAILED;
        }
        struct stat st;
        if (fstat(fd, &st) != 0) {
            closeKeepErrno(fd);
            return ZQ_SHM_CREATE_FAILED;
        }
        if (st.st_nlink == 0) {
            // The last holder unlinked it while we waited: open anew.
            close(fd);
            continue;
        }
        if (st.st_uid != geteuid() || !S_ISREG(st.st_mode)) {
            close(fd);
            errno = EACCES;
            return ZQ_SHM_CREATE_FAILED;
        }
        bool created = st.st_size == 0;
        size_t mapSize = size;
        if (created) {
            if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
                // Leave no empty object behind for the next opener to trip on.
                int saved = errno;
                shm_unlink(shmName.c_str());
                close(fd);
                errno = saved;
                return ZQ_SHM_CREATE_FAILED;
            }
        } else {
            mapSize = static_cast<size_t>(st.st_size);
        }
        void* base = mmap(nullptr, mapSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (base == MAP_FAILED) {
            int saved = errno;
            if (created)
                shm_unlink(shmName.c_str());
            close(fd);
            errno = saved;
            return ZQ_SHM_MAP_FAILED;
        }
        if (init != nullptr)
            init(base, mapSize, created);
        if (!rangeLock(fd, F_RDLCK, 0, false)) {
            int saved = errno;
            munmap(base, mapSize);
            close(fd);
            errno = saved;
            return ZQ_SHM_CREATE_FAILED;
        }
        dropOpenLock(fd);
        out->fd = fd;
        out->base = base;
        out->size = mapSize;
        out->created = created;
        out->name = shmName;
        Registry& r = registry();
        std::lock_guard<std::mutex> guard(r.mutex);
        r.objects.insert(out);
        return ZQ_SHM_OK;
    }
}

void zqShmClose(zqShmObject* obj)
{
    if (obj->fd < 0)
        return;
    int saved = errno;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> guard(r.mutex);
        r.objects.erase(obj);
    }
    if (holdOpenLock(obj->fd)) {
        struct stat st;
        // Our holder lock turns exclusive only when nobody else holds one.
        // Still linked under the open lock means the name refers to this
        // object, so the unlink cannot hit a successor.
        if (rangeLock(obj->fd, F_WRLCK, 0, false) && fstat(obj->fd, &st) == 0 && st.st_nlink > 0)
            shm_unlink(obj->name.c_str());
    }
    munmap(obj->base, obj->size);
    close(obj->fd); // drops both locks
    *obj = zqShmObject();
    errno = saved;
}

bool zqShmRemove(const std::string& shmName, zqShmMarkFn mark)
{
    int fd = shm_open(shmName.c_str(), O_RDWR, 0);
    if (fd < 0)
        return false;
    bool removed = false;
    if (holdOpenLock(fd)) {
        struct stat st;
        if (fstat(fd, &st) == 0 && st.st_nlink > 0 && st.st_uid == geteuid()) {
            // Marked only once the name is gone (the mapping outlives it),
            // so no later opener can find a marked object under the name.
            const size_t size = static_cast<size_t>(st.st_size);
            void* base = mark != nullptr && size > 0 ? mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                                                     : MAP_FAILED;
            removed = shm_unlink(shmName.c_str()) == 0;
            if (base != MAP_FAILED) {
                if (removed)
                    mark(base, size);
                munmap(base, size);
            }
        }
    }
    close(fd);
    return removed;
}

bool zqShmIsLinked(const zqShmObject* obj)
{
    struct stat st;
    return obj->fd >= 0 && fstat(obj->fd, &st) == 0 && st.st_nlink > 0;
}

std::vector<std::string> zqShmListNames(char kind, const char* namePrefix)
{
    std::vector<std::string> names;
    // shm_open's names live as files of the same name in /dev/shm.
    std::string lead = zqShmName(kind, namePrefix).substr(1);
    const size_t skip = zqShmName(kind, "").size() - 1;
    DIR* dir = opendir("/dev/shm");
    if (dir == nullptr)
        return names;
    while (const struct dirent* entry = readdir(dir)) {
        std::string file = entry->d_name;
        if (file.size() > lead.size() && file.compare(0, lead.size(), lead) == 0)
            names.push_back(file.substr(skip));
    }
    closedir(dir);
    return names;
}
