#include "core/KVRJSWorkflow.h"

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "core/KVRJSWorkflow_internal.h"

#include "PLQMGUtils/ZQConditionSignal.h"
#include "PLQMGUtils/ZQFileUtil.h"
#include "PLQMGUtils/ZQLocaleString.h"
#include "PLQMGUtils/ZQMBString.h"
#include "PLQMGUtils/ZQThread.h"
#include "PLQMGUtils/ZQThreadAnnotations.h"
#include "PLQMGUtils/ZQThreadOnlyMutex.h"
#include "core/KVRBridge.h"
#include "core/KVRCauseNames.h"
#include "core/KVRLegServices.h"
#include "core/KVRLogger.h"
#include "core/KVRMediaAppNodes.h"
#include "core/PLQMGCallLeg.h"
#include "core/PLQMGCallLegManager.h"

// The smallest limit that runs this unit's test scripts every time with
// mozjs 102: a fresh context with its standard classes takes about 330 KiB,
// and the scripts fail now and then below about 380 KiB. A site whose
// scripts hold more data raises it here.
const uint32_t KVRJSWorkflow::kHeapLimitBytes = 384 * 1024;

namespace {

using plq::util::ZQFileUtil;

// The nursery's smallest size; it comes on top of the heap limit.
const uint32_t kNurseryBytes = 256 * 1024;
// Native stack a script may use below the point where it starts. Leg
// threads have the platform's default stack (8 MiB), so this leaves ample
// room for the engine's own frames and the natives it calls.
const size_t kStackQuotaBytes = 1024 * 1024;
// How often the watch looks at the legs of running scripts.
const long kWatchIntervalMs = 100;
// How long process exit waits for running scripts to stop.
const long kExitWaitMs = 5000;

std::string mb(const ZQString& text)
{
    return text.toMultiByte().c_str();
}

#define JSLOG(level, ...)                                                   \
    do {                                                                    \
        KVRLogger* logger_ = KVRLogger::getInstance();                      \
        if (logger_->shouldLog(level))                                      \
            logger_->log(CORE, level, __VA_ARGS__);                         \
    } while (0)

// ------------------------------------------------------------ running runs

// One run from before its context exists until after it is gone.
struct ScriptRun {
    // Null while no context exists; set and cleared under the registry's
    // lock, so the watch never interrupts a context being destroyed.
    JSContext* cx;
    // The starting leg; alive for the whole run, since its own thread runs
    // the script.
    KVRCallLeg* leg;
    // Set by the watch (or at exit) under the lock, then the engine is asked
    // to interrupt; read by the interrupt callback on the script's thread
    // without the lock. Release and acquire, so the callback that the
    // request wakes sees the flag; the watch repeats the request each pass
    // until the run is gone.
    std::atomic<bool> stop;
    // The script's thread only.
    bool stopLogged;
    ZQString path;
};

// The runs of the process, the watch thread and the engine's shutdown.
// Never destroyed: leg threads may still run at exit.
class ScriptRegistry {
public:
    static ScriptRegistry& instance()
    {
        static ScriptRegistry* registry = new ScriptRegistry();
        return *registry;
    }

    // False once the engine is shut down: the run must not touch it.
    bool add(ScriptRun* run)
    {
        ZQMutexLock guard(m_lock);
        if (m_shutDown)
            return false;
        m_runs.push_back(run);
        if (!m_watchStarted && run->leg != nullptr) {
            m_watchStarted = zqCreateThread(0, watchThread, this, 0) != 0;
        }
        m_watchSignal.signalCondition();
        return true;
    }

    void remove(ScriptRun* run)
    {
        ZQMutexLock guard(m_lock);
        for (size_t i = 0; i < m_runs.size(); ++i) {
            if (m_runs[i] == run) {
                m_runs.erase(m_runs.begin() + static_cast<std::ptrdiff_t>(i));
                break;
            }
        }
        m_goneSignal.signalCondition();
    }

