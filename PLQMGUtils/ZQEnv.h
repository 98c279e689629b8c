// Environment variables as the configuration code reads them.
#ifndef KVR_PLQMGUTILS_ZQENV_H
#define KVR_PLQMGUTILS_ZQENV_H

#include "PLQMGUtils/ZQLocaleString.h"

// The value of the environment variable name, in the process charset; the
// empty text when it is not set, and also for a name that is empty or
// contains "=" (refused). Any thread; the environment must not be changed
// meanwhile.
ZQLocaleString zqGetEnv(const ZQLocaleString& name);

#endif
