// The control plug-in's tests: an http.xml with one administrator and the
// listener on a free loopback port, and a probe of that port.
#ifndef KVR_TESTS_CONTROL_HTTP_COMMON_CONTROLHTTPTESTSUPPORT_H
#define KVR_TESTS_CONTROL_HTTP_COMMON_CONTROLHTTPTESTSUPPORT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace kvrtest {

// A loopback port nobody listens on right now.
inline int freeLoopbackPort()
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

inline bool loopbackListens(int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// http.xml of a gateway whose administration listens on 127.0.0.1:port
// with the administrator "admin" (password "adminpw").
inline std::string adminHttpXml(int port)
{
    return "<Root><Server><NetworkingIPv6 enable=\"false\"/></Server><AdminServer><HostPort>127.0.0.1:" +
           std::to_string(port) +
           "</HostPort><Order>Deny,Allow</Order></AdminServer><UserList><User name=\"admin\">"
           "<Password>adminpw</Password></User></UserList></Root>";
}

// Writes that http.xml into the configuration folder conf, with the
// default adaptor and virtual-host folders an administrator logs in
// through.
inline void writeAdminConf(const std::filesystem::path& conf, int port)
{
    std::filesystem::create_directories(conf / "_defaultRoot_" / "_defaultVHost_");
    std::ofstream(conf / "http.xml") << adminHttpXml(port);
    std::ofstream(conf / "_defaultRoot_" / "Adaptor.xml") << "<Root/>";
    std::ofstream(conf / "_defaultRoot_" / "_defaultVHost_" / "Vhost.xml") << "<VirtualHost/>";
}

} // namespace kvrtest

#endif
