// System log entries through syslog(3) or a datagram socket of our choice.
#include "platform/zqSyslog.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace {

struct SyslogState {
    std::mutex mutex;
    std::string ident = "KVR";
    int facility = LOG_USER;
    bool opened = false;
    std::string socketPath;
    int fd = -1;
};

// Never destroyed: threads may still log while the process exits.
SyslogState& state()
{
    static SyslogState* s = new SyslogState;
    return *s;
}

// The entry as syslog(3) sends it: "<PRI>Mmm dd hh:mm:ss IDENT[PID]: text".
std::string formatEntry(const SyslogState& s, int priority, const char* text)
{
    char stamp[32];
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    strftime(stamp, sizeof stamp, "%b %e %T", &local);
    char head[128];
    snprintf(head, sizeof head, "<%d>%s %s[%d]: ", (s.facility & LOG_FACMASK) | (priority & LOG_PRIMASK),
             stamp, s.ident.c_str(), static_cast<int>(getpid()));
    return std::string(head) + text;
}

void sendToSocket(SyslogState& s, const std::string& entry)
{
    struct sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (s.socketPath.size() >= sizeof addr.sun_path)
        return;
    std::memcpy(addr.sun_path, s.socketPath.c_str(), s.socketPath.size());
    if (s.fd < 0)
        s.fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s.fd < 0)
        return;
    sendto(s.fd, entry.data(), entry.size(), MSG_NOSIGNAL, reinterpret_cast<struct sockaddr*>(&addr),
           sizeof addr);
}

} // namespace

int zqSyslogOpen(const char* ident, int facility)
{
    SyslogState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.ident = ident != nullptr ? ident : "";
    s.facility = facility;
    // openlog keeps the pointer it is given: hand it the copy that lives on.
    openlog(s.ident.c_str(), LOG_PID | LOG_NDELAY, facility);
    s.opened = true;
    return 0;
}

void zqSyslogWrite(int priority, const char* text)
{
    if (text == nullptr)
        text = "";
    SyslogState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.socketPath.empty()) {
        sendToSocket(s, formatEntry(s, priority, text));
        return;
    }
    syslog(s.facility | (priority & LOG_PRIMASK), "%s", text);
}

void zqSyslogClose()
{
    SyslogState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.opened)
        closelog();
    s.opened = false;
}

void zqSyslogSetSocketPath(const char* path)
{
    SyslogState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.socketPath = path != nullptr ? path : "";
    if (s.fd >= 0) {
        close(s.fd);
        s.fd = -1;
    }
}
