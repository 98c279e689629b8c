#include "platform/zqSdNotify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

const char* notifySocket()
{
    const char* name = std::getenv("NOTIFY_SOCKET");
    return name != nullptr && name[0] != '\0' ? name : nullptr;
}

} // namespace

bool zqSdNotifyAvailable()
{
    return notifySocket() != nullptr;
}

int zqSdNotify(const std::string& state)
{
    const char* name = notifySocket();
    if (name == nullptr)
        return 0;
    const size_t length = std::strlen(name);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path or an abstract name; anything else is not a socket systemd
    // would have given.
    if ((name[0] != '/' && name[0] != '@') || length >= sizeof(address.sun_path))
        return -EINVAL;
    std::memcpy(address.sun_path, name, length);
    if (name[0] == '@')
        address.sun_path[0] = '\0';
    const socklen_t size = socklen_t(offsetof(sockaddr_un, sun_path) + length + (name[0] == '@' ? 0 : 1));
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -errno;
    ssize_t sent;
    do {
        sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
                        size);
    } while (sent < 0 && errno == EINTR);
    const int error = sent < 0 ? errno : 0;
    ::close(fd);
    if (error != 0)
        return -error;
    return size_t(sent) == state.size() ? 1 : -EMSGSIZE;
}
