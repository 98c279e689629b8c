// KVRJSWorkflow: runs JavaScript workflow scripts. A leg whose context
// names a script (".js" after its first character) runs that file here, on
// its own thread, instead of the XML workflow. A script sees the standard
// classes and one class of ours, "CallLeg", through which it makes outbound
// legs, plays files on them, hangs them up and logs; it is not given the
// leg that started it.
//
// Scripts are files inside the program's own directory: the context is
// taken as a path relative to it, and an absolute path or a ".." component
// is refused. A missing script falls back to "default.js" there.
//
// Each run gets an engine context of its own on the calling thread, with a
// bounded garbage-collected heap; the engine is initialised once per
// process, by the first getInstance, and shut down at process exit once no
// run is left. A run whose starting leg is hung up while the script still
// executes is stopped at the engine's next interrupt check, so a script
// that never returns cannot keep a leg thread (or the gateway's shutdown)
// waiting.
//
// Threads: any number of leg threads may run scripts at once; run blocks
// the calling thread until its script ends. getInstance may be called on
// any thread.
//
// Ownership: the instance is made by the first getInstance and never
// destroyed. A leg a script creates is held (its in-use count raised) by
// its "CallLeg" object until the engine finalises that object, which hangs
// the leg up with 200 and gives the count back.
#ifndef KVR_CORE_KVRJSWORKFLOW_H
#define KVR_CORE_KVRJSWORKFLOW_H

#include <cstdint>

#include "PLQMGUtils/ZQString.h"

class KVRCallLeg;

class KVRJSWorkflow {
public:
    static KVRJSWorkflow* getInstance();

    // Runs the script the context names to its end (or until leg, when not
    // null, is hung up). Every failure is logged at ERROR and ends the run;
    // nothing is returned: the leg goes on as after any script.
    void run(KVRCallLeg* leg, const ZQString& context);

    // The garbage-collected heap each run may use, in bytes.
    static const uint32_t kHeapLimitBytes;

private:
    KVRJSWorkflow();
    KVRJSWorkflow(const KVRJSWorkflow&) = delete;
    KVRJSWorkflow& operator=(const KVRJSWorkflow&) = delete;

    // Set once by the constructor.
    bool m_engineReady;
};

// The leg services' script entry (KVRLegServices::runScript): runs the
// context's script for the leg on the calling thread.
void KVRRunJSWorkflow(KVRCallLeg* leg, const ZQString& context);

// Installs KVRRunJSWorkflow as the leg services' script entry, keeping the
// services other code installed. Called once at start-up, before legs run.
void KVRInstallScriptService();

#endif
