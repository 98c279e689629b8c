// The gateway's status and control methods: "kvrCommand" (any console
// command registered with the core, never a shell), "getKVRStatus",
// "getPluginStatus", "changePluginConf", "stopKVR" and "getCallDetails".
// Each runs once on a command-pool thread and answers through its session;
// execute is true after a result reply.
#ifndef KVR_CONTROL_HTTP_COMMON_KVRSTATUSHANDLERS_H
#define KVR_CONTROL_HTTP_COMMON_KVRSTATUSHANDLERS_H

#include <string>

#include "control/plqmg_control_http/common/KVRGatewayHandler.h"

class KVRCommand : public KVRGatewayHandler {
public:
    using KVRGatewayHandler::KVRGatewayHandler;
    bool execute(plq::ZQMessagePtr request) override;
};

class GetKVRStatus : public KVRGatewayHandler {
public:
    using KVRGatewayHandler::KVRGatewayHandler;
    bool execute(plq::ZQMessagePtr request) override;
};

class GetPluginStatus : public KVRGatewayHandler {
public:
    using KVRGatewayHandler::KVRGatewayHandler;
    bool execute(plq::ZQMessagePtr request) override;
};

class ChangePluginConf : public KVRGatewayHandler {
public:
    using KVRGatewayHandler::KVRGatewayHandler;
    bool execute(plq::ZQMessagePtr request) override;
};

class stopKVR : public KVRGatewayHandler {
public:
    using KVRGatewayHandler::KVRGatewayHandler;
    bool execute(plq::ZQMessagePtr request) override;
    // The flags as the "stop" command gets them: an unknown restart flag is
    // "true", an unknown wait flag "false"; known ones keep their case.
    static ZQString stopArguments(const ZQString& restart, const ZQString& wait);
};

class getCallDetails : public KVRGatewayHandler {
public:
    using KVRGatewayHandler::KVRGatewayHandler;
    bool execute(plq::ZQMessagePtr request) override;
};

// "%H hours %M mins %S secs" of the elapsed seconds as a time of day (UTC),
// after "%d Day(s) " when a whole day has passed.
std::string formatUptime(long long elapsedSeconds);

#endif
