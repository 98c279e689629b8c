// Assertion reports of the RTMP plug-in in the core's form: "KVR ASSERT
// [file:line]" at CORE/ERROR, with the source file's base name (never a
// build path). A report is only logged; execution goes on. Any thread.
#ifndef KVR_PROTOCOLS_PLQMG_PROTO_RTMP_RTMPASSERT_H
#define KVR_PROTOCOLS_PLQMG_PROTO_RTMP_RTMPASSERT_H

#include <cstring>

#include "core/KVRLogger.h"

inline void rtmpAssert(const char* file, int line)
{
    const char* slash = std::strrchr(file, '/');
    KVRLogger::getInstance()->log(CORE, ERROR, "KVR ASSERT [%s:%d]", slash != nullptr ? slash + 1 : file, line);
}

#endif
