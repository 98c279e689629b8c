#include "control/plqmg_control_http/common/KVRAdminHandlerFactory.h"

#include <strings.h>

#include "control/plqmg_control_http/admin/api/IClientSession.h"
#include "control/plqmg_control_http/admin/http/WDXHttpAdminTransport.h"
#include "control/plqmg_control_http/common/KVROid.h"
#include "core/PLQMGPlugins.h"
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

ZQString parameter(const ZQAdminAPI::ParameterMap& parameters, const char* name, const char* alias)
{
    auto it = parameters.find(ZQMBString(name));
    if (it == parameters.end())
        it = parameters.find(ZQMBString(alias));
    return it != parameters.end() ? ZQString(it->second.c_str()) : ZQString();
}

// The values the "HTTP Request: " trace hides beside the password: those
// KVRGetOID would show as "***" (an OID or attribute whose name is secret),
// and the arguments of a command whose arguments the core marks secret, as
// the console hides them.
bool traceSecret(const std::string& method, const std::string& name, const ZQAdminAPI::ParameterMap& parameters)
{
    if (method == "kvrsetoidvalue" || method == "kvrsetoidattrib") {
        if (name != "value")
            return false;
        std::vector<ZQString> components = splitOid(parameter(parameters, "oid", "objectid"));
        if (method == "kvrsetoidattrib")
            return isSecretName(parameter(parameters, "attrib", "attribute")) ||
                   (!components.empty() && isSecretName(components.back()));
        return !components.empty() && isSecretName(components.back());
    }
    if (method == "kvrcommand" && name == "args") {
        const ZQString command = parameter(parameters, "command", "cmdname");
        return !command.isEmpty() && KVRPluginManager::getInstance()->commandArgumentsSecret(command);
    }
    return false;
}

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
    WDXHttpRequestParser::setTraceSecretRule(traceSecret);
}
