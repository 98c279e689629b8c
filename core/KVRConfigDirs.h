// The gateway's directories, exported for the core and the plug-ins: empty
// when the library is loaded, set by the runtime when it learns where it is
// installed (base, plug-ins, configuration, audio, log), before other threads
// read them.
#ifndef KVR_CORE_KVRCONFIGDIRS_H
#define KVR_CORE_KVRCONFIGDIRS_H

#include "PLQMGUtils/ZQString.h"

extern ZQString KVRConfigBASE_DIR;
extern ZQString KVRConfigPLUGINS_DIR;
extern ZQString KVRConfigCONFIG_DIR;
extern ZQString KVRConfigAUDIO_DIR;
extern ZQString KVRConfigLOG_DIR;

#endif
