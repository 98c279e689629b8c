// WDXConstants: the administration server's named words in one place, so
// that the root, its start-up, the adaptor, the sessions and the process-scope
// code share one form of each: command-line options and their environment
// names, default scope names, queue and file names, clean-up task and
// resource-limit keys, the scope-path separators and the two level tables.
//
// Threads: built when the library loads, then only read.
#ifndef KVR_CONTROL_UTIL_WDXCONSTANTS_H
#define KVR_CONTROL_UTIL_WDXCONSTANTS_H

#include "PLQMGUtils/ZQString.h"

struct WDXConstants {

    // Command-line options and the environment names the root derives from them.
    static const ZQString OPT_CONSOLE;
    static const ZQString ENV_CONSOLE;
    static const ZQString OPT_CONF;
    static const ZQString ENV_CONF;
    static const ZQString OPT_NAME;
    static const ZQString ENV_NAME;
    static const ZQString OPT_EDGEPORTS;
    static const ZQString ENV_EDGEPORTS;
    static const ZQString OPT_COREPORTS;
    static const ZQString ENV_COREPORTS;
    static const ZQString OPT_HTTPNPORT;
    static const ZQString ENV_HTTPNPORT;
    static const ZQString OPT_HTTPSPORT;
    static const ZQString ENV_HTTPSPORT;
    static const ZQString OPT_ADAPTOR;
    static const ZQString ENV_ADAPTOR;
    static const ZQString OPT_VHOST;
    static const ZQString ENV_VHOST;
    static const ZQString OPT_APP;
    static const ZQString ENV_APP;
    static const ZQString OPT_INST;
    static const ZQString ENV_INST;
    static const ZQString OPT_TAG;
    static const ZQString ENV_TAG;
    static const ZQString OPT_INITIALIZE;
    static const ZQString ENV_INITIALIZE;
    static const ZQString OPT_ASSERT;
    static const ZQString ENV_ASSERT;

    // Executable names of the media server's own processes.
    static const ZQString EXE_EDGE;
    static const ZQString EXE_CORE;
    static const ZQString EXE_MASTER;
    static const ZQString EXE_ADMIN;
    static const ZQString EXE_HTTPCACHE;

    // Default scope names and the registry application.
    static const ZQString DEFAULT_ROOT;
    static const ZQString DEFAULT_VHOST;
    static const ZQString REGISTRY_APP;
    static const ZQString REGISTRY_APP_CAP;

    // Inter-process queues.
    static const ZQString ADMIN_QUEUE;
    static const ZQString REGISTRY_QUEUE;

    // Configuration files.
    static const ZQString INI_FILE;
    static const ZQString USERS_XML;
    static const ZQString LOGGER_XML;
    static const ZQString SERVER_XML;
    static const ZQString ADAPTOR_XML;
    static const ZQString VHOST_XML;
    static const ZQString APPLICATION_XML;
    static const ZQString HTTPCACHE_XML;
    static const ZQString SUBSTITUTION_XML;

    // Periodic clean-up tasks.
    static const ZQString TIMER_THREADPOOLGC;
    static const ZQString TIMER_MEMPOOLGC;
    static const ZQString TIMER_STRINGGC;
    static const ZQString TIMER_SOCKETGC;
    static const ZQString TIMER_SSLSESSIONCACHEGC;
    static const ZQString TIMER_APPLICATIONGC;
    static const ZQString TIMER_FLVCACHEPURGE;
    static const ZQString TIMER_SOCKETTIMEOUT;
    static const ZQString TIMER_FORCESOCKETGC;
    static const ZQString TIMER_COREGC;
    static const ZQString TIMER_COREEXITDELAY;

    // Resource-limit keys.
    static const ZQString KEY_MINWORKERTHREADS;
    static const ZQString KEY_MAXWORKERTHREADS;
    static const ZQString KEY_WORKERTHREADGCTIME;
    static const ZQString KEY_MINFIBERTHREADS;
    static const ZQString KEY_MAXFIBERTHREADS;
    static const ZQString KEY_FIBERTHREADGCTIME;
    static const ZQString KEY_MINEVENTQUEUETHREADS;
    static const ZQString KEY_MAXEVENTQUEUETHREADS;
    static const ZQString KEY_EVENTTHREADGCTIME;
    static const ZQString KEY_NUMSCHEDQUEUES;
    static const ZQString KEY_CORETIMEOUT;
    static const ZQString KEY_MAXPENDING;
    static const ZQString KEY_BANDWIDTHMONITOR;
    static const ZQString KEY_FLVCACHESIZE;

    // Scope-path separators: after the adaptor, after the virtual host, after the
    // application, after the virtual host of an application-level path, and after
    // the adaptor of a virtual-host-level path (alone at the adaptor level).
    static const ZQString SEP_ADAPTOR;
    static const ZQString SEP_VHOST;
    static const ZQString SEP_APP;
    static const ZQString SEP_VHOST_APP;
    static const ZQString SEP_ADAPTOR_VHOST;

    // Scope levels 0 to 5 (instance 2, application 3, virtual host 4,
    // adaptor 5): the level names and the distribution names.
    static const int LEVEL_COUNT = 6;
    static const ZQString LEVEL_NAMES[LEVEL_COUNT];
    static const ZQString DISTRIBUTION_NAMES[LEVEL_COUNT];
};

#endif
