// The audio-dump filter methods "addAudioDumpFilter",
// "getAudioDumpFilters", "saveAudioDumpFilters" and "clearAudioDumpFilters",
// told apart by the request's method name (any letter case). The core
// guards its filter list; the list is answered from a copy. When the core
// reports false the record's level is "error" with the request-failed
// code, the boolean member kept.
#ifndef KVR_CONTROL_HTTP_COMMON_KVRAUDIODUMPFILTERHANDLER_H
#define KVR_CONTROL_HTTP_COMMON_KVRAUDIODUMPFILTERHANDLER_H

#include "control/plqmg_control_http/common/KVRGatewayHandler.h"

class IkvrPluginManager;

class KVRAudioDumpFilterHandler : public KVRGatewayHandler {
public:
    // manager null: the core's plug-in manager.
    KVRAudioDumpFilterHandler(const plq::ZQMessagePtr& request, const IAdminReplySessionPtr& session,
                              IkvrPluginManager* manager = nullptr);
    bool execute(plq::ZQMessagePtr request) override;

private:
    IkvrPluginManager* m_manager;
};

#endif
