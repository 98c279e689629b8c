#include "control/plqmg_control_http/common/KVRStatusHandlers.h"

#include <cstdio>

#include "PLQMGUtils/ZQTime.h"
#include "core/KVRLogger.h"
#include "core/KVRRuntime.h"
#include "core/KVRSystemStats.h"
#include "core/PLQMGCallLegManager.h"
#include "core/PLQMGPlugins.h"

namespace {

std::string utf8(const ZQString& s)
{
    return std::string(s.toMultiByte().c_str());
}

ZQAmfValue number(double v)
{
    ZQAmfValue value;
    value.setNumber(v);
    return value;
}

} // namespace

std::string formatUptime(long long elapsed)
{
    if (elapsed < 0)
        elapsed = 0;
    long long days = elapsed / 86400;
    long long ofDay = elapsed % 86400;
    char text[96];
    if (days > 0)
        std::snprintf(text, sizeof text, "%lld Day(s) %02lld hours %02lld mins %02lld secs", days, ofDay / 3600,
                      ofDay / 60 % 60, ofDay % 60);
    else
        std::snprintf(text, sizeof text, "%02lld hours %02lld mins %02lld secs", ofDay / 3600, ofDay / 60 % 60,
                      ofDay % 60);
    return text;
}

bool KVRCommand::execute(plq::ZQMessagePtr request)
{
    if (isAnswered())
        return false;
    ZQCommand command(*request.Ptr());
    if (command.argCount() == 0 || command.getArg(0).getType() != ZQAmfValue::STRING) {
        replyError(nullptr);
        return false;
    }
    ZQString name = argText(command, 0);
    if (name.indexOf(u"/") >= 0 || name.indexOf(u"\\") >= 0) {
        replyError(nullptr);
        return false;
    }
    ZQString arguments;
    if (command.argCount() >= 2 && command.getArg(1).getType() == ZQAmfValue::STRING)
        arguments = argText(command, 1);
    std::vector<ZQString> lines;
    int status = 0;
    if (!runCommand(name, arguments, lines, status)) {
        logControl(ERROR, "Command %s not found\n", utf8(name).c_str());
        replyError(nullptr);
        return false;
    }
    // The argument text may carry a password: the log names the command only
    // when the core marks its arguments secret.
    const bool secret = KVRPluginManager::getInstance()->commandArgumentsSecret(name);
    const std::string shown = secret ? std::string("***") : utf8(arguments);
    ZQAmfValue record;
    ZQDataArray* result;
    if (status == 0) {
        logControl(DEBUG, "Command %s(%s) returned SUCCESS, result\n", utf8(name).c_str(), shown.c_str());
        result = buildResult(record, true, SUCCESS_ID);
    } else {
        // A failing command is an error: the record says so in its level,
        // with the command's code and output lines kept.
        logControl(DEBUG, "Command %s(%s) returned FAILURE, result\n", utf8(name).c_str(), shown.c_str());
        result = buildResult(record, false, COMMAND_FAILED_ID);
    }
    ZQDataArray* data = addData(nullptr, result);
    addLines(data, "result", lines);
    sendResult(record);
    return true;
}

bool GetKVRStatus::execute(plq::ZQMessagePtr /*request*/)
{
    if (isAnswered())
        return false;
    ZQAmfValue record;
    ZQDataArray* result = buildResult(record, true, SUCCESS_ID);
    ZQDataArray* data = addData(nullptr, result);
    KVRSystemStats* stats = pSystemManager;
    if (stats != nullptr)
        stats->ensureSampled();
    data->append("cpuUsage", number(stats != nullptr ? stats->getCPUUsage() : 0));
    data->append("totalCPUUsage", number(stats != nullptr ? stats->getTotalCPUUsage() : 0));
    data->append("memoryLoad", number(stats != nullptr ? stats->getMemLoad() : 0));
    data->append("physicalMemUsage", number(stats != nullptr ? stats->getPhyMem() : 0));
    long long elapsed = static_cast<long long>(ZQTime::getCurrentTime()) -
                        static_cast<long long>(KVRRuntime::getInstance()->getUPTime());
    data->append("uptime", ZQAmfValue(formatUptime(elapsed).c_str()));
    data->append("totalCallLegs", number(KVRCallLegManager::getInstance()->count()));
    data->append("threads", number(stats != nullptr ? stats->getThreadCount() : 0));
    data->append("handles", number(stats != nullptr ? stats->getHandleCount() : 0));
    int state = stats != nullptr ? static_cast<int>(stats->getState()) : 0;
    static const char* const kStates[] = {"NORMAL", "BUSY", "BUSY", "BLOCKED", "DEACTIVATED"};
    if (state >= 0 && state <= 4)
        data->append("status", ZQAmfValue(kStates[state]));
    else
        logControl(ERROR, "Invalid input state passed as argument");
    sendResult(record);
    return true;
}

