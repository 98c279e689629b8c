// ZQPermissionSet: an allow list, a deny list and an order that decide
// whether a name (a method name, or an address applied by the socket
// factory's filter) is permitted. A non-empty allow list always also holds
// the local host's address text, so local tools get in by default.
//
// Threads: a plain value; configure it before other threads read it.
#ifndef KVR_CONTROL_UTIL_ZQPERMISSIONSET_H
#define KVR_CONTROL_UTIL_ZQPERMISSIONSET_H

#include "PLQMGUtils/ZQConfigNode.h"
#include "PLQMGUtils/ZQMBString.h"
#include "control/plqmg_control_http/util/ZQRuleText.h"

class ZQPermissionSet {
public:
    ZQPermissionSet();
    virtual ~ZQPermissionSet();

    // Appends the text's entries; then, when the list is not empty, the local
    // host's address text.
    void setAllowList(const ZQString& text);
    void setDenyList(const ZQString& text);
    void setOrder(const ZQString& text);
    // Children Allow, Deny and Order (default "Deny,Allow"); absent or empty
    // children keep the defaults.
    void configure(const ZQConfigNodePtr& node);

    bool hasRules() const { return !m_allow.empty() || !m_deny.empty(); }
    bool isAllowed(const ZQMBString& name) const;
    bool isAllowed(const ZQString& name) const;
    // True when an entry is "all" or equals name, without regard to case.
    virtual bool inList(const ZQString& name, const ZQFilterList& list) const;

    const ZQFilterList& getAllowList() const { return m_allow; }
    const ZQFilterList& getDenyList() const { return m_deny; }
    const ZQString& getOrder() const { return m_order; }

private:
    ZQFilterList m_allow;
    ZQFilterList m_deny;
    ZQString m_order;
};

#endif
