// The service manager's notify protocol (what sd_notify does): a service of
// Type=notify tells systemd its state in one datagram of "KEY=value" lines
// ("READY=1", "STATUS=...", "EXTEND_TIMEOUT_USEC=...", "STOPPING=1") sent
// to the AF_UNIX socket named by NOTIFY_SOCKET (a path, or an abstract name
// written with a leading '@'). This stands in for SetServiceStatus.
//
// Any thread; each call opens and closes its own socket.
#ifndef KVR_PLATFORM_ZQSDNOTIFY_H
#define KVR_PLATFORM_ZQSDNOTIFY_H

#include <string>

// True when NOTIFY_SOCKET names a socket (the process runs under a service
// manager that listens).
bool zqSdNotifyAvailable();

// Sends state as one datagram: 1 sent, 0 no NOTIFY_SOCKET (nothing to do),
// -errno when the name is unusable or the send failed.
int zqSdNotify(const std::string& state);

#endif
