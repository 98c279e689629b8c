// Starting a helper program of a test and waiting for it with a deadline.
#ifndef KVR_TESTS_PLQMGUTILS_CHILDRUNTESTSUPPORT_H
#define KVR_TESTS_PLQMGUTILS_CHILDRUNTESTSUPPORT_H

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace childrun {

// args[0] is the program's path; -1 when it cannot be started.
inline pid_t spawn(std::vector<std::string> args)
{
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    return pid;
}

// The exit code, or -1 when it was killed after seconds or died of a signal.
inline int wait(pid_t pid, int seconds)
{
    if (pid <= 0)
        return -1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline int run(std::vector<std::string> args, int seconds)
{
    return wait(spawn(std::move(args)), seconds);
}

} // namespace childrun

#endif
