#include "core/PLQMGBasicAppNodes.h"

#include <cstdio>
#include <string>

#include "PLQMGUtils/ZQMBString.h"
#include "PLQMGUtils/ZQTime.h"
#include "PLQMGUtils/zqSplitString.h"
#include "core/KVRBridge.h"
#include "core/KVRCause.h"
#include "core/KVRJSWorkflow.h"
#include "core/KVRLogger.h"
#include "core/KVRMainLoop.h"
#include "core/KVRMediaAppNodes.h"
#include "core/KVRRuntime.h"
#include "core/KVRSystemStats.h"
#include "core/PLQMGAppNodesHelper.h"
#include "core/PLQMGCallLeg.h"
#include "core/PLQMGCallLegManager.h"
#include "core/PLQMGPlugins.h"
#include "core/PLQMGWorkFlow.h"

namespace {

// How long "createleg" lets the new leg take.
const uint32_t kCreateLegTimeoutMs = 60000;
const int kSecondsPerDay = 86400;

std::string mb(const ZQString& text)
{
    return std::string(text.toMultiByte().c_str());
}

KVRLogger* logger()
{
    return KVRLogger::getInstance();
}

std::vector<ZQString> fieldsOf(const ZQString& arguments)
{
    std::vector<ZQString> fields;
    zqSplitString(arguments, fields, u',', false);
    return fields;
}

// The leg a command acts on: its own leg when it has one, else the leg of
// that uuid, held for the command's length.
KVRCallLeg* commandLeg(KVRCallLeg* leg, const ZQString& uuid, KVRCallLegUse& held)
{
    if (leg != nullptr)
        return leg;
    held = KVRCallLegManager::getInstance()->locateAndUse(uuid);
    return held.get();
}

const char* stateText(KVRSysState state)
{
    switch (state) {
    case KVR_SYS_NORMAL: return "NORMAL";
    case KVR_SYS_BUSY_CPU:
    case KVR_SYS_BUSY_MEMORY: return "BUSY";
    case KVR_SYS_BLOCKED: return "BLOCKED";
    case KVR_SYS_DEACTIVATED: return "DEACTIVATED";
    }
    logger()->log(CALLLEG, ERROR, "Invalid input state passed as argument");
    return "";
}

ZQString line(const char* name, long long value)
{
    return ZQString(name) + ZQString(std::to_string(value).c_str());
}

} // namespace

KVRStatus KVRListLegsCmd(KVRCallLeg* /*leg*/, const ZQString& arguments, std::vector<ZQString>& output)
{
    return KVRCallLegManager::getInstance()->getAllLegsInfo(arguments, output);
}

KVRStatus KVRCountLegsCmd(KVRCallLeg* leg, const ZQString& arguments, std::vector<ZQString>& output)
{
    std::vector<ZQString> lines;
    KVRStatus status = KVRListLegsCmd(leg, arguments, lines);
    if (status != KVR_STATUS_SUCCESS)
        return status;
    if (!lines.empty())
        output.push_back(lines.back());
    return KVR_STATUS_SUCCESS;
}

KVRStatus KVRHelpCmd(KVRCallLeg* /*leg*/, const ZQString& /*arguments*/, std::vector<ZQString>& output)
{
    return KVRPluginManager::getInstance()->listCmds(output);
}

KVRStatus KVRAppsCmd(KVRCallLeg* /*leg*/, const ZQString& /*arguments*/, std::vector<ZQString>& output)
{
    return KVRPluginManager::getInstance()->listApps(output);
}

KVRStatus KVRHangupAllCmd(KVRCallLeg* /*leg*/, const ZQString& /*arguments*/, std::vector<ZQString>& /*output*/)
{
    KVRCallLegManager::getInstance()->hangupAllLegs(KVR_CAUSE_OK);
    return KVR_STATUS_SUCCESS;
}

KVRStatus KVRHangupCmd(KVRCallLeg* leg, const ZQString& arguments, std::vector<ZQString>& /*output*/)
{
    std::vector<ZQString> fields = fieldsOf(arguments);
    if (fields.empty()) {
        logger()->log(CALLLEG, ERROR, "Invalid Args for hangup(legId, cause) (%s)\n", mb(arguments).c_str());
        return KVR_STATUS_FAILURE;
    }
    KVRCallLegUse held;
    KVRCallLeg* target = commandLeg(leg, fields[0], held);
    if (target == nullptr) {
        logger()->log(CALLLEG, ERROR, "Leg not found\n");
        return KVR_STATUS_FAILURE;
    }
    KVRCause cause = fields.size() == 2 ? static_cast<KVRCause>(fields[1].atoi()) : KVR_CAUSE_OK;
    target->hangup(cause, __FILE__, __LINE__);
    return KVR_STATUS_SUCCESS;
}

