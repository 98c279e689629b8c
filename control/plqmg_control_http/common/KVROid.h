// Object identifiers of the configuration methods: "KVR", the file
// component, then element components (name or name:value) and number
// components (which sibling of that name). The text is split at "." with
// empty pieces dropped. The walk resolves an identifier to one element of
// the trees it is given; the set walk also tells where a missing element
// may be added.
//
// Threads: the caller's; the caller holds the configuration lock while it
// walks and uses the result.
#ifndef KVR_CONTROL_HTTP_COMMON_KVROID_H
#define KVR_CONTROL_HTTP_COMMON_KVROID_H

#include <vector>

#include "PLQMGUtils/ZQConfigNode.h"
#include "PLQMGUtils/ZQString.h"

// The trees an identifier is walked over.
class IKVROidTrees {
public:
    virtual ~IKVROidTrees() = default;
    // The element at path below the file's document element (the document
    // element for an empty path); null for an unknown file or no match.
    virtual ZQConfigNodePtr getConfigNode(const ZQString& file, std::vector<ZQString>& path) = 0;
    // The same walk from start; null when start is null.
    virtual ZQConfigNodePtr findSubkey(ZQConfigNodePtr& start, std::vector<ZQString>& path) = 0;
};

// The gateway's trees (KVRConfig).
IKVROidTrees& kvrConfigTrees();

std::vector<ZQString> splitOid(const ZQString& oid);
// One or more decimal digits and nothing else.
bool isOidNumber(const ZQString& component);
// True for a name the XML writer can put into a file unchanged.
bool isXmlName(const ZQString& name);

enum class KVROidWalk { FOUND, NOT_FOUND, MALFORMED };
// The walk of "KVRGetOID" and "KVRSetOIDAttrib": FOUND with node set,
// NOT_FOUND, or MALFORMED.
KVROidWalk walkOid(IKVROidTrees& trees, const std::vector<ZQString>& components, ZQConfigNodePtr& node);

// The walk of "KVRSetOIDValue": the element to set (existing) or where to
// add one (parent and name). existing and add may both be set: the caller
// sets the existing element and adds only when that is refused.
struct KVROidSetPlan {
    KVROidWalk result = KVROidWalk::MALFORMED;
    ZQConfigNodePtr existing;
    ZQConfigNodePtr addParent;
    ZQString addName;
    // True when a number component asked for the new element directly.
    bool addAtOnce = false;
};
KVROidSetPlan planOidSet(IKVROidTrees& trees, const std::vector<ZQString>& components);

// "RestartRequired" or "ReloadRequired" for the identifier as written.
ZQString oidTagStatus(const ZQString& oid);

// The element with its attributes and descendants as one line of XML, as
// the file holds it: values in their written form (substitution symbols
// unexpanded, so no expansion of the environment is ever answered), and
// the values (text and attributes) under a name holding "pass", "pswd",
// "secret" or "key" (any case) as "***".
ZQString oidXmlText(const ZQConfigNode* node);

// Whether a configuration name holds "pass", "pswd", "secret" or "key" (any
// case): its values are never shown.
bool isSecretName(const ZQString& name);

#endif
