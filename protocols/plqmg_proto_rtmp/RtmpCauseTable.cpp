/*
 * Maps numeric hang-up causes to message texts by copying a fixed list into an array indexed by
 * the cause number. The fill must run before the first lookup, since until then the entries are
 * empty strings. A lookup is one range check and one array access, so a cause without a row reads
 * the same as one out of range: empty.
 */
#include "protocols/plqmg_proto_rtmp/RtmpCauseTable.h"

namespace {

// Texts servers match on: spelling kept as they expect it.
const struct {
    // Used directly as the array index, so a new row must stay within 1 to 999 to be stored and
    // found; were a code listed twice, the later row would win.
    int code;
    // Texts are not unique: 406 and 488 share one, so a text cannot be turned back into its code.
    const char* text;
} kCauses[] = {
    {100, "kvr.cause.trying"}, {180, "kvr.cause.ringing"}, {181, "kvr.cause.call.forward.progress"},
    {182, "kvr.cause.queued"}, {183, "kvr.cause.session.progress"}, {200, "kvr.cause.ok"},
    {202, "kvr.cause.accepted"}, {300, "kvr.cause.multiple.choices"}, {301, "kvr.cause.moved.permanantly"},
    {302, "kvr.cause.moved.temporarily"}, {305, "kvr.cause.use.proxy"}, {380, "kvr.cause.alternative.service"},
    {400, "kvr.cause.bad.request"}, {401, "kvr.cause.unauthorized"}, {402, "kvr.cause.payment.required"},
    {403, "kvr.cause.forbidden"}, {404, "kvr.cause.notFound"}, {405, "kvr.cause.notAllowed"},
    {406, "kvr.cause.notAcceptable"}, {407, "kvr.cause.proxyAuthRequired"}, {408, "kvr.cause.requestTimeout"},
    {409, "kvr.cause.conflict"}, {410, "kvr.cause.gone"}, {411, "kvr.cause.lengthRequired"},
    {412, "kvr.cause.preconditionFailed"}, {413, "kvr.cause.requestTooLarge"},
    {414, "kvr.cause.requestURITooLong"}, {415, "kvr.cause.unSupportedMedia"}, {416, "kvr.cause.unSupportedURI"},
    {417, "kvr.cause.resourcePriority"}, {420, "kvr.cause.badExtension"}, {421, "kvr.cause.extensionRequired"},
    {422, "kvr.cause.sessionTimerTooSmall"}, {423, "kvr.cause.registrationTooBrief"},
    {480, "kvr.cause.temporarilyUnavailable"}, {481, "kvr.cause.noCall"}, {482, "kvr.cause.loopDetected"},
    {483, "kvr.cause.tooManyHopes"}, {484, "kvr.cause.addressIncomplete"}, {485, "kvr.cause.ambiguous"},
    {486, "kvr.cause.busyHere"}, {487, "kvr.cause.requestCancelled"}, {488, "kvr.cause.notAcceptable"},
    {489, "kvr.cause.badEvent"}, {490, "kvr.cause.requestUpdated"}, {491, "kvr.cause.requestPending"},
    {493, "kvr.cause.undecipherable"}, {494, "kvr.cause.secagreeRequired"},
    {500, "kvr.cause.internalServerError"}, {501, "kvr.cause.notImplemented"}, {502, "kvr.cause.badGateway"},
    {503, "kvr.cause.serviceUnavailable"}, {504, "kvr.cause.gatewayTimeout"},
    {505, "kvr.cause.versionNotSupported"}, {513, "kvr.cause.messageTooLarge"}, {580, "kvr.cause.precondition"},
    {600, "kvr.cause.busyEverywhere"}, {603, "kvr.cause.decline"}, {604, "kvr.cause.doesNotExistAnywhere"},
    {606, "kvr.cause.Acceptable"}, {687, "kvr.cause.dialogTerminated"}, {701, "kvr.cause.systemShutdown"},
    {702, "kvr.cause.crash"},
};

} // namespace

void RtmpCauseTable::fill()
{
    for (const auto& cause : kCauses)
        m_texts[cause.code] = ZQString(cause.text);
}

ZQString RtmpCauseTable::getCauseText(int cause) const
{
    // Checked before indexing: 486 gives "kvr.cause.busyHere", 199 passes but has no row and gives
    // an empty text, 1000 stops here.
    if (cause < 1 || cause >= kSize)
        return ZQString();
    return m_texts[cause];
}
