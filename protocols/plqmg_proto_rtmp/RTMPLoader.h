// The RTMP plug-in's face toward the core: the loader that brings the
// connection manager to life and closes its registries at shutdown, and
// the two commands "getPluginStatus_rtmp" and "changePluginConf_rtmp".
#ifndef KVR_PROTO_RTMP_RTMPLOADER_H
#define KVR_PROTO_RTMP_RTMPLOADER_H

#include <vector>

#include "core/IkvrPluginManager.h"

class RTMPLoader : public KvrPluginLoaderBase {
public:
    // Starts the connection manager; always 0.
    int load(IkvrPluginManager* manager) override;
    // Closes the registries; 1, the library stays loaded (its message
    // thread runs until the process ends).
    int unload(IkvrPluginManager* manager) override;
};

KVRStatus rtmpStatusCommand(KVRCallLeg* leg, const ZQString& arguments, std::vector<ZQString>& output);
KVRStatus rtmpConfigCommand(KVRCallLeg* leg, const ZQString& arguments, std::vector<ZQString>& output);

#endif
