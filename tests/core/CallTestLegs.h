// Legs with media for the call tests and the bridge benchmark, registered in
// the test process's own plug-in manager under four protocol names:
//   "callu"  reads and writes G.711 mu-law,
//   "callr"  reads and writes raw PCM,
//   "callur" reads G.711 mu-law and writes raw PCM (what a sink gets is the
//            PCM as written, unconverted),
//   "callo"  reads G.711 mu-law and writes "opus" (16 kHz PCM stand-in, so
//            what is written to it is re-framed).
// A leg's source hands out one 20 ms frame per read (a steady counter
// pattern), either at once on every read or only when the frame is due in
// real time (paced); its sink, DTMF output, indications and hang-up cause
// are recorded in a record that outlives the leg, found by the leg's uuid.
//
// Inbound legs (INBOUND set by the test) go START -> RING -> SENDRECV on
// their own, so the workflow runs them. Originated legs start when they are
// originated, ring at once and
// answer (or hang up with a chosen cause) when they are parked in HOLD.
//
// Also: a "raw" file format over stdio for the media nodes, an application
// node "probe" that runs a test's function on a leg's thread, and the start
// of a test gateway with a workflow of the test's own.
#ifndef KVR_TESTS_CORE_CALLTESTLEGS_H
#define KVR_TESTS_CORE_CALLTESTLEGS_H

#include <algorithm>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "PLQMGUtils/ZQMBString.h"
#include "core/IkvrPluginManager.h"
#include "core/KVRRuntime.h"
#include "core/PLQMGBasicAppNodes.h"
#include "core/PLQMGBuffer.h"
#include "core/PLQMGCallLeg.h"
#include "core/PLQMGCallLegManager.h"
#include "core/PLQMGPlugins.h"
#include "core/PLQMGWorkFlow.h"
#include "tests/core/plugins/TestCodec.h"

using CallClock = std::chrono::steady_clock;

// What happened on one leg.
struct CallLegRecord {
    std::mutex mutex;
    std::vector<CallClock::time_point> writeTimes;
    std::vector<int> writeCodecs;
    std::vector<std::vector<unsigned char>> writes;
    bool keepBytes = false;
    uint64_t bytesWritten = 0;
    // Frames a paced source handed out.
    unsigned int framesRead = 0;
    std::vector<std::pair<char, CallClock::time_point>> digits;
    std::vector<KVRCallLegIndications> indications;
    int hangupCause = -1;
    bool ended = false;
};

// How originated legs behave, and what the sources do.
struct CallTestScript {
    // 0: answer when parked in HOLD; another cause: hang up with it there.
    KVRCause farEndCause = KVR_CAUSE_NONE;
    // Frames only as they fall due in real time.
    bool pacedSource = false;
    // Sinks keep every frame's bytes.
    bool keepBytes = false;
};

class CallTestWorld {
public:
    static CallTestWorld& instance()
    {
        static CallTestWorld* world = new CallTestWorld();
        return *world;
    }

    void setScript(const CallTestScript& script)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_script = script;
    }
    CallTestScript script()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_script;
    }

    std::shared_ptr<CallLegRecord> record(const ZQString& uuid)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::shared_ptr<CallLegRecord>& slot = m_records[uuid.toMultiByte().c_str()];
        if (!slot)
            slot = std::make_shared<CallLegRecord>();
        return slot;
    }

    // Drops what was recorded of a leg that has ended (for long runs).
    void forget(const std::string& uuid)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_records.erase(uuid);
    }

    // Drops the list of legs made (for long runs: it would grow by a
    // string per call).
    void forgetMade()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::string>().swap(m_made);
    }
    // Uuids of the legs made so far, oldest first.
    std::vector<std::string> made()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_made;
    }
    void noteMade(const ZQString& uuid)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_made.push_back(uuid.toMultiByte().c_str());
        }
        m_changed.notify_all();
    }
    void noteEnded(const ZQString& uuid, int cause)
    {
        std::shared_ptr<CallLegRecord> r = record(uuid);
        {
            std::lock_guard<std::mutex> lock(r->mutex);
            r->ended = true;
            r->hangupCause = cause;
        }
        m_changed.notify_all();
    }
    void notify() { m_changed.notify_all(); }

    // Waits until the predicate holds; false when the time ran out.
    template <class Predicate>
    bool waitFor(std::chrono::milliseconds timeout, Predicate predicate)
    {
        std::unique_lock<std::mutex> lock(m_waitMutex);
        return m_changed.wait_for(lock, timeout, [&] { return predicate(); }) || predicate();
    }
    // Wakes waiters now and then, for conditions nobody signals.
    bool poll(std::chrono::milliseconds timeout, const std::function<bool()>& predicate)
    {
        auto deadline = CallClock::now() + timeout;
        while (!predicate()) {
            if (CallClock::now() >= deadline)
                return false;
            std::unique_lock<std::mutex> lock(m_waitMutex);
            m_changed.wait_for(lock, std::chrono::milliseconds(5));
        }
        return true;
    }

