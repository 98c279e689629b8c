// ZQProcessCondition: a named auto-reset event that wakes a thread of any
// process, waited on together with a ZQProcessMutex.
//
// A signal given while nobody waits stays until the next wait takes it;
// each signal wakes at most one waiter. The first process to construct a
// name creates the event, later ones share it.
//
// Threads: any thread.
#ifndef KVR_PLQMGUTILS_ZQPROCESSCONDITION_H
#define KVR_PLQMGUTILS_ZQPROCESSCONDITION_H

#include "PLQMGUtils/ZQString.h"

class ZQProcessMutex;

class ZQProcessCondition {
public:
    // Creates or opens the event; the integer is not used. When that fails
    // an assertion is reported and every wait fails at once.
    ZQProcessCondition(const ZQString& name, int unused = 0);
    virtual ~ZQProcessCondition();
    ZQProcessCondition(const ZQProcessCondition&) = delete;
    ZQProcessCondition& operator=(const ZQProcessCondition&) = delete;

    // REQUIRES: the caller holds mutex (one level is released). Releases
    // it, waits without a time limit, takes it back. 1 signalled, 0 failed
    // (the mutex is held again in both cases).
    int waitForCondition(ZQProcessMutex& mutex);
    void signalCondition();
    // Does nothing.
    void cleanup();
    // True while the event's name still refers to this event (nobody has
    // removed it since it was opened).
    bool isLinked() const;

private:
    void* m_event; // zqNamedEvent*; null when it could not be made
};

#endif
