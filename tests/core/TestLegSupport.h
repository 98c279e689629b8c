// A call leg whose protocol side does nothing and succeeds, for tests and
// benchmarks that need a leg but script only a few of its slots: derive and
// override those. Also a helper that runs a shell command and returns its
// standard output.
#ifndef KVR_TESTS_CORE_TESTLEGSUPPORT_H
#define KVR_TESTS_CORE_TESTLEGSUPPORT_H

#include <cstdio>
#include <string>

#include "core/PLQMGCallLeg.h"

class StubLeg : public KVRCallLeg {
public:
    KVRStatus startHandler() override { return 0; }
    KVRStatus ringHandler() override { return 0; }
    KVRStatus hangupHandler() override { return 0; }
    KVRStatus resetHandler() override { return 0; }
    KVRStatus executeHandler() override { return 0; }
    KVRStatus sendrecvHandler() override { return 0; }
    KVRStatus holdHandler() override { return 0; }
    KVRCause createCall(KVRCallerProfile*) override { return KVR_CAUSE_OK; }
    KVRStatus hangupCall(KVRCause) override { return 0; }
    KVRStatus readRawFrame(KVRFrame*) override { return 0; }
    KVRStatus writeRawFrame(KVRFrame*) override { return 0; }
    KVRStatus SendDtmfEvent(const char*) override { return 0; }
    KVRStatus indicate(KVRCallLegIndications) override { return 0; }
    void setAudioDumpDir(const ZQString&) override {}
    ZQString getAudioDumpDir() override { return ZQString(); }
    ZQString getAudioPropsFileName() override { return ZQString(); }
    ZQString getIncomingAudioFileName() override { return ZQString(); }
    ZQString getDecodedAudioFileName() override { return ZQString(); }
    ZQString getOutgoingAudioFileName() override { return ZQString(); }
};

// The command's standard output; empty where it could not be started.
inline std::string runCommand(const std::string& command)
{
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return out;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

#endif
