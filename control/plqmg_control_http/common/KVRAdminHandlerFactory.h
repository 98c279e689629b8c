// The handler of a gateway administration method by its name (compared
// without regard to case), for the method dispatch; null for a name that
// is not a gateway method.
#ifndef KVR_CONTROL_HTTP_COMMON_KVRADMINHANDLERFACTORY_H
#define KVR_CONTROL_HTTP_COMMON_KVRADMINHANDLERFACTORY_H

#include "control/plqmg_control_http/common/IAdminCmdHandler.h"

IAdminCmdHandlerPtr createGatewayHandler(const char* method, const plq::ZQMessagePtr& request,
                                         const IAdminReplySessionPtr& session);

// Hands the handler of every gateway method to the method dispatch
// (IClientSession::registerGatewayHandler). Idempotent; any thread.
void registerGatewayHandlers();

#endif
