// The name tables of the access-style log records.
#include "PLQMGUtils/WDXLogConstants.h"

#include <map>

namespace {

// Ids 29 and 30 have no name: the lookup of the empty name gives 30.
const char* const kEvents[WDXLogConstants::EVENT_COUNT][2] = {
    {"connect-pending", "session"}, {"connect", "session"},       {"disconnect", "session"},
    {"connect-continue", "session"}, {"publish", "stream"},        {"unpublish", "stream"},
    {"publish-continue", "stream"}, {"play", "stream"},            {"play-continue", "stream"},
    {"pause", "stream"},            {"unpause", "stream"},         {"client-pause", "stream"},
    {"client-unpause", "stream"},   {"seek", "stream"},            {"seek", "stream"},
    {"stop", "stream"},             {"record", "stream"},          {"recordstop", "stream"},
    {"server-start", "server"},     {"server-stop", "server"},     {"vhost-start", "vhost"},
    {"vhost-stop", "vhost"},        {"registry-start", "registry"}, {"registry-stop", "registry"},
    {"service-start", "registry"},  {"service-stop", "registry"},  {"app-start", "application"},
    {"app-stop", "application"},    {"service-request", "registry"}, {"", ""},
    {"", ""},                       {"filenametransform", "authorization"}, {"loadsegment", "stream"},
    {"action", "authorization"},    {"codecchange", "stream"},     {"auth-connect", "authorization"},
    {"auth-play", "authorization"}, {"auth-publish", "authorization"}, {"auth-seek", "authorization"},
    {"auth-record", "authorization"},
};

const char* const kFields[WDXLogConstants::FIELD_COUNT] = {
    "x-event",        "x-category",       "date",            "time",           "tz",
    "x-ctx",          "s-ip",             "x-pid",           "x-cpu-load",     "x-mem-load",
    "x-adaptor",      "x-vhost",          "x-app",           "x-appinst",      "x-duration",
    "x-status",       "c-ip",             "c-proto",         "s-uri",          "cs-uri-stem",
    "cs-uri-query",   "c-referrer",       "c-user-agent",    "c-client-id",    "cs-bytes",
    "sc-bytes",       "c-connect-type",   "x-sname",         "x-sname-query",  "x-suri-query",
    "x-suri-stem",    "x-suri",           "x-file-name",     "x-file-ext",     "x-file-size",
    "x-file-length",  "x-spos",           "c-spos",          "cs-stream-bytes", "sc-stream-bytes",
    "x-service-name", "x-sc-qos-bytes",   "x-comment",       "x-eid",          "x-sid",
    "x-trans-sname",  "x-trans-sname-query", "x-trans-file-ext", "x-codec-type", "x-codec",
    "x-plugin",       "x-page-url",       "x-smax-rec-size", "x-smax-rec-duration",
};

struct Tables {
    ZQString eventNames[WDXLogConstants::EVENT_COUNT];
    ZQString eventCategories[WDXLogConstants::EVENT_COUNT];
    ZQString fieldNames[WDXLogConstants::FIELD_COUNT];
    std::map<ZQString, int, ZQStringCompare> eventIds;
    std::map<ZQString, int, ZQStringCompare> fieldIds;
    ZQString empty;

    Tables()
    {
        // Assigned id after id, so a repeated name keeps its highest id.
        for (int i = 0; i < WDXLogConstants::EVENT_COUNT; ++i) {
            eventNames[i] = kEvents[i][0];
            eventCategories[i] = kEvents[i][1];
            eventIds[eventNames[i]] = i;
        }
        for (int i = 0; i < WDXLogConstants::FIELD_COUNT; ++i) {
            fieldNames[i] = kFields[i];
            fieldIds[fieldNames[i]] = i;
        }
    }
};

// Built on first use and never destroyed: the logger may run while the
// process's static objects are being torn down.
const Tables& tables()
{
    static const Tables* t = new Tables;
    return *t;
}

} // namespace

const ZQString& WDXLogConstants::getEventName(int event)
{
    const Tables& t = tables();
    return event >= 0 && event < EVENT_COUNT ? t.eventNames[event] : t.empty;
}

const ZQString& WDXLogConstants::getEventCategory(int event)
{
    const Tables& t = tables();
    return event >= 0 && event < EVENT_COUNT ? t.eventCategories[event] : t.empty;
}

const ZQString& WDXLogConstants::getFieldName(int field)
{
    const Tables& t = tables();
    return field >= 0 && field < FIELD_COUNT ? t.fieldNames[field] : t.empty;
}

int WDXLogConstants::findEvent(const ZQString& name)
{
    const Tables& t = tables();
    auto it = t.eventIds.find(name);
    return it == t.eventIds.end() ? -1 : it->second;
}

int WDXLogConstants::findField(const ZQString& name)
{
    const Tables& t = tables();
    auto it = t.fieldIds.find(name);
    return it == t.fieldIds.end() ? -1 : it->second;
}
