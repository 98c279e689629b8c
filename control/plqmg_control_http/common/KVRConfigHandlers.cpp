#include "control/plqmg_control_http/common/KVRConfigHandlers.h"

#include "control/plqmg_control_http/common/KVROid.h"
#include "core/KVRConfig.h"
#include "core/KVRLogger.h"

namespace {

// The value is checked on a detached element first, so a refused value
// never reaches the tree.
bool valueAccepted(const ZQString& value)
{
    // Characters XML 1.0 does not allow would make a saved file that no
    // reader loads: below U+0020 only tab, line feed and carriage return,
    // no unpaired surrogate, not U+FFFE or U+FFFF.
    for (int i = 0; i < value.length(); ++i) {
        const char16_t c = value.charAt(i);
        if ((c < 0x20 && c != 0x09 && c != 0x0A && c != 0x0D) || c == 0xFFFE || c == 0xFFFF)
            return false;
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= value.length() || value.charAt(i + 1) < 0xDC00 || value.charAt(i + 1) > 0xDFFF)
                return false;
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
    }
    ZQConfigNodePtr probe(new ZQConfigNode(ZQString(u"probe")));
    return probe->setData(value, false, true);
}

void addElement(const ZQConfigNodePtr& parent, const ZQString& name, const ZQString& value)
{
    ZQConfigNodePtr element(new ZQConfigNode(name));
    element->setData(value, false, true);
    parent->addChild(element.Ptr(), -1);
}

} // namespace

bool KVRGetOID::execute(plq::ZQMessagePtr request)
{
    if (isAnswered())
        return false;
    ZQCommand command(*request.Ptr());
    ZQString oid = argText(command, 0);
    ZQString text;
    {
        ZQMutexLock lock(KVRConfig::configLock());
        ZQConfigNodePtr node;
        KVROidWalk walk = walkOid(kvrConfigTrees(), splitOid(oid), node);
        if (walk == KVROidWalk::MALFORMED) {
            replyError("Error parsing OID");
            return false;
        }
        if (walk == KVROidWalk::NOT_FOUND) {
            replyError("Node not found for OID");
            return false;
        }
        text = oidXmlText(node.Ptr());
    }
    logControl(DEBUG, "Command getOID returned SUCCESS, result\n");
    ZQAmfValue record;
    ZQDataArray* data = addData(nullptr, buildResult(record, true, SUCCESS_ID));
    ZQAmfValue result;
    result.setWideString(text);
    data->append("result", result);
    sendResult(record);
    return true;
}

bool KVRSetOIDValue::execute(plq::ZQMessagePtr request)
{
    if (isAnswered())
        return false;
    ZQCommand command(*request.Ptr());
    ZQString oid = argText(command, 0);
    ZQString value = argText(command, 1);
    std::vector<ZQString> components = splitOid(oid);
    if (components.size() < 2 || !components[0].equals(ZQString(u"KVR"))) {
        replyError("Error parsing OID");
        return false;
    }
    {
        ZQMutexLock lock(KVRConfig::configLock());
        KVROidSetPlan plan = planOidSet(kvrConfigTrees(), components);
        if (plan.result == KVROidWalk::MALFORMED) {
            replyError("Error parsing OID");
            return false;
        }
        if (!valueAccepted(value)) {
            replyError("Invalid value");
            return false;
        }
        bool set = false;
        if (plan.existing && !plan.addAtOnce) {
            set = plan.existing->setData(value, false, true);
            if (set)
                logControl(DEBUG, "Command KVRSetOIDValue returned SUCCESS, result\n");
        }
        if (!set) {
            if (!plan.addParent) {
                replyError("Node not found for OID");
                return false;
            }
            // A name the writer could not put into a readable file is refused.
            if (!isXmlName(plan.addName)) {
                replyError("Error parsing OID");
                return false;
            }
            addElement(plan.addParent, plan.addName, value);
        }
    }
    sendTagStatus(oid);
    return true;
}

bool KVRSetOIDAttrib::execute(plq::ZQMessagePtr request)
{
    if (isAnswered())
        return false;
    ZQCommand command(*request.Ptr());
    ZQString oid = argText(command, 0);
    ZQString attribute = argText(command, 1);
    ZQString value = argText(command, 2);
    std::vector<ZQString> components = splitOid(oid);
    if (components.size() < 2 || !components[0].equals(ZQString(u"KVR")) || attribute.isEmpty() ||
        (attribute.charAt(0) >= u'0' && attribute.charAt(0) <= u'9') || !isXmlName(attribute)) {
        replyError("Error Parsing OID");
        return false;
    }
    {
        ZQMutexLock lock(KVRConfig::configLock());
        ZQConfigNodePtr node;
        KVROidWalk walk = walkOid(kvrConfigTrees(), components, node);
        if (walk == KVROidWalk::MALFORMED) {
            replyError("Error Parsing OID");
            return false;
        }
        if (walk == KVROidWalk::NOT_FOUND) {
            replyError("SetAttribute failed");
            return false;
        }
        if (!valueAccepted(value)) {
            replyError("Invalid value");
            return false;
        }
        node->setAttribute(attribute, value);
    }
    logControl(DEBUG, "Command KVRSetOIDAttrib returned SUCCESS, result\n");
    sendTagStatus(oid);
    return true;
}

bool KVRSaveConfig::execute(plq::ZQMessagePtr request)
{
    if (isAnswered())
        return false;
    ZQCommand command(*request.Ptr());
    std::vector<ZQString> components = splitOid(argText(command, 0));
    if (components.empty() || !components[0].equals(ZQString(u"KVR"))) {
        replyError("Invalid Args");
        return false;
    }
    if (components.size() > 2) {
        replyError("Invalid number of items in OID for KVRSaveConfig\n");
        return false;
    }
    ZQString file = components.size() == 2 ? components[1] : ZQString(u"all");
    bool written;
    {
        ZQMutexLock lock(KVRConfig::configLock());
        written = KVRConfig::getInstance()->WriteConfigFile(file);
    }
    if (!written) {
        replyError("Writing to XML failed");
        return false;
    }
    logControl(DEBUG, "Command KVRSaveConfig returned SUCCESS, result\n");
    ZQAmfValue record;
    buildResult(record, true, SUCCESS_ID);
    sendResult(record);
    return true;
}

bool KVRRevertConfigChanges::execute(plq::ZQMessagePtr /*request*/)
{
    if (isAnswered())
        return false;
    bool read;
    {
        ZQMutexLock lock(KVRConfig::configLock());
        read = KVRConfig::getInstance()->Initialize();
    }
    if (!read) {
        replyError("Failed to Re-inittialize config");
        return false;
    }
    logControl(DEBUG, "Command KVRRevertConfigChanges returned SUCCESS, result\n");
    ZQAmfValue record;
    buildResult(record, true, SUCCESS_ID);
    sendResult(record);
    return true;
}