private:
    CallTestWorld() = default;

    std::mutex m_mutex;
    CallTestScript m_script;
    std::map<std::string, std::shared_ptr<CallLegRecord>> m_records;
    std::vector<std::string> m_made;
    std::mutex m_waitMutex;
    std::condition_variable_any m_changed;
};

class CallTestLeg : public KVRCallLeg {
public:
    CallTestLeg() : m_record(CallTestWorld::instance().record(getuuid()))
    {
        CallTestScript script = CallTestWorld::instance().script();
        m_paced = script.pacedSource;
        m_record->keepBytes = script.keepBytes;
    }

    KVRStatus startHandler() override
    {
        if (testFlag(INBOUND) || testFlag(ORIGINATED))
            setState(CS_RING);
        return 0;
    }
    KVRStatus ringHandler() override
    {
        if (testFlag(INBOUND))
            setState(CS_SENDRECV);
        return 0;
    }
    KVRStatus hangupHandler() override
    {
        CallTestWorld::instance().noteEnded(getuuid(), getCause());
        return 0;
    }
    KVRStatus resetHandler() override { return 0; }
    KVRStatus executeHandler() override { return 0; }
    KVRStatus sendrecvHandler() override { return 0; }
    KVRStatus holdHandler() override
    {
        if (!testFlag(ORIGINATED) || testFlag(ANSWERED))
            return 0;
        KVRCause cause = CallTestWorld::instance().script().farEndCause;
        if (cause == KVR_CAUSE_NONE)
            answer();
        else
            hangup(cause, __FILE__, __LINE__);
        return 0;
    }
    // The far end takes the call: the leg starts.
    KVRCause createCall(KVRCallerProfile*) override
    {
        setState(CS_START);
        return KVR_CAUSE_OK;
    }
    KVRStatus hangupCall(KVRCause) override { return 0; }

    KVRStatus readRawFrame(KVRFrame* frame) override
    {
        KVRCodecPtr codec = getReadCodec();
        frame->duration = 20;
        frame->flags = 0;
        if (m_paced) {
            auto now = CallClock::now();
            if (m_produced == 0)
                m_start = now;
            const auto due = m_start + std::chrono::milliseconds(20 * m_produced);
            if (now < due) {
                // As a real source does: ask to be read again when the
                // frame is due, not a whole frame later.
                const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count() + 1;
                frame->duration = static_cast<uint64_t>(std::min<int64_t>(wait, 20));
                frame->length = 0;
                return KVR_STATUS_NO_DATA;
            }
        }
        frame->setCodec(codec);
        const unsigned int bytes = codec.Ptr() != nullptr ? codec->getCodecBytesPerFrame() : 320;
        for (unsigned int i = 0; i < bytes; ++i)
            frame->data[i] = static_cast<unsigned char>((m_produced + i) & 0x7f);
        frame->length = bytes;
        frame->samples = 160;
        frame->codecId = codec.Ptr() != nullptr ? codec->getCodecId() : 0;
        ++m_produced;
        if (m_paced) {
            {
                std::lock_guard<std::mutex> lock(m_record->mutex);
                m_record->framesRead = m_produced;
            }
            CallTestWorld::instance().notify();
        }
        return KVR_STATUS_SUCCESS;
    }

