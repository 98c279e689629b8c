// libFuzzer target: parameter lists as the server sends them, fed to the
// message handling of an RTMP leg, of a leg service and of a control
// service. The first byte picks the destination type; the rest is split
// at zero bytes into parameters.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/KVRLogger.h"
#include "protocols/plqmg_proto_rtmp/RTMPCallLeg.h"
#include "protocols/plqmg_proto_rtmp/RTMPConnectionManager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool quiet = [] {
        KVRLogger::getInstance()->setLogLevel(ZQString("ERROR"));
        g_rtmpManagerSettings.readinessPolls = 0;
        return true;
    }();
    (void)quiet;
    if (size == 0)
        return 0;
    static const int kTypes[] = {MG_ENDPOINT_CALL_LEG, MG_ENDPOINT_LEG_SERVICE, MG_ENDPOINT_CONNECTION_STATUS,
                                 MG_ENDPOINT_CONTROL_SERVICE, 0};
    RtmpMGMessagePtr message(new RtmpMGMessage());
    message->destinationType = kTypes[data[0] % 5];
    message->sourceType = data[0] / 5 % 5;
    std::string current;
    for (size_t i = 1; i < size; ++i) {
        if (data[i] == 0) {
            message->addParam(ZQString(current.c_str()));
            current.clear();
        } else {
            current += static_cast<char>(data[i]);
        }
    }
    message->addParam(ZQString(current.c_str()));

    ProtoRTMPLeg leg;
    message->destinationId = leg.getuuid();
    leg.handleMessage(message);

    // A service without a profile: ended at once, no connection.
    RTMPCallLegServicePtr service(new RTMPCallLegService(ZQString("rtmp://127.0.0.1:9/a/i"), ZQString("S"),
                                                         ZQString(), ZQString(), RtmpProfilePtr()));
    service->handleMessage(message);

    RtmpControlRequest request;
    RtmpCallControlService::parseRequest(message->params, request);
    RtmpEventScopeMode mode;
    if (!message->params.empty())
        RtmpCallControlService::parseScope(message->params.back(), mode);
    return 0;
}
