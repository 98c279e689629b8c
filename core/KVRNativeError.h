// The text of the calling thread's last platform error, and a dump of the
// running process on demand. Any thread.
#ifndef KVR_CORE_KVRNATIVEERROR_H
#define KVR_CORE_KVRNATIVEERROR_H

#include "PLQMGUtils/ZQString.h"

// The system's text for the calling thread's last platform error (errno,
// read first, before anything can change it), a space and the number in
// decimal ("No such file or directory 2"); the number alone when the
// system has no text for it.
ZQString getLastNativeErrorText();

// Writes a dump of the running process beside the program file, in the
// form and under the name a crash dump has, and returns; the process goes
// on. Failures are quiet and leave no file. Any thread.
void writeMiniDump();

#endif