KVRStatus KVRReloadCmd(KVRCallLeg* /*leg*/, const ZQString& /*arguments*/, std::vector<ZQString>& /*output*/)
{
    return KVRRuntime::getInstance()->reload();
}

KVRStatus KVRGetCallDetailsCmd(KVRCallLeg* /*leg*/, const ZQString& /*arguments*/, std::vector<ZQString>& output)
{
    return KVRCallLegManager::getInstance()->getCallDetails(output);
}

KVRStatus KVRStopCmd(KVRCallLeg* /*leg*/, const ZQString& arguments, std::vector<ZQString>& /*output*/)
{
    std::vector<ZQString> fields = fieldsOf(arguments);
    // The usage names restart as the default.
    const bool restart = fields.empty() || fields[0].equalsIgnoreCase(ZQString(u"true"));
    bool taken;
    if (fields.size() == 2 && fields[1].equalsIgnoreCase(ZQString(u"true")))
        taken = KVRCallLegManager::getInstance()->setToShutDown(restart);
    else
        taken = KVRShutdownControl::getInstance(0)->requestStop(restart);
    return taken ? KVR_STATUS_SUCCESS : KVR_STATUS_FAILURE;
}

KVRStatus KVRGetStatusCmd(KVRCallLeg* /*leg*/, const ZQString& /*arguments*/, std::vector<ZQString>& output)
{
    const size_t first = output.size();
    output.push_back(ZQString(u"Server Property Name,Value"));
    output.push_back(line("cpuUsage(%),", pSystemManager->getCPUUsage()));
    output.push_back(line("memoryLoad(%),", pSystemManager->getMemLoad()));
    output.push_back(line("physicalMemUsage(MB),", pSystemManager->getPhyMem()));

    const long long now = static_cast<long long>(ZQTime::getCurrentTime());
    const long long up = now - static_cast<long long>(KVRRuntime::getInstance()->getUPTime());
    // As a UTC time of day: the hours start again after 24.
    const long long ofDay = ((up % kSecondsPerDay) + kSecondsPerDay) % kSecondsPerDay;
    char uptime[16];
    std::snprintf(uptime, sizeof uptime, "%02d-%02d-%02d", static_cast<int>(ofDay / 3600),
                  static_cast<int>(ofDay / 60 % 60), static_cast<int>(ofDay % 60));
    output.push_back(ZQString("uptime(hh-mm-ss),") + ZQString(uptime));

    output.push_back(line("totalCallLegs,", KVRCallLegManager::getInstance()->count()));
    output.push_back(line("threads,", pSystemManager->getThreadCount()));
    output.push_back(line("handles,", pSystemManager->getHandleCount()));
    output.push_back(ZQString("status,") + ZQString(stateText(pSystemManager->getState())));
    // The closing mark is one character whose code is the number of lines,
    // this one included.
    const size_t lines = output.size() - first + 1;
    output.push_back(ZQString(u"Total stats") + ZQString(static_cast<char16_t>(lines)));
    return KVR_STATUS_SUCCESS;
}

