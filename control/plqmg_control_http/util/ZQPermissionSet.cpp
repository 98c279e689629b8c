#include "control/plqmg_control_http/util/ZQPermissionSet.h"

#include "PLQMGUtils/SockAddrStore.h"
#include "PLQMGUtils/ZQAssert.h"

ZQPermissionSet::ZQPermissionSet() : m_order(u"DA") {}

ZQPermissionSet::~ZQPermissionSet() = default;

void ZQPermissionSet::setAllowList(const ZQString& text)
{
    zqAddRuleList(text, m_allow);
    if (!m_allow.empty())
        m_allow.push_back(SockAddrStore::getLocalhost());
}

void ZQPermissionSet::setDenyList(const ZQString& text)
{
    zqAddRuleList(text, m_deny);
}

void ZQPermissionSet::setOrder(const ZQString& text)
{
    zqSetRuleOrder(text, m_order);
}

void ZQPermissionSet::configure(const ZQConfigNodePtr& node)
{
    ZQString allow;
    ZQString deny;
    ZQString order(u"Deny,Allow");
    ZQConfigNode::GetNodeDataStr(ZQConfigNode::SafeFindNode(node, u"Allow"), allow);
    ZQConfigNode::GetNodeDataStr(ZQConfigNode::SafeFindNode(node, u"Deny"), deny);
    ZQConfigNode::GetNodeDataStr(ZQConfigNode::SafeFindNode(node, u"Order"), order);
    setAllowList(allow);
    setDenyList(deny);
    setOrder(order);
}

bool ZQPermissionSet::inList(const ZQString& name, const ZQFilterList& list) const
{
    const ZQString all(u"all");
    for (const ZQString& entry : list) {
        if (entry.equalsIgnoreCase(all) || entry.equalsIgnoreCase(name))
            return true;
    }
    return false;
}

bool ZQPermissionSet::isAllowed(const ZQMBString& name) const
{
    return isAllowed(ZQString(name.c_str()));
}

bool ZQPermissionSet::isAllowed(const ZQString& name) const
{
    if (!hasRules())
        return true;
    if (m_order.equals(ZQString(u"DA")))
        return !inList(name, m_deny) || inList(name, m_allow);
    if (m_order.equals(ZQString(u"AD")))
        return inList(name, m_allow) && !inList(name, m_deny);
    DumpAssertMessage(__FILE__, __LINE__);
    return true;
}
