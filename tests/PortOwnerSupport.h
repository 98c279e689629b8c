// Who holds a local port, read from /proc: the sockets the kernel lists for
// the port (UDP bound, or TCP listening) and whether a process, or one it
// started, has one of them open.
#ifndef KVR_TESTS_PORTOWNERSUPPORT_H
#define KVR_TESTS_PORTOWNERSUPPORT_H

#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kvrtest {

// The sockets ("socket:[inode]", as a descriptor's link reads) that the
// tables (/proc/net/udp, /proc/net/tcp6, ...) list on local port, in state
// when state is not empty ("0A": listening).
inline std::vector<std::string> socketsOnPort(const std::vector<std::string>& tables, int port,
                                              const std::string& state = std::string())
{
    std::vector<std::string> out;
    for (const std::string& table : tables) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line); // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, st, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> st >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            const size_t colon = local.rfind(':');
            if (colon == std::string::npos || inode.empty() || inode == "0" || (!state.empty() && st != state))
                continue;
            if (std::strtol(local.c_str() + colon + 1, nullptr, 16) == port)
                out.push_back("socket:[" + inode + "]");
        }
    }
    return out;
}

// pid and, with children, the processes it started and theirs (a launcher
// such as faketime runs its program as its child).
inline std::vector<pid_t> processAndChildren(pid_t pid, bool children = true)
{
    std::vector<pid_t> pids{pid};
    for (size_t i = 0; children && i < pids.size(); ++i) {
        std::ifstream started("/proc/" + std::to_string(pids[i]) + "/task/" + std::to_string(pids[i]) + "/children");
        pid_t child = 0;
        while (started >> child)
            pids.push_back(child);
    }
    return pids;
}

// True when pid, or with children a process it started, has one of sockets
// open.
inline bool processHoldsSocket(pid_t pid, const std::vector<std::string>& sockets, bool children = false)
{
    if (sockets.empty())
        return false;
    for (pid_t p : processAndChildren(pid, children)) {
        std::error_code ec;
        for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(p) + "/fd", ec)) {
            std::error_code linkError;
            const std::string target = std::filesystem::read_symlink(fd.path(), linkError).string();
            for (const std::string& socket : sockets) {
                if (target == socket)
                    return true;
            }
        }
    }
    return false;
}

// Who holds a port a process was started on: the process (or, with
// children, one it started) alone, another process as well (a process that
// binds the port on every address may still hold it on some), or nobody yet.
enum class PortHolder { process, other, none };

inline PortHolder portHolder(pid_t pid, const std::vector<std::string>& sockets, bool children = false)
{
    if (sockets.empty())
        return PortHolder::none;
    for (const std::string& socket : sockets) {
        if (!processHoldsSocket(pid, {socket}, children))
            return PortHolder::other;
    }
    return PortHolder::process;
}

// Who holds UDP port (bound on any address), for pid.
inline PortHolder udpPortHolder(pid_t pid, int port, bool children = false)
{
    return portHolder(pid, socketsOnPort({"/proc/net/udp", "/proc/net/udp6"}, port), children);
}

// Who listens on TCP port (on any address), for pid and the processes it
// started.
inline PortHolder tcpListenerOf(pid_t pid, int port)
{
    return portHolder(pid, socketsOnPort({"/proc/net/tcp", "/proc/net/tcp6"}, port, "0A"), true);
}

} // namespace kvrtest

#endif
