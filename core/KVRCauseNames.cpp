#include "core/KVRCauseNames.h"

namespace {

struct CauseName {
    const char16_t* name;
    KVRCause cause;
};

// Table order is kept: three names stand twice with the same number, and a
// lookup finds the first. Ended by an entry with an empty name and cause 0.
const CauseName kCauseNames[] = {
    { u"Trying", KVR_CAUSE_TRYING },
    { u"Ringing", KVR_CAUSE_RINGING },
    { u"Call_is_being_forwarded", KVR_CAUSE_CALL_IS_BEING_FORWARDED },
    { u"Queued", KVR_CAUSE_QUEUED },
    { u"Session_progress", KVR_CAUSE_SESSION_PROGRESS },
    { u"OK", KVR_CAUSE_OK },
    { u"Accepted", KVR_CAUSE_ACCEPTED },
    { u"Multiple_choices", KVR_CAUSE_MULTIPLE_CHOICES },
    { u"Moved_permanently", KVR_CAUSE_MOVED_PERMANENTLY },
    { u"Moved_temporarily", KVR_CAUSE_MOVED_TEMPORARILY },
    { u"Use_proxy", KVR_CAUSE_USE_PROXY },
    { u"Alternative_service", KVR_CAUSE_ALTERNATIVE_SERVICE },
    { u"Bad_request", KVR_CAUSE_BAD_REQUEST },
    { u"Unauthorized", KVR_CAUSE_UNAUTHORIZED },
    { u"Payment_required", KVR_CAUSE_PAYMENT_REQUIRED },
    { u"Forbidden", KVR_CAUSE_FORBIDDEN },
    { u"Not_found", KVR_CAUSE_NOT_FOUND },
    { u"Method_not_allowed", KVR_CAUSE_METHOD_NOT_ALLOWED },
    { u"Not_acceptable", KVR_CAUSE_NOT_ACCEPTABLE },
    { u"Proxy_auth_required", KVR_CAUSE_PROXY_AUTH_REQUIRED },
    { u"Request_timeout", KVR_CAUSE_REQUEST_TIMEOUT },
    { u"Conflict", KVR_CAUSE_CONFLICT },
    { u"Gone", KVR_CAUSE_GONE },
    { u"Length_required", KVR_CAUSE_LENGTH_REQUIRED },
    { u"Precondition_failed", KVR_CAUSE_PRECONDITION_FAILED },
    { u"Request_too_large", KVR_CAUSE_REQUEST_TOO_LARGE },
    { u"Request_uri_too_long", KVR_CAUSE_REQUEST_URI_TOO_LONG },
    { u"Unsupported_media", KVR_CAUSE_UNSUPPORTED_MEDIA },
    { u"Unsupported_uri", KVR_CAUSE_UNSUPPORTED_URI },
    { u"Resource_priority", KVR_CAUSE_RESOURCE_PRIORITY },
    { u"Bad_extension", KVR_CAUSE_BAD_EXTENSION },
    { u"Extension_required", KVR_CAUSE_EXTENSION_REQUIRED },
    { u"Session_timer", KVR_CAUSE_SESSION_TIMER },
    { u"Interval_too_brief", KVR_CAUSE_INTERVAL_TOO_BRIEF },
    { u"Interval_too_brief", KVR_CAUSE_INTERVAL_TOO_BRIEF },
    { u"Temporarily_unavailable", KVR_CAUSE_TEMPORARILY_UNAVAILABLE },
    { u"No_transaction", KVR_CAUSE_NO_TRANSACTION },
    { u"No_transaction", KVR_CAUSE_NO_TRANSACTION },
    { u"Loop_detected", KVR_CAUSE_LOOP_DETECTED },
    { u"Too_many_hops", KVR_CAUSE_TOO_MANY_HOPS },
    { u"Address_incomplete", KVR_CAUSE_ADDRESS_INCOMPLETE },
    { u"Ambiguous", KVR_CAUSE_AMBIGUOUS },
    { u"Busy_here", KVR_CAUSE_BUSY_HERE },
    { u"Request_terminated", KVR_CAUSE_REQUEST_TERMINATED },
    { u"Request_terminated", KVR_CAUSE_REQUEST_TERMINATED },
    { u"Bad_event", KVR_CAUSE_BAD_EVENT },
    { u"Request_updated", KVR_CAUSE_REQUEST_UPDATED },
    { u"Request_pending", KVR_CAUSE_REQUEST_PENDING },
    { u"Undecipherable", KVR_CAUSE_UNDECIPHERABLE },
    { u"Secagree_required", KVR_CAUSE_SECAGREE_REQUIRED },
    { u"Internal_server_error", KVR_CAUSE_INTERNAL_SERVER_ERROR },
    { u"Not_implemented", KVR_CAUSE_NOT_IMPLEMENTED },
    { u"Bad_gateway", KVR_CAUSE_BAD_GATEWAY },
    { u"Service_unavailable", KVR_CAUSE_SERVICE_UNAVAILABLE },
    { u"Gateway_time_out", KVR_CAUSE_GATEWAY_TIME_OUT },
    { u"Version_not_supported", KVR_CAUSE_VERSION_NOT_SUPPORTED },
    { u"Message_too_large", KVR_CAUSE_MESSAGE_TOO_LARGE },
    { u"Precondition", KVR_CAUSE_PRECONDITION },
    { u"Busy_everywhere", KVR_CAUSE_BUSY_EVERYWHERE },
    { u"Decline", KVR_CAUSE_DECLINE },
    { u"Does_not_exist_anywhere", KVR_CAUSE_DOES_NOT_EXIST_ANYWHERE },
    { u"Dialog_terminated", KVR_CAUSE_DIALOG_TERMINATED },
    { u"System_Shutdown", KVR_CAUSE_SYSTEM_SHUTDOWN },
    { u"Crash", KVR_CAUSE_CRASH },
    { u"", KVR_CAUSE_NONE },
};

} // namespace

const ZQString KVRCause2String(KVRCause cause)
{
    for (const CauseName* e = kCauseNames; e->cause != KVR_CAUSE_NONE; ++e) {
        if (e->cause == cause)
            return ZQString(e->name);
    }
    return ZQString(u"UNKNOWN");
}

KVRCause KVRString2Cause(const ZQString& text)
{
    char16_t first = text.charAt(0);
    if (first >= u'0' && first <= u'9')
        return static_cast<KVRCause>(text.atoi());
    for (const CauseName* e = kCauseNames; e->cause != KVR_CAUSE_NONE; ++e) {
        if (text == e->name)
            return e->cause;
    }
    return KVR_CAUSE_NONE;
}
