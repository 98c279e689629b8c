// A protocol plug-in for tests: legs of the protocol "test" whose protocol
// slots do what the running test scripts.
//
// The library exports registerPlugins (it registers the "test" leg factory)
// and is linked into the tests that use it, so the test and the core's
// plug-in manager share one TestProtocol instance when the runtime loads the
// same file from its module directory.
//
// Threads: the script is read and the trace written under the instance's
// lock; the slots run on the leg threads, the factory on the requesting
// thread.
#ifndef KVR_TESTS_CORE_PLUGINS_TESTPROTOCOL_H
#define KVR_TESTS_CORE_PLUGINS_TESTPROTOCOL_H

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "core/PLQMGCallLeg.h"

class TestProtocolLeg;

struct TestProtocolScript {
    // Result of the protocol's slot of each state; 0 lets the registered
    // handler and the core's step run.
    KVRStatus stateResult[CS_STOP + 1] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
    // Runs on the leg's thread inside each state slot, before it returns.
    std::function<void(TestProtocolLeg& leg, KVRCallLegState state)> onState;
    // What the originate slot answers.
    KVRCause originateCause = KVR_CAUSE_OK;
    // What the indication slot answers.
    KVRStatus indicateResult = 0;
    // The factory makes no leg.
    bool failCreate = false;
};

// One slot call as the trace records it.
struct TestProtocolCall {
    ZQString uuid;
    // The state of a state slot; CS_HANGUP also for the hang-up request.
    KVRCallLegState state;
    KVRCallLegIndications indication;
    // The leg's cause when the slot ran.
    KVRCause cause;
};

class TestProtocol {
public:
    static TestProtocol& instance();

    void setScript(const TestProtocolScript& script);
    TestProtocolScript script();

    // Forgets the trace and the counters; the script goes back to defaults.
    void reset();
    int created();
    int destroyed();
    std::vector<TestProtocolCall> trace();
    // The states whose slot ran on the leg of that uuid, in order.
    std::vector<KVRCallLegState> statesOf(const ZQString& uuid);
    // The cause the leg of that uuid had when its HANGUP slot ran; -1 when
    // that slot has not run.
    int hangupCauseOf(const ZQString& uuid);
    // Waits until the state slots of that leg have run count times; false
    // when the time ran out first.
    bool waitSlots(const ZQString& uuid, size_t count, std::chrono::milliseconds timeout);
    // Waits until the HANGUP slot of that leg has run; false when the time
    // ran out first.
    bool waitHangup(const ZQString& uuid, std::chrono::milliseconds timeout);
    // Waits until that many legs have been deleted in all; false
    // when the time ran out first.
    bool waitDestroyed(int count, std::chrono::milliseconds timeout);

    // Used by the legs and the factory.
    void record(const TestProtocolCall& call);
    void countCreated();
    void countDestroyed();

private:
    TestProtocol() = default;

    std::mutex m_mutex;
    std::condition_variable m_changed;
    TestProtocolScript m_script;
    std::vector<TestProtocolCall> m_trace;
    int m_created = 0;
    int m_destroyed = 0;
};

class TestProtocolLeg : public KVRCallLeg {
public:
    TestProtocolLeg();
    ~TestProtocolLeg() override;

    KVRStatus startHandler() override { return stateSlot(CS_START); }
    KVRStatus ringHandler() override { return stateSlot(CS_RING); }
    KVRStatus hangupHandler() override { return stateSlot(CS_HANGUP); }
    KVRStatus resetHandler() override { return stateSlot(CS_RESET); }
    KVRStatus executeHandler() override { return stateSlot(CS_EXEC); }
    KVRStatus sendrecvHandler() override { return stateSlot(CS_SENDRECV); }
    KVRStatus holdHandler() override { return stateSlot(CS_HOLD); }
    KVRCause createCall(KVRCallerProfile* profile) override;
    KVRStatus hangupCall(KVRCause cause) override;
    KVRStatus readRawFrame(KVRFrame* frame) override;
    KVRStatus writeRawFrame(KVRFrame* frame) override;
    KVRStatus SendDtmfEvent(const char* digits) override;
    KVRStatus indicate(KVRCallLegIndications indication) override;
    void setAudioDumpDir(const ZQString& dir) override { m_dumpDir = dir; }
    ZQString getAudioDumpDir() override { return m_dumpDir; }
    ZQString getAudioPropsFileName() override { return ZQString(); }
    ZQString getIncomingAudioFileName() override { return ZQString(); }
    ZQString getDecodedAudioFileName() override { return ZQString(); }
    ZQString getOutgoingAudioFileName() override { return ZQString(); }

private:
    KVRStatus stateSlot(KVRCallLegState state);

    ZQString m_dumpDir;
};

#endif
