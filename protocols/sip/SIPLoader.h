// The SIP plug-in's entry: the call-leg factory of protocol "sip", the
// loader that starts, stops and re-configures the SIP side, and the status
// command "getPluginStatus_sip". registerPlugins is the library's one
// export. load, unload and reload run on the core's start-up, shut-down and
// command threads; the status command on whichever thread runs commands.
#ifndef KVR_PROTOCOLS_SIP_SIPLOADER_H
#define KVR_PROTOCOLS_SIP_SIPLOADER_H

#include <vector>

#include "core/IkvrPluginManager.h"

class ProtoSIPLegFactory : public KvrPluginFactory<KVRCallLeg> {
public:
    KVRCallLeg* create() override;
    void release() override;
    int destroy(KVRCallLeg* leg) override;
    ~ProtoSIPLegFactory() override {}
};

class SIPLoader : public KvrPluginLoaderBase {
public:
    int load(IkvrPluginManager* manager) override;
    int unload(IkvrPluginManager* manager) override;
    int reload(IkvrPluginManager* manager) override;
    void release() override;
    ~SIPLoader() override {}
};

KVRStatus sipStatusCommand(KVRCallLeg* leg, const ZQString& arguments, std::vector<ZQString>& output);

#endif
