#include "PLQMGUtils/KVRTHash.h"

// Built here once so that KVRCore exports the members of these instances.
template class KVRTHash<ZQString>;
template class KVRTHash<void*>;
