#include "control/plqmg_control_http/common/KVROid.h"

#include <algorithm>

#include "core/KVRConfig.h"
#include "core/PLQMGCallLeg.h"

namespace {

class ConfigTrees : public IKVROidTrees {
public:
    ZQConfigNodePtr getConfigNode(const ZQString& file, std::vector<ZQString>& path) override
    {
        return KVRConfig::getInstance()->GetConfigNode(file, path);
    }
    ZQConfigNodePtr findSubkey(ZQConfigNodePtr& start, std::vector<ZQString>& path) override
    {
        if (!start)
            return ZQConfigNodePtr();
        return KVRConfig::getInstance()->FindSubkey(start, path);
    }
};

// The number's value, saturated (any count beyond the siblings is refused
// alike).
long long numberValue(const ZQString& text)
{
    long long value = 0;
    for (int i = 0; i < text.length(); ++i) {
        value = value * 10 + (text.charAt(i) - u'0');
        if (value > 1000000000LL)
            return 1000000000LL;
    }
    return value;
}

// The pending path's resolution: from the file at first, later from the
// current element.
struct Walker {
    IKVROidTrees& trees;
    const ZQString& file;
    ZQConfigNodePtr current;
    std::vector<ZQString> pending;
    bool first = true;

    ZQConfigNodePtr resolve()
    {
        if (first) {
            first = false;
            return trees.getConfigNode(file, pending);
        }
        return trees.findSubkey(current, pending);
    }
};

// The n-th child named name (n = 0 counts as 1); count is how many such
// children were passed.
ZQConfigNodePtr pickSibling(const ZQConfigNodeList& children, const ZQString& name, long long n, long long& count)
{
    const long long target = std::max(n, 1LL);
    count = 0;
    for (ZQConfigNode* child : children) {
        if (child->getName().equals(name) && ++count == target)
            return ZQConfigNodePtr(child);
    }
    return ZQConfigNodePtr();
}

bool isNameStart(char16_t c)
{
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || c == u'_' || c == u':' || c >= 0x80;
}

void render(const ZQConfigNode* node, ZQString& out)
{
    out += u"<";
    out += node->getName();
    for (const auto& attribute : node->getAttributes()) {
        out += u" ";
        out += attribute.first;
        out += u"=\"";
        out += isSecretName(attribute.first) ? ZQString(u"***") : ZQConfigNode::escape(attribute.second.written);
        out += u"\"";
    }
    out += u">";
    if (!node->isLeaf()) {
        for (const ZQConfigNode* child : node->getChildren())
            render(child, out);
    } else {
        ZQString text = node->getWrittenData();
        if (!text.isEmpty() && isSecretName(node->getName()))
            out += u"***";
        else if (node->isCDATA())
            out += ZQConfigNode::formatCDATA(text);
        else
            out += ZQConfigNode::escape(text);
    }
    out += u"</";
    out += node->getName();
    out += u">";
}

} // namespace

IKVROidTrees& kvrConfigTrees()
{
    // A static of the plug-in's library, gone when the library is unloaded.
    static ConfigTrees trees;
    return trees;
}

std::vector<ZQString> splitOid(const ZQString& oid)
{
    std::vector<ZQString> components;
    int start = 0;
    const int n = oid.length();
    for (int i = 0; i <= n; ++i) {
        if (i == n || oid.charAt(i) == u'.') {
            if (i > start)
                components.push_back(oid.substring(start, i - start));
            start = i + 1;
        }
    }
    return components;
}

bool isOidNumber(const ZQString& component)
{
    if (component.isEmpty())
        return false;
    for (int i = 0; i < component.length(); ++i) {
        char16_t c = component.charAt(i);
        if (c < u'0' || c > u'9')
            return false;
    }
    return true;
}

bool isXmlName(const ZQString& name)
{
    if (name.isEmpty() || !isNameStart(name.charAt(0)))
        return false;
    for (int i = 1; i < name.length(); ++i) {
        char16_t c = name.charAt(i);
        if (!isNameStart(c) && !(c >= u'0' && c <= u'9') && c != u'-' && c != u'.')
            return false;
    }
    return true;
}

