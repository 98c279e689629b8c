#include "PLQMGUtils/ZQSleep.h"

#include <cstdint>

#include "platform/zqSleep.h"

namespace plq::util {

namespace {

// Truncation toward zero to 64 bits, then the low 32 bits, as the Win32
// sleep takes them (so -1 ms is a sleep without end).
uint32_t toSleepCount(double milliseconds)
{
    return static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(milliseconds)));
}

} // namespace

void schedulerYield()
{
    zqSleepMilliseconds(0);
}

void msleep(double milliseconds)
{
    zqSleepMilliseconds(toSleepCount(milliseconds));
}

void dsleep(double seconds)
{
    zqSleepMilliseconds(toSleepCount(seconds * 1000.0));
}

} // namespace plq::util
