// Configuration by object identifier: "KVRGetOID" (one element as XML
// text, values of password-like names as "***"), "KVRSetOIDValue" (an
// element's text, adding a missing element where a number component fixed
// its parent), "KVRSetOIDAttrib", "KVRSaveConfig" (atomic replacement of
// the files) and "KVRRevertConfigChanges" (reads every file again).
//
// Each holds the configuration lock (KVRConfig::configLock) for the whole
// of its work. Values are stored as received; their substitution symbols
// resolve when the file is next read. A value or name that is refused
// changes nothing.
#ifndef KVR_CONTROL_HTTP_COMMON_KVRCONFIGHANDLERS_H
#define KVR_CONTROL_HTTP_COMMON_KVRCONFIGHANDLERS_H

#include "control/plqmg_control_http/common/KVRGatewayHandler.h"

class KVRGetOID : public KVRGatewayHandler {
public:
    using KVRGatewayHandler::KVRGatewayHandler;
    bool execute(plq::ZQMessagePtr request) override;
};

class KVRSetOIDValue : public KVRGatewayHandler {
public:
    using KVRGatewayHandler::KVRGatewayHandler;
    bool execute(plq::ZQMessagePtr request) override;
};

class KVRSetOIDAttrib : public KVRGatewayHandler {
public:
    using KVRGatewayHandler::KVRGatewayHandler;
    bool execute(plq::ZQMessagePtr request) override;
};

class KVRSaveConfig : public KVRGatewayHandler {
public:
    using KVRGatewayHandler::KVRGatewayHandler;
    bool execute(plq::ZQMessagePtr request) override;
};

class KVRRevertConfigChanges : public KVRGatewayHandler {
public:
    using KVRGatewayHandler::KVRGatewayHandler;
    bool execute(plq::ZQMessagePtr request) override;
};

#endif