    KVRStatus writeRawFrame(KVRFrame* frame) override
    {
        KVRCodecPtr codec = frame->getCodec();
        std::lock_guard<std::mutex> lock(m_record->mutex);
        m_record->writeTimes.push_back(CallClock::now());
        m_record->writeCodecs.push_back(codec.Ptr() != nullptr ? codec->getCodecId() : -1);
        m_record->bytesWritten += frame->length;
        if (m_record->keepBytes)
            m_record->writes.emplace_back(frame->data, frame->data + frame->length);
        return 0;
    }
    KVRStatus SendDtmfEvent(const char* digits) override
    {
        {
            std::lock_guard<std::mutex> lock(m_record->mutex);
            for (const char* d = digits; *d != '\0'; ++d)
                m_record->digits.emplace_back(*d, CallClock::now());
        }
        CallTestWorld::instance().notify();
        return 0;
    }
    KVRStatus indicate(KVRCallLegIndications indication) override
    {
        {
            std::lock_guard<std::mutex> lock(m_record->mutex);
            m_record->indications.push_back(indication);
        }
        CallTestWorld::instance().notify();
        return 0;
    }
    void setAudioDumpDir(const ZQString&) override {}
    ZQString getAudioDumpDir() override { return ZQString(); }
    ZQString getAudioPropsFileName() override { return ZQString(); }
    ZQString getIncomingAudioFileName() override { return ZQString(); }
    ZQString getDecodedAudioFileName() override { return ZQString(); }
    ZQString getOutgoingAudioFileName() override { return ZQString(); }

private:
    std::shared_ptr<CallLegRecord> m_record;
    bool m_paced = false;
    unsigned int m_produced = 0;
    CallClock::time_point m_start;
};

class CallTestLegFactory : public KvrPluginFactory<KVRCallLeg> {
public:
    CallTestLegFactory(const char16_t* readCodec, const char16_t* writeCodec)
        : m_read(readCodec), m_write(writeCodec)
    {
    }
    KVRCallLeg* create() override
    {
        CallTestLeg* leg = new CallTestLeg();
        KVRPluginManager* plugins = KVRPluginManager::getInstance();
        leg->setReadCodec(plugins->getNewCodec(ZQString(m_read)));
        leg->setWriteCodec(plugins->getNewCodec(ZQString(m_write)));
        CallTestWorld::instance().noteMade(leg->getuuid());
        return leg;
    }
    int destroy(KVRCallLeg* leg) override
    {
        delete leg;
        return 0;
    }

private:
    const char16_t* m_read;
    const char16_t* m_write;
};

// A "raw" file: the bytes as they are, in a file of the C library.
class CallTestRawFile : public KVRFile {
public:
    KVRStatus doOpen(const ZQString& name, unsigned int flags) override
    {
        m_stream = std::fopen(name.toMultiByte().c_str(), flags == 2 ? "wb" : "rb");
        return m_stream != nullptr ? 0 : 1;
    }
    KVRStatus doClose() override
    {
        if (m_stream != nullptr)
            std::fclose(m_stream);
        m_stream = nullptr;
        return 0;
    }
    KVRStatus doRead(void* dest, unsigned int* length) override
    {
        *length = static_cast<unsigned int>(std::fread(dest, 1, *length, m_stream));
        return 0;
    }
    KVRStatus doWrite(const void* src, unsigned int* length) override
    {
        *length = static_cast<unsigned int>(std::fwrite(src, 1, *length, m_stream));
        return 0;
    }
    KVRStatus doReserved() override { return 0; }
    KVRStatus doFillGap(uint64_t) override { return 0; }
};

class CallTestRawFileFactory : public KvrPluginFactory<KVRFile> {
public:
    KVRFile* create() override { return new CallTestRawFile(); }
    int destroy(KVRFile* file) override
    {
        delete file;
        return 0;
    }
};

// Application node "probe": runs the test's function on the leg's own
// thread. One function at a time, set before the leg starts. It is set and
// read under a lock: a leg may be started through another process (a
// simulated server), which orders the two for the test but not for the
// thread checker.
using CallProbe = std::function<KVRStatus(KVRCallLeg*)>;
inline std::mutex& callProbeLock()
{
    static auto* lock = new std::mutex();
    return *lock;
}
inline CallProbe& callProbeSlot()
{
    static auto* function = new CallProbe();
    return *function;
}
inline void setCallProbeFunction(CallProbe function)
{
    std::lock_guard<std::mutex> guard(callProbeLock());
    callProbeSlot() = std::move(function);
}
inline KVRStatus callProbeNode(KVRCallLeg* leg, ZQString&)
{
    CallProbe function;
    {
        std::lock_guard<std::mutex> guard(callProbeLock());
        function = callProbeSlot();
    }
    return function ? function(leg) : 0;
}

