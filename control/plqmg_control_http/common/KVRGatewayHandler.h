// What the gateway administration methods share on top of the handler
// base: reading an argument as text, running a console command of the core
// by name, and the three reply shapes (result, failure, result with a
// status first).
//
// Threads: a handler's command-pool thread. No handler lock is held while
// the core runs a command.
#ifndef KVR_CONTROL_HTTP_COMMON_KVRGATEWAYHANDLER_H
#define KVR_CONTROL_HTTP_COMMON_KVRGATEWAYHANDLER_H

#include <vector>

#include "PLQMGUtils/ZQString.h"
#include "control/plqmg_control_http/common/IAdminCmdHandler.h"

class KVRGatewayHandler : public IAdminCmdHandler {
public:
    using IAdminCmdHandler::IAdminCmdHandler;

protected:
    // The argument as text when it is an AMF string or an XML value; empty
    // when missing or of another type.
    static ZQString argText(const ZQCommand& request, int index);
    static bool argIsString(const ZQCommand& request, int index);
    // Runs the registered command with a null leg. False, output untouched,
    // when no command has that name (case-sensitive); status the command's.
    static bool runCommand(const ZQString& name, const ZQString& arguments, std::vector<ZQString>& output,
                           int& status);
    // "_result" with the record (after the status object when withStatus).
    void sendResult(const ZQAmfValue& record, bool withStatus = false);
    // "_error" with the status object {level "error", code
    // "kvr.request.failure"}.
    void sendFailure();
    // Runs the command with an empty argument text and answers: its lines,
    // all named memberName, on success; the failure reply on a non-zero
    // status; an error reply when no command has that name.
    bool answerWithLines(const ZQString& name, const char* memberName);
    // "_result" with a success record holding "tagStatus" of the
    // identifier.
    void sendTagStatus(const ZQString& oid);
    // Appends one string member per line, all named name.
    static void addLines(ZQDataArray* data, const char* name, const std::vector<ZQString>& lines);
    static void logControl(int level, const char* format, ...);
};

#endif
