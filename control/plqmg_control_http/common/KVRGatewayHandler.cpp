#include "control/plqmg_control_http/common/KVRGatewayHandler.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "control/plqmg_control_http/common/KVROid.h"
#include "core/KVRLogger.h"
#include "core/PLQMGPlugins.h"

namespace {

std::string utf8(const ZQString& s)
{
    return std::string(s.toMultiByte().c_str());
}

} // namespace

ZQString KVRGatewayHandler::argText(const ZQCommand& request, int index)
{
    if (!argIsString(request, index))
        return ZQString();
    const ZQAmfValue& value = request.getArg(index);
    return ZQString(ZQMBString(value.getString(), value.getStringLength()).c_str());
}

bool KVRGatewayHandler::argIsString(const ZQCommand& request, int index)
{
    if (index < 0 || index >= request.argCount())
        return false;
    uint8_t type = request.getArg(index).getType();
    return type == ZQAmfValue::STRING || type == ZQAmfValue::XML;
}

bool KVRGatewayHandler::runCommand(const ZQString& name, const ZQString& arguments, std::vector<ZQString>& output,
                                   int& status)
{
    KVRCmdFunction function = KVRPluginManager::getInstance()->getCmdFunction(name);
    if (function == nullptr)
        return false;
    status = function(nullptr, arguments, output);
    return true;
}

void KVRGatewayHandler::sendResult(const ZQAmfValue& record, bool withStatus)
{
    ZQCommand reply;
    reply.setResultName();
    reply.transactionId() = getRequest().getTransactionId();
    if (withStatus)
        reply.setStatus(ZQMBString("status"), ZQMBString("kvr.request.success"), ZQMBString(""));
    reply.addArg(record);
    sendReply(reply.toMessage());
}

void KVRGatewayHandler::sendFailure()
{
    ZQCommand reply;
    reply.setErrorName();
    reply.transactionId() = getRequest().getTransactionId();
    reply.setStatus(ZQMBString("error"), ZQMBString("kvr.request.failure"), ZQMBString(""));
    sendReply(reply.toMessage());
}

void KVRGatewayHandler::addLines(ZQDataArray* data, const char* name, const std::vector<ZQString>& lines)
{
    for (const ZQString& line : lines) {
        ZQAmfValue value;
        value.setWideString(line);
        data->append(ZQMBString(name), value);
    }
}

void KVRGatewayHandler::logControl(int level, const char* format, ...)
{
    char text[4096];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    KVRLogger::getInstance()->log(CONTROL, static_cast<KVRLogLevel>(level), "%s", text);
}

bool KVRGatewayHandler::answerWithLines(const ZQString& name, const char* memberName)
{
    std::vector<ZQString> lines;
    int status = 0;
    if (!runCommand(name, ZQString(), lines, status)) {
        logControl(ERROR, "Command %s not found\n", utf8(name).c_str());
        replyError(nullptr);
        return false;
    }
    if (status != 0) {
        logControl(DEBUG, "Command %s returned FAILURE, result\n", utf8(name).c_str());
        sendFailure();
        return false;
    }
    logControl(DEBUG, "Command %s returned SUCCESS, result\n", utf8(name).c_str());
    ZQAmfValue record;
    ZQDataArray* data = addData(nullptr, buildResult(record, true, SUCCESS_ID));
    addLines(data, memberName, lines);
    sendResult(record);
    return true;
}

void KVRGatewayHandler::sendTagStatus(const ZQString& oid)
{
    ZQAmfValue record;
    ZQDataArray* data = addData(nullptr, buildResult(record, true, SUCCESS_ID));
    ZQAmfValue status;
    status.setWideString(oidTagStatus(oid));
    data->append("tagStatus", status);
    sendResult(record);
}
