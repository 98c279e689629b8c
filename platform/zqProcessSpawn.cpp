// posix_spawn in a new session, waitpid for our children, kill for others.
#include "platform/zqProcessSpawn.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

extern char** environ;

namespace {

// The children this process started and has not reaped yet. Created once,
// never destroyed: a watcher thread may still ask while the process exits.
std::mutex& childMutex()
{
    static auto* m = new std::mutex;
    return *m;
}
std::set<int>& children()
{
    static auto* s = new std::set<int>;
    return *s;
}

bool isOurChild(int pid)
{
    std::lock_guard<std::mutex> guard(childMutex());
    return children().count(pid) != 0;
}

void forgetChild(int pid)
{
    std::lock_guard<std::mutex> guard(childMutex());
    children().erase(pid);
}

// True when the process has ended but nobody has reaped it yet (a zombie,
// which still answers kill(pid, 0)). Reads the state letter of
// /proc/<pid>/stat, which tells it for any process without reaping it.
bool hasExited(int pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FILE* f = std::fopen(path, "re");
    if (f == nullptr)
        return false;
    char buf[512];
    const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    // "pid (comm) S ...": the name may hold ')' itself, so take the last.
    const char* close = std::strrchr(buf, ')');
    if (close == nullptr || close[1] != ' ')
        return false;
    return close[2] == 'Z' || close[2] == 'X';
}

} // namespace

int zqSpawnDetached(const std::string& path, const std::vector<std::string>& argv)
{
    std::vector<char*> args;
    std::vector<std::string> copy = argv;
    for (auto& a : copy)
        args.push_back(a.data());
    args.push_back(nullptr);

    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    if (posix_spawnattr_init(&attr) != 0)
        return 0;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        posix_spawnattr_destroy(&attr);
        return 0;
    }
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = 0;
    int rc;
    {
        // Registered before a watcher can ask about the new pid.
        std::lock_guard<std::mutex> guard(childMutex());
        rc = posix_spawn(&pid, path.c_str(), &actions, &attr, args.data(), environ);
        if (rc == 0)
            children().insert(pid);
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        errno = rc;
        return 0;
    }
    return pid;
}

zqProcessState zqProcessLiveness(int pid, int* error)
{
    *error = 0;
    if (pid <= 0)
        return ZQ_PROCESS_GONE;
    if (isOurChild(pid)) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == 0)
            return ZQ_PROCESS_ALIVE;
        if (r == pid) {
            forgetChild(pid);
            return ZQ_PROCESS_GONE;
        }
        // Reaped elsewhere (or SIGCHLD ignored): ask as for any pid.
        forgetChild(pid);
    }
    if (kill(pid, 0) == 0 || errno == EPERM)
        return hasExited(pid) ? ZQ_PROCESS_GONE : ZQ_PROCESS_ALIVE;
    if (errno == ESRCH)
        return ZQ_PROCESS_GONE;
    *error = errno;
    return ZQ_PROCESS_UNKNOWN;
}

int zqProcessTerminate(int pid, int* error)
{
    *error = 0;
    if (kill(pid, SIGKILL) != 0) {
        if (errno == ESRCH) {
            forgetChild(pid);
            return 0;
        }
        *error = errno;
        return -1;
    }
    if (isOurChild(pid)) {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        forgetChild(pid);
    }
    return 1;
}

void zqProcessExitNow(int code)
{
    ::_exit(code);
}
