// libFuzzer target: the configuration methods' identifier parser and walks
// on administrator text. The input's first line is the identifier, the
// rest a value; both walks run over a fixed tree, the set walk's plan is
// carried out (value check, set or add), and the element found is rendered
// as the get method answers it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "PLQMGUtils/ZQConfig.h"
#include "control/plqmg_control_http/common/KVROid.h"
#include "core/KVRConfig.h"

namespace {

const char16_t kTree[] =
    u"<SIP><PLQMGConfig><SipPort>5060</SipPort><Profiles><Profile name=\"a\"><Host>h1</Host></Profile>"
    u"<Profile name=\"b\" key=\"k\"><Host>h2</Host></Profile></Profiles><Codec>PCMU</Codec><Codec>PCMA</Codec>"
    u"<Pass>x</Pass></PLQMGConfig></SIP>";

class FuzzTrees : public IKVROidTrees {
public:
    explicit FuzzTrees(ZQConfigNodePtr root) : m_root(root) {}
    ZQConfigNodePtr getConfigNode(const ZQString& file, std::vector<ZQString>& path) override
    {
        if (!file.equalsIgnoreCase(ZQString(u"sip")))
            return ZQConfigNodePtr();
        return findSubkey(m_root, path);
    }
    ZQConfigNodePtr findSubkey(ZQConfigNodePtr& start, std::vector<ZQString>& path) override
    {
        if (!start)
            return ZQConfigNodePtr();
        return m_config.FindSubkey(start, path);
    }

private:
    ZQConfigNodePtr m_root;
    KVRConfig m_config;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4096)
        return 0;
    std::string text(reinterpret_cast<const char*>(data), size);
    size_t nl = text.find('\n');
    ZQString oid(text.substr(0, nl).c_str());
    ZQString value(nl == std::string::npos ? "" : text.substr(nl + 1).c_str());
    ZQConfigNodePtr root = ZQConfig::processString(ZQString(kTree));
    if (!root)
        return 0;
    FuzzTrees trees(root);
    std::vector<ZQString> components = splitOid(oid);
    ZQConfigNodePtr node;
    if (walkOid(trees, components, node) == KVROidWalk::FOUND)
        (void)oidXmlText(node.Ptr());
    KVROidSetPlan plan = planOidSet(trees, components);
    ZQConfigNodePtr probe(new ZQConfigNode(ZQString(u"probe")));
    if (plan.result == KVROidWalk::FOUND && probe->setData(value, false, true)) {
        if (plan.existing && !plan.addAtOnce)
            plan.existing->setData(value, false, true);
        else if (plan.addParent && isXmlName(plan.addName)) {
            ZQConfigNodePtr element(new ZQConfigNode(plan.addName));
            element->setData(value, false, true);
            plan.addParent->addChild(element.Ptr(), -1);
        }
    }
    (void)oidXmlText(root.Ptr());
    return 0;
}
