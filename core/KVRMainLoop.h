// The gateway's main loop and its link with the master process.
//
// KVRMainLoop runs on the program's main thread until the gateway must stop:
// with a console it reads command lines and hands them to the plug-in
// manager, without one it only waits. Beside it the watch thread checks
// every 5000 ms that the master still lives and samples the system
// statistics.
//
// KVRShutdownControl is the gateway's end of the queue "__KVR__" (member
// "KVRMain"): it takes the master's shutdown message (100), posts stop (100)
// and restart (103) requests to the master, and holds the shutdown flag that
// ends the main loop.
//
// Threads: the main thread (loop and console), the watch thread and the
// queue's receiver thread (message handler). requestStop may be called on
// any thread (leg, command, control threads). The shutdown flag is read and
// written under the control's lock.
//
// Ownership: the control is made by its first getInstance and never
// destroyed; it owns its queue endpoint.
#ifndef KVR_CORE_KVRMAINLOOP_H
#define KVR_CORE_KVRMAINLOOP_H

#include "PLQMGUtils/ZQIpcQueue.h"
#include "PLQMGUtils/ZQString.h"
#include "PLQMGUtils/ZQThreadAnnotations.h"
#include "PLQMGUtils/ZQThreadOnlyMutex.h"

class KVRShutdownControl;

// This process's endpoint of "__KVR__". Virtual operations keep the queue's
// slot order: the message handler, then the destructor.
class CoreIPCQueue : public ZQIpcQueue {
public:
    explicit CoreIPCQueue(KVRShutdownControl* owner);
    void onIpcMessage(int senderPid, unsigned int type, unsigned int subType, const unsigned char* payload,
                      unsigned int length) override;
    ~CoreIPCQueue() override;

private:
    KVRShutdownControl* m_owner;
};

class KVRShutdownControl {
public:
    // The instance, made with masterPid on the first call (which creates and
    // starts the queue endpoint); later calls pass 0 and get the same one.
    static KVRShutdownControl* getInstance(int masterPid);

    void setShutdown(bool shutdown);
    bool isShutdown();

    // Asks the master to stop (restart false: message 100) or restart (103)
    // the gateway. True when the request was posted; false, with a log line,
    // when the post failed. Without a master a stop is carried out locally
    // (true) and a restart is refused (false).
    bool requestStop(bool restart);

    int getMasterPid() const { return m_masterPid; }

    // Takes the endpoint out of the queue (its record and receiver thread);
    // later posts fail. Run once the gateway is shutting down.
    void stopQueue();
    // stopQueue on the instance when one was made; makes none.
    static void stopQueueIfMade();

    // Message handler of the endpoint, on the queue's receiver thread. Only
    // the master's own messages act: a 100 from any other process is ignored.
    void onMasterMessage(int senderPid, unsigned int type);

private:
    explicit KVRShutdownControl(int masterPid);
    KVRShutdownControl(const KVRShutdownControl&) = delete;
    KVRShutdownControl& operator=(const KVRShutdownControl&) = delete;

    bool m_shutdown GUARDED_BY(m_lock);
    ZQString m_queueName;
    const int m_masterPid;
    // Re-entrant: requestStop sets the flag through setShutdown while it
    // holds the lock.
    ZQThreadOnlyMutex m_lock;
    CoreIPCQueue* m_queue GUARDED_BY(m_lock);  // owned; null when it could not be made or after stopQueue
};

// Runs until the gateway must stop (console "shutdown", the master's 100, the
// master gone, or a local stop). Returns when the watch thread cannot start.
void KVRMainLoop(bool console, int masterPid);

// The watch thread's pause between two passes, for tests that step the
// thread: called on the watch thread with the period in milliseconds; it
// must return once the gateway is stopping. Null gives the real pause back
// (a wait that the end of the main loop cuts short). Set while no watch
// thread runs.
using KVRWatchPause = void (*)(long periodMs);
void KVRSetWatchPause(KVRWatchPause pause);

// One console line: 0 ends the loop ("shutdown"), 1 goes on after running
// the line as a command and its argument text.
int processConsoleLine(const char* line);

#endif