KVROidWalk walkOid(IKVROidTrees& trees, const std::vector<ZQString>& components, ZQConfigNodePtr& node)
{
    if (components.size() < 2 || !components[0].equals(ZQString(u"KVR")))
        return KVROidWalk::MALFORMED;
    Walker w{trees, components[1], ZQConfigNodePtr(), {}};
    for (size_t i = 2; i < components.size(); ++i) {
        const ZQString& c = components[i];
        if (!isOidNumber(c)) {
            w.pending.push_back(c);
            continue;
        }
        long long n = numberValue(c);
        if (w.pending.empty())
            return KVROidWalk::MALFORMED;
        ZQConfigNodePtr found = w.resolve();
        if (!found)
            return KVROidWalk::MALFORMED;
        ZQConfigNodePtr parent = found->getParent();
        if (!parent)
            return KVROidWalk::MALFORMED;
        const ZQString name = w.pending.back();
        const ZQConfigNodeList& children = parent->getChildren();
        if (static_cast<long long>(children.size()) < n)
            return KVROidWalk::MALFORMED;
        long long count = 0;
        ZQConfigNodePtr picked = pickSibling(children, name, n, count);
        if (!picked)
            return KVROidWalk::MALFORMED;
        w.current = picked;
        w.pending.clear();
    }
    if (!w.pending.empty() || components.size() == 2)
        node = w.resolve();
    else
        node = w.current;
    return node ? KVROidWalk::FOUND : KVROidWalk::NOT_FOUND;
}

KVROidSetPlan planOidSet(IKVROidTrees& trees, const std::vector<ZQString>& components)
{
    KVROidSetPlan plan;
    if (components.size() < 2 || !components[0].equals(ZQString(u"KVR")))
        return plan;
    Walker w{trees, components[1], ZQConfigNodePtr(), {}};
    for (size_t i = 2; i < components.size(); ++i) {
        const ZQString& c = components[i];
        if (!isOidNumber(c)) {
            w.pending.push_back(c);
            continue;
        }
        const bool last = i + 1 == components.size();
        long long n = numberValue(c);
        ZQConfigNodePtr base = w.current;
        if (w.pending.empty())
            return plan;
        const ZQString name = w.pending.back();
        ZQConfigNodePtr found = w.resolve();
        if (!found) {
            if (last && c.equals(ZQString(u"1"))) {
                if (!base) {
                    plan.result = KVROidWalk::NOT_FOUND;
                    return plan;
                }
                plan.result = KVROidWalk::FOUND;
                plan.addParent = base;
                plan.addName = name;
                plan.addAtOnce = true;
                return plan;
            }
            return plan;
        }
        ZQConfigNodePtr parent = found->getParent();
        if (!parent)
            return plan;
        const ZQConfigNodeList& children = parent->getChildren();
        if (static_cast<long long>(children.size()) < n - 1)
            return plan;
        long long count = 0;
        ZQConfigNodePtr picked = pickSibling(children, name, n, count);
        if (!picked) {
            if (count == n - 1 && last) {
                plan.result = KVROidWalk::FOUND;
                plan.addParent = parent;
                plan.addName = name;
                plan.addAtOnce = true;
            }
            return plan;
        }
        w.current = picked;
        w.pending.clear();
    }
    ZQConfigNodePtr finalBase = w.current;
    std::vector<ZQString> pending = w.pending;
    if (!w.pending.empty() || components.size() == 2)
        plan.existing = w.resolve();
    else
        plan.existing = w.current;
    // Where the element goes when it is missing (or refuses the value).
    if (pending.size() == 1) {
        plan.addParent = finalBase;
        plan.addName = pending[0];
    } else if (pending.size() > 1) {
        plan.addName = pending.back();
        std::vector<ZQString> head(pending.begin(), pending.end() - 1);
        plan.addParent = finalBase ? trees.findSubkey(finalBase, head) : ZQConfigNodePtr();
    }
    plan.result = (plan.existing || plan.addParent) ? KVROidWalk::FOUND : KVROidWalk::NOT_FOUND;
    return plan;
}

ZQString oidTagStatus(const ZQString& oid)
{
    int dot = oid.indexOf(u".");
    ZQString rest = dot >= 0 ? oid.substring(dot + 1, oid.length() - dot - 1) : ZQString();
    // Without a further "." the file and the rest are both the whole text.
    ZQString key = rest.indexOf(u".") >= 0 ? rest : rest + ZQString(u".") + rest;
    return KVRConfig::getInstance()->getXMLTagStatus(key) == KVR_CONFIG_TAG_RESTART ? ZQString(u"RestartRequired")
                                                                                     : ZQString(u"ReloadRequired");
}

ZQString oidXmlText(const ZQConfigNode* node)
{
    ZQString out;
    if (node != nullptr)
        render(node, out);
    return out;
}

bool isSecretName(const ZQString& name)
{
    return KVRIsSecretName(name);
}
