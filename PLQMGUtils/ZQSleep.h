// Sleeps and yield. Any thread.
#ifndef KVR_PLQMGUTILS_ZQSLEEP_H
#define KVR_PLQMGUTILS_ZQSLEEP_H

namespace plq::util {

// Gives up the rest of the time slice (a sleep of 0 ms).
void schedulerYield();
// Sleeps the milliseconds truncated toward zero; only the low 32 bits of
// that count are used, as the platform sleep takes an unsigned 32-bit value.
void msleep(double milliseconds);
// Sleeps seconds x 1000 milliseconds, converted as msleep does.
void dsleep(double seconds);

} // namespace plq::util

#endif
