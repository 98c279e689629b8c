// The millisecond clock of the RTMP call legs' media: jitter buffers, stream
// sinks, the stream manager and the legs' silence and activity timing all
// read this one source, so that tests can step it.
//
// Threads: tick may run on any thread; the source is swapped atomically and
// a test sets it before the media objects it drives run.
#ifndef KVR_PROTO_RTMP_RTMPMEDIACLOCK_H
#define KVR_PROTO_RTMP_RTMPMEDIACLOCK_H

#include <cstdint>

namespace rtmpmedia {

using TickSource = uint32_t (*)();

// Monotonic milliseconds, wrapping at 32 bits.
uint32_t tick();
// Replaces the source; null restores the system's monotonic clock.
void setTickSource(TickSource source);

} // namespace rtmpmedia

#endif
