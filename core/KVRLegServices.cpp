/*
 * Keeps one process-wide set of entry points behind a lock and hands it out by value, so callers
 * use their copy after the lock is released.
 */
#include "core/KVRLegServices.h"

#include "PLQMGUtils/ZQThreadOnlyMutex.h"

namespace {

// Never destroyed: legs may still run at process exit.
ZQThreadOnlyMutex* servicesLock()
{
    static ZQThreadOnlyMutex* lock = new ZQThreadOnlyMutex(false);
    return lock;
}

KVRLegServices g_services = {nullptr, nullptr, nullptr, nullptr, nullptr};

} // namespace

void KVRSetLegServices(const KVRLegServices& services)
{
    ZQMutexLock lock(*servicesLock());
    g_services = services;
}

KVRLegServices KVRGetLegServices()
{
    ZQMutexLock lock(*servicesLock());
    return g_services;
}
