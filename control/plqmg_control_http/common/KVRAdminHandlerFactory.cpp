#include "control/plqmg_control_http/common/KVRAdminHandlerFactory.h"

#include <strings.h>

#include "control/plqmg_control_http/common/KVRAudioDumpFilterHandler.h"
#include "control/plqmg_control_http/common/KVRConfigHandlers.h"
#include "control/plqmg_control_http/common/KVRStatusHandlers.h"

namespace {

template <class H>
IAdminCmdHandler* make(const plq::ZQMessagePtr& request, const IAdminReplySessionPtr& session)
{
    return new H(request, session);
}

struct Entry {
    const char* name;
    IAdminCmdHandler* (*create)(const plq::ZQMessagePtr&, const IAdminReplySessionPtr&);
};

const Entry kHandlers[] = {
    {"kvrCommand", make<KVRCommand>},
    {"getKVRStatus", make<GetKVRStatus>},
    {"getPluginStatus", make<GetPluginStatus>},
    {"changePluginConf", make<ChangePluginConf>},
    {"stopKVR", make<stopKVR>},
    {"getCallDetails", make<getCallDetails>},
    {"KVRGetOID", make<KVRGetOID>},
    {"KVRSetOIDValue", make<KVRSetOIDValue>},
    {"KVRSetOIDAttrib", make<KVRSetOIDAttrib>},
    {"KVRSaveConfig", make<KVRSaveConfig>},
    {"KVRRevertConfigChanges", make<KVRRevertConfigChanges>},
    {"addAudioDumpFilter", make<KVRAudioDumpFilterHandler>},
    {"getAudioDumpFilters", make<KVRAudioDumpFilterHandler>},
    {"saveAudioDumpFilters", make<KVRAudioDumpFilterHandler>},
    {"clearAudioDumpFilters", make<KVRAudioDumpFilterHandler>},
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
