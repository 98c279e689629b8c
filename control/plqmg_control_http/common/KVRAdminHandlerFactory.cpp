#include "control/plqmg_control_http/common/KVRAdminHandlerFactory.h"

#include <strings.h>

#include "control/plqmg_control_http/admin/api/IClientSession.h"
#include "control/plqmg_control_http/common/KVRAudioDumpFilterHandler.h"
#include "control/plqmg_control_http/common/KVRConfigHandlers.h"
#include "control/plqmg_control_http/common/KVRStatusHandlers.h"

namespace {

template <class H>
IAdminCmdHandler* make(const plq::ZQMessagePtr& request, const IAdminReplySessionPtr& session)
{
    return new H(request, session);
}

template <class H>
IAdminCmdHandler* makeForSession(const plq::ZQMessagePtr& request, const IClientSessionPtr& session)
{
    return new H(request, IAdminReplySessionPtr(session.Ptr()));
}

struct Entry {
    const char* name;
    IAdminCmdHandler* (*create)(const plq::ZQMessagePtr&, const IAdminReplySessionPtr&);
    AdminHandlerMaker maker;
};

const Entry kHandlers[] = {
    {"kvrCommand", make<KVRCommand>, makeForSession<KVRCommand>},
    {"getKVRStatus", make<GetKVRStatus>, makeForSession<GetKVRStatus>},
    {"getPluginStatus", make<GetPluginStatus>, makeForSession<GetPluginStatus>},
    {"changePluginConf", make<ChangePluginConf>, makeForSession<ChangePluginConf>},
    {"stopKVR", make<stopKVR>, makeForSession<stopKVR>},
    {"getCallDetails", make<getCallDetails>, makeForSession<getCallDetails>},
    {"KVRGetOID", make<KVRGetOID>, makeForSession<KVRGetOID>},
    {"KVRSetOIDValue", make<KVRSetOIDValue>, makeForSession<KVRSetOIDValue>},
    {"KVRSetOIDAttrib", make<KVRSetOIDAttrib>, makeForSession<KVRSetOIDAttrib>},
    {"KVRSaveConfig", make<KVRSaveConfig>, makeForSession<KVRSaveConfig>},
    {"KVRRevertConfigChanges", make<KVRRevertConfigChanges>, makeForSession<KVRRevertConfigChanges>},
    {"addAudioDumpFilter", make<KVRAudioDumpFilterHandler>, makeForSession<KVRAudioDumpFilterHandler>},
    {"getAudioDumpFilters", make<KVRAudioDumpFilterHandler>, makeForSession<KVRAudioDumpFilterHandler>},
    {"saveAudioDumpFilters", make<KVRAudioDumpFilterHandler>, makeForSession<KVRAudioDumpFilterHandler>},
    {"clearAudioDumpFilters", make<KVRAudioDumpFilterHandler>, makeForSession<KVRAudioDumpFilterHandler>},
};

} // namespace

IAdminCmdHandlerPtr createGatewayHandler(const char* method, const plq::ZQMessagePtr& request,
                                         const IAdminReplySessionPtr& session)
{
    if (method == nullptr || request.Ptr() == nullptr)
        return IAdminCmdHandlerPtr();
    for (const Entry& e : kHandlers) {
        if (::strcasecmp(e.name, method) == 0)
            return IAdminCmdHandlerPtr(e.create(request, session));
    }
    return IAdminCmdHandlerPtr();
}

void registerGatewayHandlers()
{
    for (const Entry& e : kHandlers)
        IClientSession::registerGatewayHandler(e.name, e.maker);
}
