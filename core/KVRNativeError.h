// The text of the calling thread's last platform error. Any thread.
#ifndef KVR_CORE_KVRNATIVEERROR_H
#define KVR_CORE_KVRNATIVEERROR_H

#include "PLQMGUtils/ZQString.h"

// The system's text for the calling thread's last platform error (errno,
// read first, before anything can change it), a space and the number in
// decimal ("No such file or directory 2"); the number alone when the
// system has no text for it.
ZQString getLastNativeErrorText();

#endif
