// The media test legs of tests/core/CallTestLegs.h as a plug-in module the
// gateway program loads from its mod/ folder, for tests that run KVRMain in
// a process of its own. It registers two protocols:
//   "callr"    reads and writes raw PCM; its source is paced (one 20 ms frame
//              as each falls due) and originated legs answer at once;
//   "callbusy" the same leg, but an originated one hangs up with 486 where
//              it would answer.
// The test reads what a leg did from the gateway's log: a line when it
// reaches SENDRECV, and one when it ends, with its cause and the audio
// written to it (bytes and the span from the first write to the last).
#include <cinttypes>

#include "core/KVRLogger.h"
#include "tests/core/CallTestLegs.h"

namespace {

class LoggedCallTestLeg : public CallTestLeg {
public:
    explicit LoggedCallTestLeg(KVRCause farEndCause) : m_farEndCause(farEndCause) {}

    KVRStatus sendrecvHandler() override
    {
        if (!m_sendrecvLogged) {
            m_sendrecvLogged = true;
            KVRLogger::getInstance()->log(CALLLEG, INFO, "test leg %s reached SENDRECV\n",
                                          getuuid().toMultiByte().c_str());
        }
        return CallTestLeg::sendrecvHandler();
    }
    KVRStatus holdHandler() override
    {
        if (m_farEndCause != KVR_CAUSE_NONE && testFlag(ORIGINATED) && !testFlag(ANSWERED)) {
            hangup(m_farEndCause, __FILE__, __LINE__);
            return 0;
        }
        return CallTestLeg::holdHandler();
    }
    KVRStatus writeRawFrame(KVRFrame* frame) override
    {
        auto now = CallClock::now();
        if (m_bytes == 0)
            m_first = now;
        m_last = now;
        m_lastLength = frame->length;
        m_bytes += frame->length;
        return CallTestLeg::writeRawFrame(frame);
    }
    KVRStatus hangupHandler() override
    {
        long long span = m_bytes == 0
            ? 0
            : std::chrono::duration_cast<std::chrono::milliseconds>(m_last - m_first).count();
        // The audio up to the start of the last frame written, against the
        // time from the first write to the last.
        uint64_t before = m_bytes == 0 ? 0 : m_bytes - m_lastLength;
        KVRLogger::getInstance()->log(CALLLEG, INFO,
                                      "test leg %s ended with cause %d; %" PRIu64 " bytes before the last write, "
                                      "%lld ms from the first write to the last\n",
                                      getuuid().toMultiByte().c_str(), static_cast<int>(getCause()), before, span);
        return CallTestLeg::hangupHandler();
    }

private:
    KVRCause m_farEndCause;
    bool m_sendrecvLogged = false;
    uint64_t m_bytes = 0;
    uint64_t m_lastLength = 0;
    CallClock::time_point m_first;
    CallClock::time_point m_last;
};

class LoggedCallTestLegFactory : public KvrPluginFactory<KVRCallLeg> {
public:
    explicit LoggedCallTestLegFactory(KVRCause farEndCause) : m_farEndCause(farEndCause) {}
    KVRCallLeg* create() override
    {
        LoggedCallTestLeg* leg = new LoggedCallTestLeg(m_farEndCause);
        KVRPluginManager* plugins = KVRPluginManager::getInstance();
        leg->setReadCodec(plugins->getNewCodec(ZQString(u"raw")));
        leg->setWriteCodec(plugins->getNewCodec(ZQString(u"raw")));
        return leg;
    }
    int destroy(KVRCallLeg* leg) override
    {
        delete leg;
        return 0;
    }

private:
    KVRCause m_farEndCause;
};

} // namespace

void registerPlugins(IkvrPluginManager* manager)
{
    CallTestScript script;
    script.pacedSource = true;
    CallTestWorld::instance().setScript(script);
    manager->registerCallLegPluginFactory(ZQString(u"callr"), new LoggedCallTestLegFactory(KVR_CAUSE_NONE));
    manager->registerCallLegPluginFactory(ZQString(u"callbusy"), new LoggedCallTestLegFactory(KVR_CAUSE_BUSY_HERE));
}