KVRStatus KVRCreateLegCmd(KVRCallLeg* /*leg*/, const ZQString& arguments, std::vector<ZQString>& output)
{
    std::vector<ZQString> fields = fieldsOf(arguments);
    if (fields.size() < 2) {
        logger()->log(CALLLEG, ERROR, "Invalid Args for KVRCreateLeg(destination,context,callerId) (%s)\n",
                      mb(arguments).c_str());
        return KVR_STATUS_FAILURE;
    }
    const ZQString& destination = fields[0];
    const ZQString& context = fields[1];
    const ZQString callerIdName = fields.size() >= 3 ? fields[2] : ZQString(u"KVR");
    const ZQString callerIdNumber = fields.size() == 4 ? fields[3] : ZQString(u"KVR");
    if (!KVRWorkflow::getInstance()->hasContext(context)) {
        logger()->log(CALLLEG, ERROR, "Error creating call leg for destination %s (Context %s not available)\n",
                      mb(destination).c_str(), mb(context).c_str());
        return KVR_STATUS_FAILURE;
    }
    KVRCallLeg* made = nullptr;
    // The context and the workflow flag go to the leg before its thread
    // starts, so that even a leg that answers at once runs the workflow.
    KVRStatus status = KVRCreateCallLegWith(nullptr, &made, destination, callerIdName, callerIdNumber,
                                            kCreateLegTimeoutMs, KVR_ORIGINATE_NO_WAIT, context, RUN_WORKFLOW);
    if (status != KVR_STATUS_SUCCESS) {
        logger()->log(CALLLEG, ERROR, "Error creating call leg for destination %s\n", mb(destination).c_str());
        return status;
    }
    if (made == nullptr) {
        logger()->log(CALLLEG, ERROR, "Error moving call leg for destination %s to context %s\n",
                      mb(destination).c_str(), mb(context).c_str());
        return KVR_STATUS_SUCCESS;
    }
    KVRCallLegUse held(made);
    output.push_back(made->getuuid());
    return KVR_STATUS_SUCCESS;
}

KVRStatus KVRMoveLegCmd(KVRCallLeg* leg, const ZQString& arguments, std::vector<ZQString>& /*output*/)
{
    std::vector<ZQString> fields = fieldsOf(arguments);
    if (fields.size() < 2) {
        logger()->log(CALLLEG, ERROR, "Invalid Args for KVRMoveLeg(legId, appNodeName/context, args) (%s)\n",
                      mb(arguments).c_str());
        return KVR_STATUS_FAILURE;
    }
    const ZQString& uuid = fields[0];
    const ZQString& node = fields[1];
    const ZQString nodeArguments = fields.size() == 3 ? fields[2] : ZQString();
    if (logger()->shouldLog(DEBUG))
        logger()->log(CALLLEG, DEBUG, "Move leg API called, moving legID : %s to appNode : %s (args : %s)\n",
                      mb(uuid).c_str(), mb(node).c_str(), mb(nodeArguments).c_str());
    KVRCallLegUse held;
    KVRCallLeg* target = leg;
    if (target == nullptr) {
        held = KVRCallLegManager::getInstance()->locateAndUse(uuid);
        target = held.get();
    } else {
        target->increaseInUse();
        held = KVRCallLegUse(target);
    }
    if (target == nullptr) {
        logger()->log(CALLLEG, ERROR, "Call Leg for id %s not found\n", mb(uuid).c_str());
        return KVR_STATUS_NOT_FOUND;
    }
    KVRStatus status = KVRCallLegMoveToApp(target, node, nodeArguments);
    if (status != KVR_STATUS_SUCCESS)
        logger()->log(CALLLEG, ERROR, "[LEG ID:%u] - Error moving call leg for id %s\n", target->getId(),
                      mb(uuid).c_str());
    return status;
}

KVRStatus KVRSetVarCmd(KVRCallLeg* leg, const ZQString& arguments, std::vector<ZQString>& /*output*/)
{
    std::vector<ZQString> fields = fieldsOf(arguments);
    if (fields.size() != 2) {
        // No leg is known yet; the command's own leg when it has one.
        logger()->log(CALLLEG, ERROR, "[LEG ID:%u] - Invalid Args for setCallLegVarCmd(legId, args) (%s)\n",
                      leg != nullptr ? leg->getId() : 0u, mb(arguments).c_str());
        return KVR_STATUS_FAILURE;
    }
    KVRCallLegUse target = KVRCallLegManager::getInstance()->locateAndUse(fields[0]);
    if (!target) {
        logger()->log(CALLLEG, ERROR, "Call Leg for id %s not found\n", mb(fields[0]).c_str());
        return KVR_STATUS_NOT_FOUND;
    }
    const int bar = fields[1].indexOf(u'|');
    if (bar < 0) {
        logger()->log(CALLLEG, ERROR, "[LEG ID:%u] - Invalid params for setVar ==> %s\n", target->getId(),
                      mb(fields[1]).c_str());
        return KVR_STATUS_FAILURE;
    }
    return target->setVariable(fields[1].substring(0, bar), fields[1].substring(bar + 1, fields[1].length()));
}

