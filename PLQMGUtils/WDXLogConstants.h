// WDXLogConstants: the vocabulary of the access-style log records: the event
// types with their names and categories, the field names of a record, and
// the scope of the access logs. The file logger and its log configurations
// derive from it.
//
// Threads: the tables are built once, on first use, and only read after;
// any thread.
#ifndef KVR_PLQMGUTILS_WDXLOGCONSTANTS_H
#define KVR_PLQMGUTILS_WDXLOGCONSTANTS_H

#include "PLQMGUtils/ZQString.h"

class WDXLogConstants {
public:
    enum Scope { SCOPE_SERVER = 0, SCOPE_VHOST = 1 };

    enum EventType {
        EVENT_CONNECT_PENDING = 0,
        EVENT_CONNECT = 1,
        EVENT_DISCONNECT = 2,
        EVENT_CONNECT_CONTINUE = 3,
        EVENT_PUBLISH = 4,
        EVENT_UNPUBLISH = 5,
        EVENT_PUBLISH_CONTINUE = 6,
        EVENT_PLAY = 7,
        EVENT_PLAY_CONTINUE = 8,
        EVENT_PAUSE = 9,
        EVENT_UNPAUSE = 10,
        EVENT_CLIENT_PAUSE = 11,
        EVENT_CLIENT_UNPAUSE = 12,
        EVENT_SEEK = 13,
        EVENT_SEEK_2 = 14,
        EVENT_STOP = 15,
        EVENT_RECORD = 16,
        EVENT_RECORDSTOP = 17,
        EVENT_SERVER_START = 18,
        EVENT_SERVER_STOP = 19,
        EVENT_VHOST_START = 20,
        EVENT_VHOST_STOP = 21,
        EVENT_REGISTRY_START = 22,
        EVENT_REGISTRY_STOP = 23,
        EVENT_SERVICE_START = 24,
        EVENT_SERVICE_STOP = 25,
        EVENT_APP_START = 26,
        EVENT_APP_STOP = 27,
        EVENT_SERVICE_REQUEST = 28,
        EVENT_FILENAMETRANSFORM = 31,
        EVENT_LOADSEGMENT = 32,
        EVENT_ACTION = 33,
        EVENT_CODECCHANGE = 34,
        EVENT_AUTH_CONNECT = 35,
        EVENT_AUTH_PLAY = 36,
        EVENT_AUTH_PUBLISH = 37,
        EVENT_AUTH_SEEK = 38,
        EVENT_AUTH_RECORD = 39,
    };

    // Field ids used by the message-family logs and by the logger itself.
    enum FieldId {
        FIELD_X_EVENT = 0,
        FIELD_X_CATEGORY = 1,
        FIELD_DATE = 2,
        FIELD_TIME = 3,
        FIELD_TZ = 4,
        FIELD_X_CTX = 5,
        FIELD_X_PID = 7,
        FIELD_X_STATUS = 15,
        FIELD_X_COMMENT = 42,
    };

    static const int EVENT_COUNT = 40;
    static const int FIELD_COUNT = 54;

    // Names by id; the empty string for an id out of range.
    static const ZQString& getEventName(int event);
    static const ZQString& getEventCategory(int event);
    static const ZQString& getFieldName(int field);
    // The id of a name (case-sensitive; for a repeated name the highest id),
    // or -1 when the table has no such name.
    static int findEvent(const ZQString& name);
    static int findField(const ZQString& name);
};

#endif
