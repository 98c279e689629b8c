// The plug-in's definitions of libre functions (see LibreAdaptation.h).
#include "protocols/sip/toolkit/LibreAdaptation.h"

#include <sys/socket.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <re.h>

#include "protocols/sip/toolkit/SipStack_internal.h"
#include "protocols/sip/toolkit/TcpIntake.h"
#include "protocols/sip/toolkit/TimerWheel.h"

namespace siptk::libre {

bool listenFirst(sip* stack, sip_lsnr* listener)
{
    if (stack == nullptr || listener == nullptr)
        return false;
    list* listeners = reinterpret_cast<list*>(reinterpret_cast<char*>(stack) + kSipListeners);
    le* element = reinterpret_cast<le*>(listener);
    if (element->data != listener || element->list != listeners)
        return false;
    list_unlink(element);
    list_prepend(listeners, element, listener);
    return true;
}

bool connectionReceiver(tcp_conn* connection, tcp_helper* helper, ReceiveFn& receive, void*& argument)
{
    if (connection == nullptr || helper == nullptr)
        return false;
    const le* element = reinterpret_cast<const le*>(helper);
    if (element->data != helper || element->list != reinterpret_cast<list*>(connection))
        return false;
    const char* base = reinterpret_cast<const char*>(connection);
    int socket = -1;
    std::memcpy(&socket, base + kConnectionSocket, sizeof socket);
    if (socket < 0 || socket != tcp_conn_fd(connection))
        return false;
    ReceiveFn handler = nullptr;
    std::memcpy(&handler, base + kConnectionReceive, sizeof handler);
    if (handler == nullptr)
        return false;
    receive = handler;
    std::memcpy(&argument, base + kConnectionArgument, sizeof argument);
    return true;
}

} // namespace siptk::libre

extern "C" __attribute__((visibility("default"))) void tmr_start(struct tmr* tmr, uint64_t delay, tmr_h* th,
                                                                 void* arg)
{
    siptk::startTimer(tmr, delay, th, arg);
}

extern "C" __attribute__((visibility("default"))) void tmr_cancel(struct tmr* tmr)
{
    siptk::startTimer(tmr, 0, nullptr, nullptr);
}

// libre's own reads the connection's local address and nothing else.
extern "C" __attribute__((visibility("default"))) int tcp_conn_local_get(const struct tcp_conn* tc, struct sa* local)
{
    if (tc == nullptr || local == nullptr)
        return EINVAL;
    sa_init(local, AF_UNSPEC);
    int fd = tcp_conn_fd(tc);
    if (fd < 0 || ::getsockname(fd, &local->u.sa, &local->len) != 0)
        return ENOTCONN;
    siptk::attachTcpIntake(const_cast<struct tcp_conn*>(tc));
    return 0;
}

// libre writes what it makes of some messages straight to the standard
// error, past its debug handler (a message it cannot decode, a response or
// request no listener takes): written on a stack's thread, such a line goes
// to that stack's log as a warning; every other line as libre's own would.
extern "C" __attribute__((visibility("default"))) int re_fprintf(FILE* stream, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = -1;
    if (stream == stderr && siptk::tl_stack != nullptr) {
        char* text = nullptr;
        if (re_vsdprintf(&text, fmt, ap) == 0) {
            size_t length = std::strlen(text);
            if (!siptk::writeLibreLine(siptk::LOG_FILTER_WARNING, text, length))
                (void)std::fwrite(text, 1, length, stream);
            n = static_cast<int>(length);
        }
        mem_deref(text);
    } else {
        n = re_vfprintf(stream, fmt, ap);
    }
    va_end(ap);
    return n;
}