void initBasicAppNodes()
{
    KVRInstallWorkflowServices();
    KVRInstallBridgeService();
    KVRInstallScriptService();

    KVRPluginManager* plugins = KVRPluginManager::getInstance();
    plugins->addAppNode(ZQString(u"wait"), KVRWaitApp, ZQString(u"wait (do nothing) on the call leg"),
                        ZQString(u"(time in secs)"));
    plugins->addAppNode(ZQString(u"playfile"), KVRPlayFileApp, ZQString(u"play a file on a call leg"),
                        ZQString(u"(filename)"));
    plugins->addAppNode(ZQString(u"echo"), KVREchoApp, ZQString(u"Echo Call Leg Audio/Video"), ZQString(u""));
    plugins->addAppNode(ZQString(u"record"), KVRRecordApp, ZQString(u"record audio of a call leg"),
                        ZQString(u"(filename)"));
    plugins->addAppNode(ZQString(u"getDTMF"), KVRGetDTMFApp, ZQString(u"get dtmf on a call leg"),
                        ZQString(u"(minDigits)|(maxDigits)|(maxTries)|(timeOut)|(initialFile)|(retryFile)"));
    plugins->addAppNode(ZQString(u"bridge"), KVRBridgeApp, ZQString(u"bridge two call legs"),
                        ZQString(u"(call-leg uuid OR destination to call to)"));
    plugins->addAppNode(ZQString(u"hangup"), KVRHangupApp, ZQString(u"hangup call leg"), ZQString(u"Hangup Cause"));
    plugins->addAppNode(ZQString(u"statusCheck"), KVRStatusCheckApp, ZQString(u"Check the status of Last App"),
                        ZQString(u"(true jump|false jump)"));
    plugins->addAppNode(ZQString(u"Goto"), KVRGotoApp, ZQString(u"Jump to action id"), ZQString(u"(actionId)"));
    plugins->addAppNode(ZQString(u"SetVar"), KVRSetVarApp, ZQString(u"Set a User defined variable for Call Leg"),
                        ZQString(u"(Var Name|Var Value)"));

    plugins->addCommandNode(ZQString(u"listlegs"), KVRListLegsCmd, ZQString(u"List all call legs"),
                            ZQString(u"(type)"));
    plugins->addCommandNode(ZQString(u"countlegs"), KVRCountLegsCmd, ZQString(u"Count the number of legs"),
                            ZQString(u"(type) - sip or rtmpe.g. countlegs sip"));
    plugins->addCommandNode(ZQString(u"help"), KVRHelpCmd, ZQString(u"List all Commands"), ZQString(u""));
    plugins->addCommandNode(ZQString(u"apps"), KVRAppsCmd, ZQString(u"List all Applications"), ZQString(u""));
    plugins->addCommandNode(ZQString(u"hangupall"), KVRHangupAllCmd, ZQString(u"Hangup all call legs"),
                            ZQString(u""));
    plugins->addCommandNode(ZQString(u"hangup"), KVRHangupCmd, ZQString(u"hangup call leg"),
                            ZQString(u"(leg Id),(Hangup Cause)"));
    plugins->addCommandNode(ZQString(u"reload"), KVRReloadCmd, ZQString(u"Reload all configuration files"),
                            ZQString(u""));
    plugins->addCommandNode(ZQString(u"getCallDetails"), KVRGetCallDetailsCmd,
                            ZQString(u"Get Success/Failure count for call Legs"), ZQString(u""));
    plugins->addCommandNode(
        ZQString(u"stop"), KVRStopCmd, ZQString(u"Stop/Restart KVR, with an option to wait for calls to finish"),
        ZQString(u"(restart),(wait) - both are optional, should be true/false (default true,false)e.g. command stop "
                 u"true,true will wait for call to finish and then restart"));
    plugins->addCommandNode(ZQString(u"getKVRStatus"), KVRGetStatusCmd, ZQString(u"get KVR Status"), ZQString(u""));
    plugins->addCommandNode(
        ZQString(u"createleg"), KVRCreateLegCmd,
        ZQString(u"Create a new Call Leg as per the destination, and move to given context"),
        ZQString(u"(destination),(context) - e.g. rtmp|1000@profile_tmp,tmpContext"));
    plugins->addCommandNode(ZQString(u"moveleg"), KVRMoveLegCmd,
                            ZQString(u"Move the call to specified appNode or context"),
                            ZQString(u"(legId, appNodeName/context, args)"));
    plugins->addCommandNode(ZQString(u"SetVar"), KVRSetVarCmd, ZQString(u"Set a User defined variable for Call Leg"),
                            ZQString(u"(Var Name|Var Value)"));
}
