// WDXLogSource: what a caller of DiagnosticLogger::logEx and logAuthEvent
// supplies: the value of each field of an access or authorisation record
// that the logger does not compute itself (fields 5 to 53). A source that
// does not know a field returns false and the record shows "-" for it.
//
// WDXLogFieldValues: a source built from stored values, one per field id,
// with an optional fallback source for the fields it has no value for.
//
// Threads: a source is called on the thread that logs the event, outside
// the log's locks.
#ifndef KVR_PLQMGUTILS_WDXLOGSOURCE_H
#define KVR_PLQMGUTILS_WDXLOGSOURCE_H

#include "PLQMGUtils/WDXLogConstants.h"
#include "PLQMGUtils/ZQString.h"

// Virtual operations in the system's slot order: the authorisation-event
// field, then the access field. Not deleted through this interface.
class WDXLogSource {
public:
    virtual bool getAuthEventField(WDXLogConstants::EventType event, int field, ZQString& value, int status,
                                   const void* context, const ZQString& a, const ZQString& b) = 0;
    virtual bool getField(WDXLogConstants::EventType event, int field, ZQString& value, int flag) = 0;

protected:
    ~WDXLogSource() = default;
};

class WDXLogFieldValues : public WDXLogSource {
public:
    explicit WDXLogFieldValues(WDXLogSource* fallback = nullptr) : m_fallback(fallback) {}
    virtual ~WDXLogFieldValues() = default;

    // Stores value for field (ids of 54 and above are ignored), URI-escaped
    // first when escape is set (and the access log escapes fields), then
    // quoted as the access log quotes fields.
    void setField(int field, const ZQString& value, bool escape);

    // Never has authorisation values.
    bool getAuthEventField(WDXLogConstants::EventType, int, ZQString&, int, const void*, const ZQString&,
                           const ZQString&) override
    {
        return false;
    }
    // The stored value, else the fallback's; whether value is non-empty.
    bool getField(WDXLogConstants::EventType event, int field, ZQString& value, int flag) override;

private:
    ZQString m_values[WDXLogConstants::FIELD_COUNT];
    WDXLogSource* m_fallback;
};

#endif
