// Who holds a local port, read from /proc: the sockets the kernel lists for
// the port (UDP bound, or TCP listening) and whether a process, or one it
// started, has one of them open. And the loopback TCP ports tests start
// their peers on: picked free, started again on new ones when another
// process took one first, or held for the test's length.
#ifndef KVR_TESTS_PORTOWNERSUPPORT_H
#define KVR_TESTS_PORTOWNERSUPPORT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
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

// True when pid, or a process it started (a launcher such as faketime runs
// the gateway as its child), listens on TCP port.
inline bool listensOn(pid_t pid, int port)
{
    return tcpListenerOf(pid, port) == PortHolder::process;
}

// listensOn for a process this one started: a socket this process holds as
// well does not count, as the child has it by inheritance (a listener of
// this process, or of whoever took the port, handed down with the
// descriptors), not bound by itself.
inline bool childListensOn(pid_t pid, int port)
{
    std::vector<std::string> own;
    for (const std::string& socket : socketsOnPort({"/proc/net/tcp", "/proc/net/tcp6"}, port, "0A")) {
        if (!processHoldsSocket(::getpid(), {socket}))
            own.push_back(socket);
    }
    return processHoldsSocket(pid, own, true);
}

// count loopback ports nobody listens on right now, all different: each is
// held bound until the last is picked (ports picked one after the other may
// repeat, and two servers of one configuration on one port fail).
inline std::vector<int> freeLoopbackPorts(size_t count)
{
    std::vector<int> ports;
    std::vector<int> held;
    for (size_t i = 0; i < count; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            if (fd >= 0)
                ::close(fd);
            ports.push_back(-1);
            continue;
        }
        held.push_back(fd);
        ports.push_back(ntohs(a.sin_port));
    }
    for (int fd : held)
        ::close(fd);
    return ports;
}

// A loopback port nobody listens on right now (-1 when none could be bound).
inline int freeLoopbackPort()
{
    return freeLoopbackPorts(1)[0];
}

// True when a socket holds 127.0.0.1:port for TCP: binding it fails.
inline bool tcpPortTaken(int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == EADDRINUSE;
    ::close(fd);
    return taken;
}

// Runs start on count loopback ports picked free for it: the ports, or an
// empty list when no start came up. start(ports) writes the configuration
// naming 127.0.0.1 at those ports and starts what listens on them: false
// when the start lost a port (what it started is stopped by then). Another
// process may take a port between the pick and the bind: a start that
// failed while one of its ports is taken runs again on new ones (five
// starts at most).
inline std::vector<int> startOnFreePorts(size_t count, const std::function<bool(const std::vector<int>&)>& start)
{
    for (int attempt = 0; attempt < 5; ++attempt) {
        const std::vector<int> ports = freeLoopbackPorts(count);
        if (start(ports))
            return ports;
        bool taken = false;
        for (int port : ports)
            taken = taken || tcpPortTaken(port);
        if (!taken)
            return {};
    }
    return {};
}

// startOnFreePorts for one port: the port, or -1.
inline int startOnFreePort(const std::function<bool(int)>& start)
{
    const std::vector<int> ports = startOnFreePorts(1, [&](const std::vector<int>& picked) { return start(picked[0]); });
    return ports.empty() ? -1 : ports[0];
}

// A loopback TCP port held bound while the object lives: no other process
// can take it. Not listening, a connection to it is refused; with shared set
// the socket lets others bind the port too (as the server's listeners do)
// as long as nobody listens, so a server that wrongly listens on it is seen.
// Listening, it is a busy port to a server.
class HeldPort {
public:
    explicit HeldPort(bool shared = false, bool listening = false)
        : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        const int on = 1;
        if (m_fd < 0 || (shared && ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0))
            return;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && (!listening || ::listen(m_fd, 4) == 0) &&
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            m_port = ntohs(a.sin_port);
    }
    ~HeldPort()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;
    // The port, or -1 when it could not be held.
    int port() const { return m_port; }

private:
    int m_fd;
    int m_port = -1;
};

} // namespace kvrtest

#endif
