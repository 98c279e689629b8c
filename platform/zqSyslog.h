// The system log, standing in for the Windows event log: entries go to
// syslog(3) under one ident and facility, or, when a socket path is set, are
// written in the same form straight to that Unix datagram socket.
//
// The path setting exists because libc's syslog always talks to /dev/log and
// drops entries silently where that socket is missing (containers, CI); a
// test binds its own socket and points the log at it.
//
// Threads: every function may be called from any thread at once.
#ifndef KVR_PLATFORM_ZQSYSLOG_H
#define KVR_PLATFORM_ZQSYSLOG_H

// Priorities and facilities with the values of <syslog.h>, so that callers
// need not include it.
enum {
    ZQ_SYSLOG_ERR = 3,
    ZQ_SYSLOG_WARNING = 4,
    ZQ_SYSLOG_NOTICE = 5,
    ZQ_SYSLOG_INFO = 6,
};
enum { ZQ_SYSLOG_DAEMON = 3 << 3 };

// Opens the log under ident (copied) and facility; the process id is part of
// every entry. Returns 0 (syslog reports no failure at open).
int zqSyslogOpen(const char* ident, int facility);
// Writes one entry of the given priority; text is UTF-8. Failures are
// silent, as an unreachable system log is on Windows.
void zqSyslogWrite(int priority, const char* text);
void zqSyslogClose();

// Directs later entries to the Unix datagram socket at path instead of
// syslog(3); null or empty goes back to syslog(3).
void zqSyslogSetSocketPath(const char* path);

#endif
