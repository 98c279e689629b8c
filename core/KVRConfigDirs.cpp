// The gateway's exported directory variables.
#include "core/KVRConfigDirs.h"

ZQString KVRConfigBASE_DIR;
ZQString KVRConfigPLUGINS_DIR;
ZQString KVRConfigCONFIG_DIR;
ZQString KVRConfigAUDIO_DIR;
ZQString KVRConfigLOG_DIR;
