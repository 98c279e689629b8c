// The administration server the control thread builds and runs: a root of
// kind 4 named "Admin", published as the process-wide root by its
// constructor. Until the administration server with its adaptor is part of
// the build, the server is the root alone (global queue, scheduler,
// monitor, pools), which starts, runs and stops like the full server.
//
// Threads: the control thread makes, runs and deletes the server.
#ifndef KVR_CONTROL_HTTP_ADMIN_ROOT_WDXADMINSERVERENTRY_H
#define KVR_CONTROL_HTTP_ADMIN_ROOT_WDXADMINSERVERENTRY_H

#include "control/plqmg_control_http/admin/root/WDXRoot.h"

// A new server, owned by the caller; null when it cannot be made.
WDXRoot* createAdminServer();

#endif
