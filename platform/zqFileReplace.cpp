// Atomic file replacement: temporary file, fsync, rename, fsync of the
// folder.
#include "platform/zqFileReplace.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

// Relaxed: a test sets it before the call it wants to fail.
std::atomic<int> g_fault{ZQ_REPLACE_NO_FAULT};

// Sets errno as a real failure of the step would, and the caller then skips the real call.
bool faultAt(ZQFileReplaceFault step)
{
    if (g_fault.load(std::memory_order_relaxed) != step)
        return false;
    errno = step == ZQ_REPLACE_FAIL_WRITE ? ENOSPC : EIO;
    return true;
}

bool writeAll(int fd, const char* p, size_t n)
{
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            // A signal interrupted the call before anything was written, so the same bytes are
            // tried again.
            if (errno == EINTR)
                continue;
            return false;
        }
        // write may accept only part of the data; the loop goes on with the rest.
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

} // namespace

bool zqReplaceFile(const char* path, const void* data, size_t size)
{
    return zqReplaceFileChecked(path, data, size, nullptr, nullptr);
}

bool zqReplaceFileChecked(const char* path, const void* data, size_t size, bool (*check)(const char* written, void* context),
                          void* context)
{
    if (path == nullptr || *path == '\0')
        return false;
    std::string target(path);
    // A link keeps pointing at the configuration: its target is replaced,
    // not the link itself.
    struct stat link;
    // Renaming onto the link's own path would turn the link into a regular file. A link whose
    // target does not exist makes realpath fail, and with it the replacement.
    if (::lstat(path, &link) == 0 && S_ISLNK(link.st_mode)) {
        char* real = ::realpath(path, nullptr);
        if (real == nullptr)
            return false;
        target = real;
        std::free(real);
    }
    std::string dir;
    std::string::size_type slash = target.rfind('/');
    if (slash == std::string::npos)
        dir = ".";
    else if (slash == 0)
        dir = "/";
    else
        dir = target.substr(0, slash);

    // The temporary file shares the target's folder because rename cannot cross file systems. For
    // "/etc/app/a.xml" the template is "/etc/app/.a.xml.XXXXXX"; isStaleReplaceName relies on this
    // shape, so change both together.
    std::string tmpl = (slash == std::string::npos ? std::string() : target.substr(0, slash + 1)) + "." +
                       target.substr(slash == std::string::npos ? 0 : slash + 1) + ".XXXXXX";
    // Fills in the six X characters in place, so from here on tmpl is the real path of the
    // temporary file.
    int fd = ::mkostemp(&tmpl[0], O_CLOEXEC);
    if (fd < 0)
        return false;

    // mkostemp creates the file readable and writable by its owner only, so the final permissions
    // have to be set explicitly.
    mode_t mode = 0644;
    struct stat old;
    if (::stat(target.c_str(), &old) == 0)
        mode = old.st_mode & 07777;
    else {
        // umask can only be read by setting it, hence the second call to put it back. With a mask
        // of 022 a new file gets 0644.
        mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }

    // The chain stops at the first failure. The data must be on disk before the rename, or a crash
    // could leave the target's name on incomplete contents.
    bool ok = ::fchmod(fd, mode) == 0 && !faultAt(ZQ_REPLACE_FAIL_WRITE) &&
              writeAll(fd, static_cast<const char*>(data), size) && !faultAt(ZQ_REPLACE_FAIL_SYNC) &&
              ::fsync(fd) == 0;
    // Runs whether or not the writing succeeded, so the descriptor is released on both paths; an
    // error reported only at close also counts as failure.
    if (::close(fd) != 0)
        ok = false;
    // The check sees a complete, closed file while the target still has its old contents.
    if (ok && check != nullptr && !check(tmpl.c_str(), context))
        ok = false;
    if (ok && (faultAt(ZQ_REPLACE_FAIL_RENAME) || ::rename(tmpl.c_str(), target.c_str()) != 0))
        ok = false;
    if (!ok) {
        ::unlink(tmpl.c_str());
        return false;
    }
    // The new contents are already in place, so the outcome of syncing the folder does not alter
    // the result.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

namespace {

// ".a.xml.Ab3xYz" has 13 characters: the second dot is at 13 - 7 = 6, the last six are letters or
// digits, and the 5 characters from index 1 give "a.xml". The minimum of 9 leaves one character
// for the target.
bool isStaleReplaceName(const std::string& name, const std::set<std::string>& siblings)
{
    // "." + target + "." + the six characters mkostemp filled in.
    if (name.size() < 9 || name[0] != '.' || name[name.size() - 7] != '.')
        return false;
    for (size_t i = name.size() - 6; i < name.size(); ++i) {
        const char c = name[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    }
    const std::string target = name.substr(1, name.size() - 8);
    if (target.empty() || target[0] == '.')
        return false;
    // The ".xml" case also covers a first write that was cut short, when no file of the target's
    // name exists yet.
    return siblings.count(target) != 0 ||
           (target.size() > 4 && target.compare(target.size() - 4, 4, ".xml") == 0);
}

} // namespace

int zqRemoveStaleReplaceFiles(const char* dir, int depth)
{
    // Depth 0 still cleans dir itself; its sub-folders are then called with -1 and return here.
    if (dir == nullptr || *dir == '\0' || depth < 0)
        return 0;
    DIR* d = ::opendir(dir);
    if (d == nullptr)
        return 0;
    // The whole listing is needed before any name can be judged against its siblings, and closing
    // the folder first keeps one stream open at a time during the recursion.
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    }
    ::closedir(d);
    const std::set<std::string> siblings(names.begin(), names.end());
    int removed = 0;
    for (const std::string& name : names) {
        const std::string path = std::string(dir) + "/" + name;
        struct stat st;
        // lstat does not follow links, so a link to a folder is neither entered nor removed.
        if (::lstat(path.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            removed += zqRemoveStaleReplaceFiles(path.c_str(), depth - 1);
            continue;
        }
        if (S_ISREG(st.st_mode) && st.st_uid == ::getuid() && isStaleReplaceName(name, siblings) &&
            ::unlink(path.c_str()) == 0)
            ++removed;
    }
    return removed;
}

void zqFileReplaceInjectFault(ZQFileReplaceFault fault)
{
    g_fault.store(fault, std::memory_order_relaxed);
}
