// Names of hang-up causes for logs, events and the control interface.
// Any thread; the table is constant.
#ifndef KVR_CORE_KVRCAUSENAMES_H
#define KVR_CORE_KVRCAUSENAMES_H

#include "PLQMGUtils/ZQString.h"
#include "core/KVRCause.h"

// The cause's name ("Busy_here" for 486); "UNKNOWN" for a number the table
// does not hold, 0 included.
const ZQString KVRCause2String(KVRCause cause);

// A text starting with a decimal digit is read as a number (ZQString::atoi,
// whatever follows the digits); any other text is looked up by name,
// case-sensitively. 0 when no name matches.
KVRCause KVRString2Cause(const ZQString& text);

#endif