bool GetPluginStatus::execute(plq::ZQMessagePtr request)
{
    if (isAnswered())
        return false;
    ZQCommand command(*request.Ptr());
    ZQString plugin = argText(command, 0);
    return answerWithLines(ZQString(u"getPluginStatus_") + plugin, utf8(plugin).c_str());
}

bool ChangePluginConf::execute(plq::ZQMessagePtr request)
{
    if (isAnswered())
        return false;
    if (pSystemManager != nullptr && pSystemManager->isBlocked()) {
        logControl(ERROR, "ChangePluginConf HTTP request denied, KVR is BLOCKED\n");
        replyError(nullptr);
        return false;
    }
    ZQCommand command(*request.Ptr());
    ZQString plugin = argText(command, 0);
    ZQString arguments = argText(command, 1);
    ZQString name = ZQString(u"changePluginConf_") + plugin;
    std::vector<ZQString> lines;
    int status = 0;
    if (!runCommand(name, arguments, lines, status)) {
        logControl(ERROR, "Command %s not found\n", utf8(name).c_str());
        replyError(nullptr);
        return false;
    }
    const bool secret = KVRPluginManager::getInstance()->commandArgumentsSecret(name);
    const std::string shown = secret ? std::string("***") : utf8(arguments);
    if (status != 0) {
        logControl(DEBUG, "Command %s(%s) returned FAILURE, result\n", utf8(name).c_str(), shown.c_str());
        sendFailure();
        return false;
    }
    logControl(DEBUG, "Command %s(%s) returned SUCCESS, result\n", utf8(name).c_str(), shown.c_str());
    ZQAmfValue record;
    ZQDataArray* data = addData(nullptr, buildResult(record, true, SUCCESS_ID));
    addLines(data, utf8(plugin).c_str(), lines);
    sendResult(record, true);
    return true;
}

ZQString stopKVR::stopArguments(const ZQString& restart, const ZQString& wait)
{
    ZQString r = restart;
    if (!r.equalsIgnoreCase(ZQString(u"true")) && !r.equalsIgnoreCase(ZQString(u"false")))
        r = ZQString(u"true");
    ZQString w = wait;
    if (!w.equalsIgnoreCase(ZQString(u"true")) && !w.equalsIgnoreCase(ZQString(u"false")))
        w = ZQString(u"false");
    return r + ZQString(u",") + w;
}

bool stopKVR::execute(plq::ZQMessagePtr request)
{
    if (isAnswered())
        return false;
    ZQCommand command(*request.Ptr());
    ZQString arguments = stopArguments(argText(command, 0), argText(command, 1));
    std::vector<ZQString> lines;
    int status = 0;
    if (!runCommand(ZQString(u"stop"), arguments, lines, status)) {
        logControl(ERROR, "Command stop not found\n");
        replyError(nullptr);
        return false;
    }
    if (status != 0) {
        logControl(DEBUG, "Command stop(%s) returned FAILURE, result\n", utf8(arguments).c_str());
        sendFailure();
        return false;
    }
    ZQAmfValue record;
    buildResult(record, true, SUCCESS_ID);
    sendResult(record);
    return true;
}

bool getCallDetails::execute(plq::ZQMessagePtr /*request*/)
{
    if (isAnswered())
        return false;
    return answerWithLines(ZQString(u"getCallDetails"), "result");
}
