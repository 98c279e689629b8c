// One timer wheel per stack thread for libre's long timers.
//
// libre keeps every timer of a thread in one list sorted by expiry and
// walks it from the far end at each start, so thousands of transaction
// retention timers (32 s) make every short retransmission timer costly.
// While a wheel is installed on a thread, timers started there for more
// than kWheelThresholdMs (libre's own included: the plug-in's tmr_start
// and tmr_cancel, which libre's calls reach first, see LibreAdaptation.h) go into the
// wheel's slots instead; one libre timer turns the wheel. A long timer
// fires up to two slots (2 x kWheelSlotMs) late, never early.
#pragma once

#include <cstddef>
#include <cstdint>

struct tmr;

namespace siptk {

const uint64_t kWheelThresholdMs = 1000;
const uint64_t kWheelSlotMs = 50;

// Installs the wheel on the calling thread (idempotent). The thread must
// run libre's loop for the wheel to turn.
void installTimerWheel();
// Puts the timers still in the wheel back into libre's list and removes it.
void removeTimerWheel();
// Timers held in the calling thread's wheel (0 without a wheel).
size_t wheelTimerCount();

// libre's tmr_start as the plug-in runs it (a null handler cancels): long
// timers into the calling thread's wheel, the others into libre's list.
void startTimer(struct tmr* tmr, uint64_t delay, void (*handler)(void* arg), void* arg);

} // namespace siptk