// Registers the three leg protocols and the raw file format once.
inline void registerCallTestPlugins()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    KVRPluginManager* plugins = KVRPluginManager::getInstance();
    plugins->registerCallLegPluginFactory(ZQString(u"callu"), new CallTestLegFactory(u"G711u", u"G711u"));
    plugins->registerCallLegPluginFactory(ZQString(u"callr"), new CallTestLegFactory(u"raw", u"raw"));
    plugins->registerCallLegPluginFactory(ZQString(u"callur"), new CallTestLegFactory(u"G711u", u"raw"));
    plugins->registerCallLegPluginFactory(ZQString(u"callo"), new CallTestLegFactory(u"G711u", u"opus"));
    plugins->registerFilePluginFactory(ZQString(u"raw"), new CallTestRawFileFactory());
    plugins->addAppNode(ZQString(u"probe"), callProbeNode, ZQString(u"test probe"), ZQString());
}

// The runtime on a temporary base directory whose conf/ holds a plqmg.xml
// and a workflow of the test's own (the text inside ContextList), with the
// test protocol's module directory (KVR_TEST_LEG_MOD_DIR), the test codecs,
// these legs and the built-in nodes; true when all is ready.
inline bool startCallTestGateway(const std::string& contexts, std::string& error)
{
    const char* mod = std::getenv("KVR_TEST_LEG_MOD_DIR");
    if (mod == nullptr) {
        error = "KVR_TEST_LEG_MOD_DIR is not set";
        return false;
    }
    char base[] = "/tmp/kvr-calls-XXXXXX";
    if (::mkdtemp(base) == nullptr) {
        error = "no temporary directory";
        return false;
    }
    const std::string root = base;
    for (const char* dir : {"/conf", "/log", "/audio"})
        ::mkdir((root + dir).c_str(), 0700);
    // Parked legs wait maxHoldTime seconds before they end.
    std::ofstream(root + "/conf/plqmg.xml") << "<plqmg><Config><maxCallLegs>5000</maxCallLegs><logLevel>INFO"
                                               "</logLevel><maxHoldTime>30</maxHoldTime></Config></plqmg>\n";
    std::ofstream(root + "/conf/workflow.xml") << "<Workflow><ContextList>" << contexts
                                               << "</ContextList></Workflow>\n";
    KVRRuntime* runtime = KVRRuntime::getInstance();
    runtime->setDir(KVR_DIR_BASE, base);
    runtime->setGlobalDirs();
    runtime->setDir(KVR_DIR_MODULE, mod);
    if (runtime->init() != 0 || !runtime->isReady()) {
        error = "the runtime did not start";
        return false;
    }
    if (!loadTestCodecs(error))
        return false;
    registerCallTestPlugins();
    initBasicAppNodes();
    // Until the runtime loads the workflow itself.
    if (!KVRWorkflow::getInstance()->hasContext(ZQString(u"default")) &&
        KVRWorkflow::getInstance()->load(ZQString(u"workflow.xml")) != 0) {
        error = "the workflow did not load";
        return false;
    }
    return true;
}

// Removes the temporary base directory of startCallTestGateway, once no
// leg runs any more.
inline void removeCallTestGateway()
{
    std::string base = KVRRuntime::getInstance()->getDir(KVR_DIR_BASE).toMultiByte().c_str();
    if (base.rfind("/tmp/kvr-calls-", 0) == 0) {
        std::error_code ec;
        std::filesystem::remove_all(base, ec);
    }
}

// A context whose one node runs for every destination.
inline std::string callTestContext(const std::string& name, const std::string& app, const std::string& args)
{
    return "<Context name=\"" + name + "\"><Condition variable=\"destNum\" value=\".*\"><AppNode app=\"" + app +
           "\" args=\"" + args + "\" sequence=\"1\"/></Condition></Context>";
}

// Starts an inbound leg of the protocol that runs the context; its uuid,
// empty when it could not be made.
inline std::string startInboundCallLeg(const char16_t* protocol, const char* context)
{
    KVRCause cause = KVR_CAUSE_NONE;
    KVRCallLeg* leg = KVRCallLegManager::getInstance()->request(ZQString(protocol), cause);
    if (leg == nullptr)
        return std::string();
    leg->setType(ZQString(protocol));
    leg->setCallerProfile(new KVRCallerProfile(ZQString(u"user"), ZQString(u"caller"), ZQString(u"555"),
                                               ZQString(context), ZQString(u"1000")));
    leg->setFlag(INBOUND);
    leg->setState(CS_START);
    std::string uuid = leg->getuuid().toMultiByte().c_str();
    if (leg->launch() != 0) {
        KVRCallLegManager::getInstance()->cleanupLeg(leg);
        return std::string();
    }
    return uuid;
}

#endif