    void setContext(ScriptRun* run, JSContext* cx)
    {
        ZQMutexLock guard(m_lock);
        run->cx = cx;
    }

    // Process exit: stops what still runs, waits a while for it, and shuts
    // the engine down when no context is left. The engine's own static
    // locks cannot be destroyed cleanly otherwise.
    void shutDownEngine()
    {
        ZQMutexLock guard(m_lock);
        m_shutDown = true;
        for (long waited = 0; !m_runs.empty() && waited < kExitWaitMs; waited += kWatchIntervalMs) {
            for (ScriptRun* run : m_runs)
                stopRun(run);
            m_goneSignal.waitForCondition(m_lock, kWatchIntervalMs);
        }
        if (m_runs.empty())
            JS_ShutDown();
    }

private:
    ScriptRegistry() : m_lock(false), m_watchStarted(false), m_shutDown(false) {}

    void stopRun(ScriptRun* run) REQUIRES(m_lock)
    {
        if (run->cx == nullptr)
            return;
        run->stop.store(true, std::memory_order_release);
        JS_RequestInterruptCallback(run->cx);
    }

    static int watchThread(void* argument)
    {
        static_cast<ScriptRegistry*>(argument)->watch();
        return 0;
    }

    // Runs for the life of the process; idle while no script runs.
    void watch()
    {
        ZQMutexLock guard(m_lock);
        for (;;) {
            if (m_runs.empty()) {
                m_watchSignal.waitForCondition(m_lock);
                continue;
            }
            m_watchSignal.waitForCondition(m_lock, kWatchIntervalMs);
            for (ScriptRun* run : m_runs) {
                // The lock order is registry first, then the leg's state
                // lock; nothing that holds a leg lock takes ours.
                if (run->leg != nullptr && run->leg->getState() >= CS_HANGUP)
                    stopRun(run);
            }
        }
    }

