// Helpers shared by the sipstackcfg sources; nothing here is exported.
#ifndef SIPSTACKCFG_SIPSTACKCFG_INTERNAL_H
#define SIPSTACKCFG_SIPSTACKCFG_INTERNAL_H

#include "sipstackcfg/sipstackcfg.h"

// Every exported function is declared in sipstackcfg.h with C linkage; the
// version script keeps all other names local.
#define SIPSTACKCFG_API extern "C" __attribute__((visibility("default")))

// The tables the readers and the address functions look texts up in.
extern const SipstackcfgStrEnum kSipstackcfgTransportTypeTable[];
extern const SipstackcfgStrEnum kSipstackcfgPersistencyTable[];
extern const SipstackcfgStrEnum kSipstackcfgCompressionTable[];
extern const SipstackcfgStrEnum kSipstackcfgAuthQopTable[];

// Fills one configuration descriptor (the name cut to 63 characters).
void sipstackcfgSetDescriptor(SipstackcfgCfgDescriptor& descriptor, const char* name, void* target, int32_t param,
                              SipstackcfgSetter setter);

// Blank characters the readers drop.
inline bool sipstackcfgIsBlank(char c)
{
    return c == ' ' || c == '\t';
}

#endif
