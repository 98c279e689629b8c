// Result codes of the gateway core and the system's admission state.
//
// KVRStatus is a plain 32-bit integer so that plug-ins, application nodes
// and commands can return it across library boundaries; 0 is success. The
// utility table header declares the same typedef under the same guard, so
// either header may come first.
#ifndef KVR_CORE_KVRTYPES_H
#define KVR_CORE_KVRTYPES_H

#include <cstdint>

#ifndef KVR_STATUS_DEFINED
#define KVR_STATUS_DEFINED
typedef int32_t KVRStatus;
#endif

// Values of KVRStatus with a fixed meaning.
enum : KVRStatus {
    KVR_STATUS_SUCCESS = 0,
    KVR_STATUS_FAILURE = 1,
    // Answer, digit collection or leg creation timed out.
    KVR_STATUS_TIMEOUT = 2,
    // A full or refusing buffer took nothing.
    KVR_STATUS_NOT_TAKEN = 3,
    // Creation or load failed.
    KVR_STATUS_CREATE_FAILED = 4,
    // As a node's result: leave the application loop. As a decoder's or
    // raw write's result: no data.
    KVR_STATUS_BREAK = 5,
    KVR_STATUS_NO_DATA = 5,
    KVR_STATUS_NOT_FOUND = 6,
    // A quiet frame that was not written.
    KVR_STATUS_QUIET = 7,
    // The leg was moved to another context.
    KVR_STATUS_MOVED = 8,
};

// Admission state of the system; only DEACTIVATED, which is final, refuses
// new legs.
enum KVRSysState : int32_t {
    KVR_SYS_NORMAL = 0,
    KVR_SYS_BUSY_CPU = 1,
    KVR_SYS_BUSY_MEMORY = 2,
    KVR_SYS_BLOCKED = 3,
    KVR_SYS_DEACTIVATED = 4,
};

#endif