    ZQThreadOnlyMutex m_lock;
    std::vector<ScriptRun*> m_runs GUARDED_BY(m_lock);
    bool m_watchStarted GUARDED_BY(m_lock);
    bool m_shutDown GUARDED_BY(m_lock);
    // Wakes the watch for a new run.
    ZQConditionSignal m_watchSignal;
    // A run went; exit waits for it.
    ZQConditionSignal m_goneSignal;
};

void shutDownAtExit()
{
    ScriptRegistry::instance().shutDownEngine();
}

// JS_NewContext must not run in parallel with the engine's first context;
// the engine's contexts are made one at a time.
ZQThreadOnlyMutex& contextLock()
{
    static ZQThreadOnlyMutex* lock = new ZQThreadOnlyMutex(false);
    return *lock;
}

bool interruptCallback(JSContext* cx)
{
    ScriptRun* run = static_cast<ScriptRun*>(JS_GetContextPrivate(cx));
    if (run == nullptr || !run->stop.load(std::memory_order_acquire))
        return true;
    if (!run->stopLogged) {
        run->stopLogged = true;
        JSLOG(ERROR, "Script %s stopped: its call leg was hung up\n", mb(run->path).c_str());
    }
    return false;
}

// --------------------------------------------------------- error reporting

// The engine's messages go to standard output, one line each.
void printReport(JSErrorReport* report)
{
    if (report == nullptr)
        return;
    const char* message = report->message().c_str();
    std::fprintf(stdout, "%s\n", message != nullptr ? message : "");
    std::fflush(stdout);
}

void warningReporter(JSContext*, JSErrorReport* report)
{
    printReport(report);
}

// Prints the pending exception, if any, and clears it.
void reportPendingException(JSContext* cx)
{
    if (!JS_IsExceptionPending(cx))
        return;
    JS::ExceptionStack exception(cx);
    if (!JS::StealPendingExceptionStack(cx, &exception)) {
        JS_ClearPendingException(cx);
        return;
    }
    JS::ErrorReportBuilder builder(cx);
    if (builder.init(cx, exception, JS::ErrorReportBuilder::NoSideEffects))
        printReport(builder.report());
    JS_ClearPendingException(cx);
}

// ------------------------------------------------------------ script classes

// What a "CallLeg" object holds in its reserved slot.
struct CallLegData {
    // The attached leg with the use the object holds on it; empty when none.
    KVRCallLegUse leg;
};

enum : uint32_t { kDataSlot = 0 };

void callLegFinalize(JS::GCContext*, JSObject* object);

const JSClassOps kCallLegClassOps = {
    nullptr, // addProperty
    nullptr, // delProperty
    nullptr, // enumerate
    nullptr, // newEnumerate
    nullptr, // resolve
    nullptr, // mayResolve
    callLegFinalize,
    nullptr, // call
    nullptr, // construct
    nullptr, // trace
};

// The finaliser runs on the script's own thread, so a leg is hung up from
// the thread that ran the script.
const JSClass kCallLegClass = {
    "CallLeg",
    JSCLASS_HAS_RESERVED_SLOTS(1) | JSCLASS_FOREGROUND_FINALIZE,
    &kCallLegClassOps,
    nullptr,
    nullptr,
    nullptr,
};

const JSClass kGlobalClass = {
    "global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps, nullptr, nullptr, nullptr,
};

// The object's data; null for the prototype and for objects of other
// classes.
CallLegData* dataOf(JSObject* object)
{
    if (object == nullptr || JS::GetClass(object) != &kCallLegClass)
        return nullptr;
    return JS::GetMaybePtrFromReservedSlot<CallLegData>(object, kDataSlot);
}

CallLegData* thisData(const JS::CallArgs& args)
{
    if (!args.thisv().isObject())
        return nullptr;
    return dataOf(&args.thisv().toObject());
}

// The value as UTF-8 text; false (with the engine's error pending) when it
// cannot be converted.
bool toText(JSContext* cx, JS::HandleValue value, std::string& text)
{
    JS::RootedString string(cx, JS::ToString(cx, value));
    if (string == nullptr)
        return false;
    JS::UniqueChars bytes = JS_EncodeStringToUTF8(cx, string);
    if (bytes == nullptr)
        return false;
    text = bytes.get();
    return true;
}

// Drops the attached leg as the finaliser does: hung up with 200 (the
// first cause wins, so an ended leg keeps its own) and its use given back.
void releaseLeg(CallLegData* data)
{
    if (data->leg)
        data->leg->hangup(KVR_CAUSE_OK, __FILE__, __LINE__);
    data->leg.reset();
}

void callLegFinalize(JS::GCContext*, JSObject* object)
{
    CallLegData* data = JS::GetMaybePtrFromReservedSlot<CallLegData>(object, kDataSlot);
    if (data == nullptr)
        return;
    releaseLeg(data);
    delete data;
}

bool callLegConstruct(JSContext* cx, unsigned argc, JS::Value* vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    if (!args.isConstructing()) {
        JS_ReportErrorASCII(cx, "CallLeg must be called with new");
        return false;
    }
    JS::RootedObject object(cx, JS_NewObjectForConstructor(cx, &kCallLegClass, args));
    if (object == nullptr)
        return false;
    CallLegData* data = new (std::nothrow) CallLegData();
    if (data == nullptr) {
        KVRLogger::getInstance()->log(CORE, ERROR, "KVR ASSERT [%s:%d]", __FILE__, __LINE__);
        return false;
    }
    JS::SetReservedSlot(object, kDataSlot, JS::PrivateValue(data));
    args.rval().setObject(*object);
    return true;
}

// Properties are read by number, as the class's table gives them.
enum CallLegProperty {
    kPropUuid = 1,
    kPropName = 2,
    kPropDestNum = 3,
    kPropCause = 4,
    kPropDtmfDigits = 5,
};

template <int Property>
bool callLegGetProperty(JSContext* cx, unsigned argc, JS::Value* vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setUndefined();
    CallLegData* data = thisData(args);
    KVRCallLeg* leg = data != nullptr ? data->leg.get() : nullptr;
    std::string value;
    bool known = leg != nullptr;
    if (known) {
        // Copies under the leg's profile lock: other threads may change the
        // texts while the script runs.
        const bool hasProfile = leg->hasCallerProfile();
        switch (Property) {
        case kPropUuid:
            value = mb(leg->getuuid());
            break;
        case kPropName:
            known = hasProfile;
            if (known)
                value = mb(leg->getProfileField(ZQString(u"callerIdName")));
            break;
        case kPropDestNum:
            known = hasProfile;
            if (known)
                value = mb(leg->getProfileField(ZQString(u"destNum")));
            break;
        case kPropCause:
            value = mb(KVRCause2String(leg->getCause()));
            break;
        default:
            known = false;
            break;
        }
    }
    if (!known) {
        JSLOG(DEBUG, "Invalid property %s(%d)\n", std::to_string(Property).c_str(), Property);
        return true;
    }
    JSString* string = JS_NewStringCopyUTF8Z(cx, JS::ConstUTF8CharsZ(value.c_str(), value.size()));
    if (string == nullptr)
        return false;
    args.rval().setString(string);
    return true;
}

// Writes are ignored.
bool callLegSetProperty(JSContext*, unsigned argc, JS::Value* vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setUndefined();
    return true;
}

bool callLegCreateCall(JSContext* cx, unsigned argc, JS::Value* vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setBoolean(false);
    CallLegData* data = thisData(args);
    if (args.length() < 1 || data == nullptr) {
        JSLOG(ERROR, "Invalid arguments\n");
        return false;
    }
    std::string destination;
    if (!toText(cx, args[0], destination))
        return false;
    // A second call on one object must not keep the first leg's use, or
    // that leg's clean-up would wait for ever.
    releaseLeg(data);
    KVRCallLeg* leg = nullptr;
    KVRStatus status = KVRCreateCallLeg(nullptr, &leg, ZQString(destination.c_str()), ZQString(u"KVR"),
                                        ZQString(u"KVR"), 60000, KVR_ORIGINATE_NO_WAIT);
    if (status != 0 || leg == nullptr) {
        JSLOG(ERROR, "Error creating call leg for destination %s\n", destination.c_str());
        return false;
    }
    data->leg = KVRCallLegUse(leg);
    return true;
}

bool callLegHangup(JSContext*, unsigned argc, JS::Value* vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setBoolean(false);
    CallLegData* data = thisData(args);
    if (args.length() >= 1 && data != nullptr && data->leg)
        data->leg->hangup(KVR_CAUSE_OK, __FILE__, __LINE__);
    return true;
}

bool callLegPlayFile(JSContext* cx, unsigned argc, JS::Value* vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setBoolean(false);
    CallLegData* data = thisData(args);
    if (args.length() < 1 || data == nullptr || !data->leg)
        return true;
    std::string file;
    if (!toText(cx, args[0], file))
        return false;
    KVRStatus status = KVRPlayFile(data->leg.get(), ZQString(file.c_str()), KVR_PLAY_STOP_ON_DTMF);
    if (status != 0 && status != 5) {
        JSLOG(ERROR, "Error play File %s\n", file.c_str());
        return false;
    }
    return true;
}

// recordFile, getDTMF, bridge and conference.
bool callLegNothing(JSContext*, unsigned argc, JS::Value* vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setUndefined();
    return true;
}

bool callLegLog(JSContext* cx, unsigned argc, JS::Value* vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setUndefined();
    if (args.length() < 1)
        return false;
    std::string text;
    if (!toText(cx, args[0], text))
        return false;
    JSLOG(DEBUG, "%s", text.c_str());
    return true;
}

const JSPropertySpec kCallLegProperties[] = {
    JS_PSGS("uuid", callLegGetProperty<kPropUuid>, callLegSetProperty, JSPROP_ENUMERATE | JSPROP_PERMANENT),
    JS_PSGS("name", callLegGetProperty<kPropName>, callLegSetProperty, JSPROP_ENUMERATE | JSPROP_PERMANENT),
    JS_PSGS("destNum", callLegGetProperty<kPropDestNum>, callLegSetProperty, JSPROP_ENUMERATE | JSPROP_PERMANENT),
    JS_PSGS("cause", callLegGetProperty<kPropCause>, callLegSetProperty, JSPROP_ENUMERATE | JSPROP_PERMANENT),
    JS_PSGS("dtmfDigits", callLegGetProperty<kPropDtmfDigits>, callLegSetProperty,
            JSPROP_ENUMERATE | JSPROP_PERMANENT),
    JS_PS_END,
};

const JSFunctionSpec kCallLegMethods[] = {
    JS_FN("createCall", callLegCreateCall, 1, 0),
    JS_FN("hangup", callLegHangup, 1, 0),
    JS_FN("playFile", callLegPlayFile, 1, 0),
    JS_FN("recordFile", callLegNothing, 1, 0),
    JS_FN("getDTMF", callLegNothing, 1, 0),
    JS_FN("bridge", callLegNothing, 1, 0),
    JS_FN("conference", callLegNothing, 1, 0),
    JS_FN("log", callLegLog, 1, 0),
    JS_FS_END,
};

// Nothing beyond the standard classes.
const JSFunctionSpec kGlobalFunctions[] = {
    JS_FS_END,
};

// ------------------------------------------------------------------ a run

// Closes the script file when the run ends, however it ends.
class ScriptFile {
public:
    explicit ScriptFile(FILE* file) : m_file(file) {}
    ~ScriptFile()
    {
        if (m_file != nullptr)
            ZQFileUtil::fclose(m_file);
    }
    ScriptFile(const ScriptFile&) = delete;
    ScriptFile& operator=(const ScriptFile&) = delete;
    FILE* get() const { return m_file; }

private:
    FILE* m_file;
};

// Keeps the run registered from before its context is made until after it
// is destroyed.
class RunRegistration {
public:
    RunRegistration(ScriptRun& run) : m_run(run), m_added(ScriptRegistry::instance().add(&run)) {}
    ~RunRegistration()
    {
        if (m_added)
            ScriptRegistry::instance().remove(&m_run);
    }
    RunRegistration(const RunRegistration&) = delete;
    RunRegistration& operator=(const RunRegistration&) = delete;
    bool added() const { return m_added; }

private:
    ScriptRun& m_run;
    bool m_added;
};

// Owns a run's context. Destroying it finalises the script's "CallLeg"
// objects, which hangs up their legs.
class RunContext {
public:
    RunContext(ScriptRun& run, JSContext* cx) : m_run(run), m_cx(cx) {}
    ~RunContext()
    {
        ScriptRegistry::instance().setContext(&m_run, nullptr);
        JS_DestroyContext(m_cx);
    }
    RunContext(const RunContext&) = delete;
    RunContext& operator=(const RunContext&) = delete;

private:
    ScriptRun& m_run;
    JSContext* m_cx;
};

// Makes the global object and the "CallLeg" class, compiles and executes the
// file. The context is entered and alive throughout.
void execute(JSContext* cx, FILE* file, const ZQString& path)
{
    JS::RealmOptions options;
    JS::RootedObject global(cx, JS_NewGlobalObject(cx, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook, options));
    if (global == nullptr) {
        JSLOG(ERROR, "Failed to create global object.");
        reportPendingException(cx);
        return;
    }
    JSAutoRealm realm(cx, global);
    if (JS::InitRealmStandardClasses(cx) && JS_DefineFunctions(cx, global, kGlobalFunctions))
        JS_InitClass(cx, global, nullptr, &kCallLegClass, callLegConstruct, 0, kCallLegProperties,
                     kCallLegMethods, nullptr, nullptr);
    reportPendingException(cx);

    ZQFileUtil::skipUTF8Header(file);
    ZQLocaleString localPath(path);
    JS::CompileOptions compileOptions(cx);
    compileOptions.setFileAndLine(localPath.c_str(), 1);
    JS::RootedScript script(cx, JS::CompileUtf8File(cx, compileOptions, file));
    if (script == nullptr) {
        reportPendingException(cx);
        JSLOG(ERROR, "Failed to compile script : %s", mb(path).c_str());
        return;
    }
    JS::RootedValue result(cx);
    if (!JS_ExecuteScript(cx, script, &result)) {
        JSLOG(ERROR, "Error executing js file %s\n", mb(path).c_str());
        reportPendingException(cx);
    }
}

} // namespace

