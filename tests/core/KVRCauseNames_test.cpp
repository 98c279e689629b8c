/*
 * Checks the conversion between call causes and their names in both directions. One table of name
 * and number pairs drives the first test, which takes a cause to its name, then both the name and
 * the decimal number as text back to the cause. The second test uses input outside the table,
 * where an unlisted number gives "UNKNOWN" and text gives either its leading number or 0. Results
 * pass through u8, so that they compare as plain strings.
 */
#include "core/KVRCauseNames.h"

#include <gtest/gtest.h>

#include <string>

#include "PLQMGUtils/ZQMBString.h"

namespace {

// The conversion's temporary lives until the returned std::string has copied its characters, so
// the caller never holds a pointer into it.
std::string u8(const ZQString& s)
{
    return s.toMultiByte().c_str();
}

struct Named {
    const char* name;
    int cause;
};

// Every cause with its name; the three names that the table holds twice
// appear once here.
const Named kCauses[] = {
    { "Trying", 100 }, { "Ringing", 180 }, { "Call_is_being_forwarded", 181 }, { "Queued", 182 },
    { "Session_progress", 183 }, { "OK", 200 }, { "Accepted", 202 }, { "Multiple_choices", 300 },
    { "Moved_permanently", 301 }, { "Moved_temporarily", 302 }, { "Use_proxy", 305 },
    { "Alternative_service", 380 }, { "Bad_request", 400 }, { "Unauthorized", 401 },
    { "Payment_required", 402 }, { "Forbidden", 403 }, { "Not_found", 404 },
    { "Method_not_allowed", 405 }, { "Not_acceptable", 406 }, { "Proxy_auth_required", 407 },
    { "Request_timeout", 408 }, { "Conflict", 409 }, { "Gone", 410 }, { "Length_required", 411 },
    { "Precondition_failed", 412 }, { "Request_too_large", 413 }, { "Request_uri_too_long", 414 },
    { "Unsupported_media", 415 }, { "Unsupported_uri", 416 }, { "Resource_priority", 417 },
    { "Bad_extension", 420 }, { "Extension_required", 421 }, { "Session_timer", 422 },
    { "Interval_too_brief", 423 }, { "Temporarily_unavailable", 480 }, { "No_transaction", 481 },
    { "Loop_detected", 482 }, { "Too_many_hops", 483 }, { "Address_incomplete", 484 },
    { "Ambiguous", 485 }, { "Busy_here", 486 }, { "Request_terminated", 487 }, { "Bad_event", 489 },
    { "Request_updated", 490 }, { "Request_pending", 491 }, { "Undecipherable", 493 },
    { "Secagree_required", 494 }, { "Internal_server_error", 500 }, { "Not_implemented", 501 },
    { "Bad_gateway", 502 }, { "Service_unavailable", 503 }, { "Gateway_time_out", 504 },
    { "Version_not_supported", 505 }, { "Message_too_large", 513 }, { "Precondition", 580 },
    { "Busy_everywhere", 600 }, { "Decline", 603 }, { "Does_not_exist_anywhere", 604 },
    { "Dialog_terminated", 687 }, { "System_Shutdown", 701 }, { "Crash", 702 },
};

TEST(KVRCauseNames, EveryCauseConvertsBothWays)
{
    // The loop covers just the rows that are present, so the fixed count makes a lost or added row
    // show up.
    EXPECT_EQ(sizeof kCauses / sizeof kCauses[0], 61u);
    for (const Named& c : kCauses) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(u8(KVRCause2String(static_cast<KVRCause>(c.cause))), c.name);
        EXPECT_EQ(KVRString2Cause(ZQString(c.name)), c.cause);
        EXPECT_EQ(KVRString2Cause(ZQString::toString(c.cause)), c.cause);
    }
    // The table holds plain integers; these two lines tie the enum constants themselves to their
    // numbers.
    EXPECT_EQ(KVR_CAUSE_BUSY_HERE, 486);
    EXPECT_EQ(KVR_CAUSE_SYSTEM_SHUTDOWN, 701);
}

TEST(KVRCauseNames, UnknownNumbersAndNames)
{
    // -486 shows that the sign counts: it must not be taken for 486, "Busy_here".
    for (int cause : { 0, 1, 199, 999, -486 }) {
        SCOPED_TRACE(cause);
        EXPECT_EQ(u8(KVRCause2String(static_cast<KVRCause>(cause))), "UNKNOWN");
    }
    struct Text {
        const char16_t* text;
        int cause;
    };
    // Names must match exactly, down to a trailing space. A number is not checked against the
    // known causes: "999" gives 999, although that cause has no name. In " 486" the leading space
    // already rules out reading a number, so the result is 0.
    const Text texts[] = {
        { u"busy_here", 0 },   // names are case-sensitive
        { u"", 0 },
        { u"Busy_here ", 0 },
        { u"UNKNOWN", 0 },
        { u"486abc", 486 },    // digits first: read as a number
        { u"999", 999 },
        { u" 486", 0 },
    };
    for (const Text& t : texts) {
        SCOPED_TRACE(u8(ZQString(t.text)));
        EXPECT_EQ(KVRString2Cause(ZQString(t.text)), t.cause);
    }
}

} // namespace
