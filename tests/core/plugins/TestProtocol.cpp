#include "tests/core/plugins/TestProtocol.h"

#include "core/IkvrPluginManager.h"

TestProtocol& TestProtocol::instance()
{
    // Never destroyed: leg threads may still end at process exit.
    static TestProtocol* protocol = new TestProtocol();
    return *protocol;
}

void TestProtocol::setScript(const TestProtocolScript& script)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_script = script;
}

TestProtocolScript TestProtocol::script()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_script;
}

void TestProtocol::reset()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_script = TestProtocolScript();
    m_trace.clear();
    m_created = 0;
    m_destroyed = 0;
}

int TestProtocol::created()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_created;
}

int TestProtocol::destroyed()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_destroyed;
}

std::vector<TestProtocolCall> TestProtocol::trace()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_trace;
}

std::vector<KVRCallLegState> TestProtocol::statesOf(const ZQString& uuid)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<KVRCallLegState> states;
    for (const TestProtocolCall& call : m_trace) {
        if (call.uuid == uuid && call.indication == KVR_IND_NONE)
            states.push_back(call.state);
    }
    return states;
}

int TestProtocol::hangupCauseOf(const ZQString& uuid)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const TestProtocolCall& call : m_trace) {
        if (call.uuid == uuid && call.indication == KVR_IND_NONE && call.state == CS_HANGUP)
            return call.cause;
    }
    return -1;
}

bool TestProtocol::waitSlots(const ZQString& uuid, size_t count, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] {
        size_t n = 0;
        for (const TestProtocolCall& call : m_trace)
            n += call.uuid == uuid && call.indication == KVR_IND_NONE ? 1 : 0;
        return n >= count;
    });
}

bool TestProtocol::waitHangup(const ZQString& uuid, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] {
        for (const TestProtocolCall& call : m_trace) {
            if (call.uuid == uuid && call.indication == KVR_IND_NONE && call.state == CS_HANGUP)
                return true;
        }
        return false;
    });
}

bool TestProtocol::waitDestroyed(int count, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_destroyed >= count; });
}

void TestProtocol::record(const TestProtocolCall& call)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_trace.push_back(call);
    }
    m_changed.notify_all();
}

void TestProtocol::countCreated()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_created;
}

void TestProtocol::countDestroyed()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_destroyed;
    }
    m_changed.notify_all();
}

TestProtocolLeg::TestProtocolLeg() = default;

TestProtocolLeg::~TestProtocolLeg()
{
    TestProtocol::instance().countDestroyed();
}

KVRStatus TestProtocolLeg::stateSlot(KVRCallLegState state)
{
    TestProtocol& protocol = TestProtocol::instance();
    protocol.record({getuuid(), state, KVR_IND_NONE, getCause()});
    TestProtocolScript script = protocol.script();
    if (script.onState)
        script.onState(*this, state);
    return script.stateResult[state];
}

KVRCause TestProtocolLeg::createCall(KVRCallerProfile* /*profile*/)
{
    return TestProtocol::instance().script().originateCause;
}

KVRStatus TestProtocolLeg::hangupCall(KVRCause /*cause*/)
{
    return 0;
}

KVRStatus TestProtocolLeg::readRawFrame(KVRFrame* /*frame*/)
{
    return KVR_STATUS_NO_DATA;
}

KVRStatus TestProtocolLeg::writeRawFrame(KVRFrame* /*frame*/)
{
    return 0;
}

KVRStatus TestProtocolLeg::SendDtmfEvent(const char* /*digits*/)
{
    return 0;
}

KVRStatus TestProtocolLeg::indicate(KVRCallLegIndications indication)
{
    TestProtocol& protocol = TestProtocol::instance();
    protocol.record({getuuid(), CS_ALLOC, indication, getCause()});
    return protocol.script().indicateResult;
}

namespace {

class TestProtocolFactory : public KvrPluginFactory<KVRCallLeg> {
public:
    KVRCallLeg* create() override
    {
        if (TestProtocol::instance().script().failCreate)
            return nullptr;
        TestProtocol::instance().countCreated();
        return new TestProtocolLeg();
    }
    int destroy(KVRCallLeg* product) override
    {
        delete product;
        return 0;
    }
};

} // namespace

void registerPlugins(IkvrPluginManager* manager)
{
    manager->registerCallLegPluginFactory(ZQString(u"test"), new TestProtocolFactory());
}
