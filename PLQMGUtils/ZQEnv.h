// Environment variables as the configuration code reads them. Names and
// values are byte strings in the process charset.
//
// Any thread; the environment must not be changed by one thread while
// another reads it.
#ifndef KVR_PLQMGUTILS_ZQENV_H
#define KVR_PLQMGUTILS_ZQENV_H

#include "PLQMGUtils/ZQLocaleString.h"

// False for an empty name and, when rejectEquals is set, for a name that
// contains "="; true otherwise.
bool isValidEnvName(const ZQLocaleString& name, bool rejectEquals);

// The value of the variable; the empty text when it is not set, and for an
// invalid name (empty or with "="), which is refused without looking at the
// environment.
ZQLocaleString getEnv(const ZQLocaleString& name);

// Removes the variable. False for an invalid name (nothing changes) or when
// the C library refuses it; true otherwise, also when it was not set.
bool unsetEnv(const ZQLocaleString& name);

// The same lookup as getEnv, under the name the configuration code uses.
ZQLocaleString zqGetEnv(const ZQLocaleString& name);

#endif
