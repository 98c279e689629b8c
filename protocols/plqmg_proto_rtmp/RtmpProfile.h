// An RTMP profile: which server application a call to the profile's name
// reaches, with which workflow context and passcode.
#ifndef KVR_PROTO_RTMP_RTMPPROFILE_H
#define KVR_PROTO_RTMP_RTMPPROFILE_H

#include "PLQMGUtils/ZQObject.h"
#include "PLQMGUtils/ZQString.h"

class RtmpProfile : public ZQObject {
public:
    ZQString ProfileID;
    ZQString URL;
    ZQString Server;
    ZQString Application;
    ZQString Instance;
    ZQString Context;
    ZQString PassCode;
    // Made for a URL that rtmp.xml does not name (EnableAutoProfile).
    bool automatic = false;
};

class RtmpProfilePtr : public ZQPtr<RtmpProfile> {
public:
    RtmpProfilePtr(RtmpProfile* profile = nullptr) : ZQPtr<RtmpProfile>(profile) {}
    RtmpProfilePtr(const RtmpProfilePtr& other) = default;
    RtmpProfilePtr& operator=(const RtmpProfilePtr& other) = default;
    ~RtmpProfilePtr() override = default;
};

#endif
