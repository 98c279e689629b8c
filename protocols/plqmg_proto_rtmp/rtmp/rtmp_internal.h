// Helpers private to the RTMP wire layer: big-endian field access, the
// millisecond clock and the one logging call of the layer.
//
// Any thread. Nothing here keeps state except the logging threshold.
#ifndef KVR_PROTO_RTMP_RTMP_INTERNAL_H
#define KVR_PROTO_RTMP_RTMP_INTERNAL_H

#include <cstddef>
#include <cstdint>

namespace rtmpwire {

inline uint32_t readBE16(const uint8_t* p) { return (uint32_t(p[0]) << 8) | p[1]; }
inline uint32_t readBE24(const uint8_t* p) { return (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2]; }
inline uint32_t readBE32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline uint32_t readLE32(const uint8_t* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline void writeBE16(uint8_t* p, uint32_t v) { p[0] = uint8_t(v >> 8); p[1] = uint8_t(v); }
inline void writeBE24(uint8_t* p, uint32_t v) { p[0] = uint8_t(v >> 16); p[1] = uint8_t(v >> 8); p[2] = uint8_t(v); }
inline void writeBE32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24); p[1] = uint8_t(v >> 16); p[2] = uint8_t(v >> 8); p[3] = uint8_t(v);
}
inline void writeLE32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); p[2] = uint8_t(v >> 16); p[3] = uint8_t(v >> 24);
}

// The multimedia clock of the library: milliseconds of a monotonic clock,
// wrapping at 32 bits as timeGetTime does.
uint32_t clockMillis();

// Log levels as the gateway logger numbers them.
enum LogLevel { LOG_DATA = 0, LOG_DEBUG = 1, LOG_INFO = 2, LOG_WARNING = 3, LOG_ERROR = 4 };

// The layer's only way to log: the gateway's logger, category RTMP. Lines below the threshold
// are dropped; fuzzing and benchmark programs raise it to silence the layer.
void log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
extern int logThreshold;

} // namespace rtmpwire

#endif
