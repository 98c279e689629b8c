// The base of everything the plug-in's message thread hands messages to:
// the connection manager itself and the services the media server
// applications ask for through their registries (the leg service,
// RTMPCallLegService.h, and the control service,
// RtmpCallControlService.h). Each reads its connection's queue on the
// message thread.
#ifndef KVR_PROTO_RTMP_RTMPSERVICES_H
#define KVR_PROTO_RTMP_RTMPSERVICES_H

#include "PLQMGUtils/ZQObject.h"

// Virtual operations follow those of ZQObject: onMessage is slot 7.
class RTMPService : public ZQObject {
public:
    // Reads the service's queued messages (message thread).
    virtual void onMessage() = 0;
};

class RTMPServicePtr : public ZQPtr<RTMPService> {
public:
    RTMPServicePtr(RTMPService* service = nullptr) : ZQPtr<RTMPService>(service) {}
    RTMPServicePtr(const RTMPServicePtr& other) = default;
    RTMPServicePtr& operator=(const RTMPServicePtr& other) = default;
    ~RTMPServicePtr() override = default;
};

#endif
