// KVRRuntime: the gateway core's process-wide frame. It holds the
// installation's directories, the runtime variables that workflows and
// plug-ins read, the start time and the readiness flags, and drives the
// core's start (plqmg.xml, the plug-ins), its reload and its end.
//
// Threads: setDir, setGlobalDirs, init and destroy run on the program's main
// thread; the directories are set before init and only read afterwards.
// reload runs on whichever thread executes the "reload" command. The
// variables may be read and written on any thread. isReady reads the flags
// without the lock.
//
// Ownership: the instance is made by the first getInstance and never
// destroyed, so threads still running at exit may keep using it.
#ifndef KVR_CORE_KVRRUNTIME_H
#define KVR_CORE_KVRRUNTIME_H

#include <atomic>
#include <cstdint>

#include "PLQMGUtils/KVRTHash.h"
#include "PLQMGUtils/ZQString.h"
#include "PLQMGUtils/ZQThreadAnnotations.h"
#include "PLQMGUtils/ZQThreadOnlyMutex.h"
#include "core/KVRTypes.h"

// Directory types of setDir.
enum KVRDirType {
    KVR_DIR_CONFIG = 0,
    KVR_DIR_MODULE = 1,
    KVR_DIR_BASE = 2,
    KVR_DIR_AUDIO = 3,
    KVR_DIR_LOG = 4,
};

// Core flag values.
enum : uint32_t {
    KVR_CORE_PLUGINS_NOT_RUNNING = 2,
    KVR_CORE_SHUTTING_DOWN = 4,
};

class KVRRuntime {
public:
    static KVRRuntime* getInstance();

    // Base (2): path absolute, relative to the executable's directory, or
    // null for that directory; a base that does not exist is reported on
    // standard output and set all the same. Other types: the path (relative
    // to the base) must be an existing directory, else it is reported and
    // nothing changes.
    void setDir(int type, const char* path);
    // Module, configuration, audio and log directories beneath the base,
    // whether they exist or not.
    void setGlobalDirs();

    // The directories, without a trailing separator.
    ZQString getDir(int type) const;

    // Empty when the variable is not set.
    ZQString getVariable(const ZQString& name);
    void setVariable(const ZQString& name, const ZQString& value);

    // 0 started; 1 plqmg.xml or the plug-ins failed; 4 the workflow failed.
    // The runtime counts as ready from the first step on.
    KVRStatus init();
    // Runs the plug-in manager's start on the module directory: 0 or 1.
    KVRStatus initPlugins();
    // Reads plqmg.xml and applies it: 0, or 1 when it cannot be read (no
    // setting then changes).
    KVRStatus configLoad();
    // plqmg.xml, the workflow and the plug-ins' reload, all three tried: 0,
    // or 1 when any failed.
    KVRStatus reload();
    // No longer ready; the plug-ins are shut down. Always 0. Safe to call
    // when init never ran or failed.
    KVRStatus destroy();

    bool isReady() const
    {
        return (m_coreFlags.load(std::memory_order_acquire) &
                (KVR_CORE_PLUGINS_NOT_RUNNING | KVR_CORE_SHUTTING_DOWN)) == 0;
    }
    uint32_t getStatus() const { return m_coreFlags.load(std::memory_order_acquire); }
    // Whole seconds since 1970 when init loaded the workflow; 0 before.
    uint64_t getUPTime() const { return m_startTime.load(std::memory_order_relaxed); }

private:
    KVRRuntime();
    KVRRuntime(const KVRRuntime&) = delete;
    KVRRuntime& operator=(const KVRRuntime&) = delete;

    std::atomic<uint64_t> m_startTime;
    KVRTHash<ZQString> m_variables GUARDED_BY(m_lock);
    // Read without the lock by the admission checks of every leg request;
    // written only by init and destroy on the main thread.
    std::atomic<uint32_t> m_coreFlags;
    ZQThreadOnlyMutex m_lock;
};

#endif