KVRJSWorkflow* KVRJSWorkflow::getInstance()
{
    static KVRJSWorkflow* instance = new KVRJSWorkflow();
    return instance;
}

KVRJSWorkflow::KVRJSWorkflow() : m_engineReady(false)
{
    m_engineReady = JS_Init();
    if (!m_engineReady) {
        JSLOG(ERROR, "Cannot create new JS Runtime\n");
        return;
    }
    ScriptRegistry::instance();
    std::atexit(shutDownAtExit);
}

void KVRJSWorkflow::run(KVRCallLeg* leg, const ZQString& context)
{
    ZQString base = ZQFileUtil::getCurDir();
    ZQString path;
    if (!ZQFileUtil::resolvePath(base, context, path, false, false)) {
        JSLOG(ERROR, "Refused script %s: scripts are named relative to %s, without \"..\"\n",
              mb(context).c_str(), mb(base).c_str());
        return;
    }
    if (!ZQFileUtil::fileExists(path)) {
        if (!ZQFileUtil::resolvePath(base, ZQString(u"default.js"), path, false, false) ||
            !ZQFileUtil::fileExists(path)) {
            JSLOG(ERROR, "Could not open %s.js or default.js", mb(context).c_str());
            return;
        }
    }
    ScriptFile file(ZQFileUtil::fopen(path, ZQString(u"r")));
    if (file.get() == nullptr) {
        JSLOG(ERROR, "Cannot open %s\n", mb(path).c_str());
        return;
    }
    if (!m_engineReady) {
        JSLOG(ERROR, "Failed to create runtime.");
        return;
    }

    ScriptRun run;
    run.cx = nullptr;
    run.leg = leg;
    run.stop.store(false, std::memory_order_relaxed);
    run.stopLogged = false;
    run.path = path;
    RunRegistration registration(run);
    if (!registration.added()) {
        JSLOG(ERROR, "Failed to create runtime.");
        return;
    }
    JSContext* cx;
    {
        ZQMutexLock guard(contextLock());
        cx = JS_NewContext(kHeapLimitBytes);
    }
    if (cx == nullptr) {
        JSLOG(ERROR, "Failed to create context.");
        return;
    }
    RunContext runContext(run, cx);
    JS_SetGCParameter(cx, JSGC_MAX_NURSERY_BYTES, kNurseryBytes);
    JS_SetNativeStackQuota(cx, kStackQuotaBytes);
    JS_SetContextPrivate(cx, &run);
    JS::SetWarningReporter(cx, warningReporter);
    if (!JS_AddInterruptCallback(cx, interruptCallback) || !JS::InitSelfHostedCode(cx)) {
        JSLOG(ERROR, "Failed to create context.");
        return;
    }
    ScriptRegistry::instance().setContext(&run, cx);
    execute(cx, file.get(), path);
}

void KVRRunJSWorkflow(KVRCallLeg* leg, const ZQString& context)
{
    try {
        KVRJSWorkflow::getInstance()->run(leg, context);
    } catch (...) {
        KVRLogger::getInstance()->log(CORE, ERROR, "Script %s ended by an exception\n", mb(context).c_str());
    }
}

void KVRInstallScriptService()
{
    KVRLegServices services = KVRGetLegServices();
    services.runScript = KVRRunJSWorkflow;
    KVRSetLegServices(services);
}
