// The stop control of a program run in the foreground: SIGTERM and SIGINT
// reach a handler function on a thread of its own, as a service control or
// a console control event reaches its handler on a thread of the system's.
//
// The signal handler itself only writes the signal number into a pipe;
// the watch thread reads it and calls the function there, so the function
// may lock, log and wait. Signals are not blocked, so children started
// later begin with the default dispositions (exec resets caught signals).
//
// Threads: zqWatchStopSignals once, from the main thread, before other
// threads start; the handler runs on the watch thread, one call at a time.
#ifndef KVR_PLATFORM_ZQSIGNALS_H
#define KVR_PLATFORM_ZQSIGNALS_H

using zqStopSignalHandler = void (*)(int signalNumber);

// Installs the handlers for SIGTERM and SIGINT and starts the watch thread.
// False (errno set) when the pipe, the handlers or the thread cannot be
// made; the dispositions are then as before. A second call only replaces
// the handler function.
bool zqWatchStopSignals(zqStopSignalHandler handler);

#endif
