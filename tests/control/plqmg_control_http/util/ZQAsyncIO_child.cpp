// Child process of the engine tests.
//   import FD          receive one exported socket on Unix socket FD, echo on
//                      it until its peer closes; exit 0 when it was echoed.
//   clients N PORT     open N loopback connections, echo 16 bytes on each,
//                      then close them all; exit 0 when every echo came back.
//   ports NAME N FILE  allocate N ports from the allocator NAME, write them
//                      to FILE; with N negative, allocate -N, write, and wait
//                      to be killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "PLQMGUtils/UDPPortAllocator.h"
#include "PLQMGUtils/ZQCommBridge.h"
#include "tests/control/plqmg_control_http/util/EchoAdaptor.h"

namespace {

int importMode(int unixFd)
{
    SockAddrStore::Init(false);
    EchoAdaptor a;
    ZQIOSettings s;
    if (!a.start(s, {}))
        return 2;
    ZQMemoryPtr block(2048, nullptr);
    ZQBuffer record;
    record.set(block, 0, 0);
    if (!ZQCommBridge::receiveRecord(unixFd, record))
        return 3;
    if (!a.importConnection(record, 0))
        return 4;
    if (!a.waitFor([&] { return a.m_disconnected == 1; }, 30))
        return 5;
    return a.m_bytesIn.load() == 10 ? 0 : 6;
}

int clientsMode(int n, int port)
{
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_cur < rlim_t(n + 64)) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<int> fds;
    for (int i = 0; i < n; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0)
            return 2;
        fds.push_back(fd);
    }
    char out[16], in[16];
    for (int fd : fds) {
        std::memset(out, fd & 0xFF, sizeof(out));
        if (::send(fd, out, sizeof(out), MSG_NOSIGNAL) != ssize_t(sizeof(out)))
            return 3;
    }
    for (int fd : fds) {
        size_t got = 0;
        while (got < sizeof(in)) {
            ssize_t r = ::recv(fd, in + got, sizeof(in) - got, 0);
            if (r <= 0)
                return 4;
            got += size_t(r);
        }
        std::memset(out, fd & 0xFF, sizeof(out));
        if (std::memcmp(in, out, sizeof(in)) != 0)
            return 5;
    }
    for (int fd : fds)
        ::close(fd);
    return 0;
}

int portsMode(const char* name, int n, const char* file)
{
    UDPPortAllocator allocator(1 << 20, ZQString(name));
    std::string out;
    int count = n < 0 ? -n : n;
    for (int i = 0; i < count; ++i)
        out += std::to_string(allocator.allocate()) + "\n";
    std::string tmp = std::string(file) + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "w");
    if (f == nullptr)
        return 2;
    std::fputs(out.c_str(), f);
    std::fclose(f);
    std::rename(tmp.c_str(), file);
    if (n < 0) {
        for (;;)
            ::pause();
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 3 && std::string(argv[1]) == "import")
        return importMode(std::atoi(argv[2]));
    if (argc >= 4 && std::string(argv[1]) == "clients")
        return clientsMode(std::atoi(argv[2]), std::atoi(argv[3]));
    if (argc >= 5 && std::string(argv[1]) == "ports")
        return portsMode(argv[2], std::atoi(argv[3]), argv[4]);
    return 1;
}
