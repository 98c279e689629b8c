// The registry store on XML files: <Registry> holding nested
// <Key name="..."> elements, each with <Value name="..." type="..."
// data="..."/> children. Data lives in an attribute, so leading and
// trailing blanks survive.
#include "PLQMGUtils/ZQRegistry.h"

#include <vector>

#include "PLQMGUtils/ZQConfig.h"
#include "PLQMGUtils/ZQConfigNode.h"
#include "PLQMGUtils/ZQException.h"
#include "PLQMGUtils/ZQFileUtil.h"
#include "PLQMGUtils/ZQMBString.h"
#include "PLQMGUtils/ZQThreadOnlyMutex.h"
#include "platform/zqFileSystem.h"

using plq::util::ZQFileUtil;

namespace {

ZQThreadOnlyMutex g_registryMutex;
std::string g_storeDir;

const char16_t kKey[] = u"Key";
const char16_t kValue[] = u"Value";
const char16_t kName[] = u"name";
const char16_t kType[] = u"type";
const char16_t kData[] = u"data";

std::string storePath(ZQRegHive hive)
{
    std::string dir = g_storeDir;
    if (dir.empty()) {
        try {
            ZQMBString cur = ZQFileUtil::getCurDir().toMultiByte();
            dir = std::string(cur.c_str()) + "conf";
        } catch (const ZQException&) {
            return std::string();
        }
    }
    return dir + (hive == ZQ_HKEY_CURRENT_USER ? "/registry.user.xml" : "/registry.xml");
}

// Holds the process lock and the store's lock file for one operation.
class StoreLock {
public:
    explicit StoreLock(const std::string& path) : m_lock(g_registryMutex), m_fd(-1)
    {
        if (path.empty())
            return;
        ZQFileUtil::createFileDir(ZQString(path.c_str()));
        m_fd = zqFsLockFile((path + ".lock").c_str());
    }
    ~StoreLock() { zqFsUnlockFile(m_fd); }
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;
    bool ok() const { return m_fd >= 0; }

private:
    ZQMutexLock m_lock;
    int m_fd;
};

// The store's tree: an empty one when the file does not exist yet, null
// when it exists but cannot be read.
ZQConfigNodePtr loadStore(const std::string& path)
{
    ZQString file(path.c_str());
    if (!ZQFileUtil::fileExists(file)) {
        ZQConfigNodePtr root(new ZQConfigNode(ZQString(u"Registry")));
        root->setStringComparisonCaseInsensitive();
        return root;
    }
    return ZQConfig::processFile(file, true, true);
}

std::vector<ZQString> splitKey(const std::string& keyPath)
{
    std::vector<ZQString> parts;
    std::string::size_type start = 0;
    while (start <= keyPath.size()) {
        std::string::size_type end = keyPath.find('\\', start);
        if (end == std::string::npos)
            end = keyPath.size();
        if (end > start)
            parts.push_back(ZQString(keyPath.substr(start, end - start).c_str()));
        start = end + 1;
    }
    return parts;
}

ZQConfigNodePtr findKey(ZQConfigNodePtr root, const std::string& keyPath, bool create)
{
    ZQConfigNodePtr node = root;
    for (const ZQString& part : splitKey(keyPath)) {
        if (!node)
            break;
        node = node->getNamedNode(ZQString(kKey), part, create);
    }
    return node;
}

// A value by name; the unnamed (default) value is the one without a name.
ZQConfigNodePtr findValue(ZQConfigNodePtr key, const std::string& valueName, bool create)
{
    ZQString name(valueName.c_str());
    if (!name.isEmpty())
        return key->getNamedNode(ZQString(kValue), name, create);
    for (ZQConfigNode* child : key->getNodes(ZQString(kValue))) {
        if (child->getAttribute(ZQString(kName)).isEmpty())
            return ZQConfigNodePtr(child);
    }
    if (!create)
        return ZQConfigNodePtr();
    ZQConfigNodePtr made(new ZQConfigNode(ZQString(kValue)));
    key->addChild(made.Ptr(), -1);
    return made;
}

const char16_t* typeName(ZQRegType type)
{
    switch (type) {
    case ZQ_REG_EXPAND_SZ: return u"REG_EXPAND_SZ";
    case ZQ_REG_DWORD: return u"REG_DWORD";
    default: return u"REG_SZ";
    }
}

ZQRegType typeFromName(const ZQString& name)
{
    if (name.equalsIgnoreCase(ZQString(u"REG_EXPAND_SZ")))
        return ZQ_REG_EXPAND_SZ;
    if (name.equalsIgnoreCase(ZQString(u"REG_DWORD")))
        return ZQ_REG_DWORD;
    return ZQ_REG_SZ;
}

// One operation on a hive's store: the locks held and its tree read for as
// long as the operation lasts; no tree when a lock or the file failed.
class OpenStore {
public:
    explicit OpenStore(ZQRegHive hive) : m_path(storePath(hive)), m_lock(m_path)
    {
        if (m_lock.ok())
            m_root = loadStore(m_path);
    }
    // The key at keyPath; null without a tree or, unless create, such a key.
    ZQConfigNodePtr key(const std::string& keyPath, bool create)
    {
        return m_root ? findKey(m_root, keyPath, create) : ZQConfigNodePtr();
    }
    // The existing value valueName of the existing key at keyPath, null when
    // either is missing; keyOut (if given) receives the key.
    ZQConfigNodePtr value(const std::string& keyPath, const std::string& valueName, ZQConfigNodePtr* keyOut = nullptr)
    {
        ZQConfigNodePtr found = key(keyPath, false);
        if (keyOut != nullptr)
            *keyOut = found;
        return found ? findValue(found, valueName, false) : ZQConfigNodePtr();
    }
    bool save() { return m_root->writeToFile(ZQString(m_path.c_str())); }

private:
    std::string m_path;
    StoreLock m_lock;
    ZQConfigNodePtr m_root;
};

} // namespace

bool zqRegSetValue(ZQRegHive hive, const std::string& keyPath, const std::string& valueName, ZQRegType type,
                   const std::string& data)
{
    OpenStore store(hive);
    ZQConfigNodePtr key = store.key(keyPath, true);
    if (!key)
        return false;
    ZQConfigNodePtr value = findValue(key, valueName, true);
    value->setAttribute(ZQString(kName), ZQString(valueName.c_str()));
    value->setAttribute(ZQString(kType), ZQString(typeName(type)));
    value->setAttribute(ZQString(kData), ZQString(data.c_str()));
    return store.save();
}

bool zqRegQueryValue(ZQRegHive hive, const std::string& keyPath, const std::string& valueName, ZQRegType* type,
                     std::string* data)
{
    OpenStore store(hive);
    ZQConfigNodePtr value = store.value(keyPath, valueName);
    if (!value)
        return false;
    // The written form: the store keeps data exactly as it was set.
    ZQString text;
    ZQString kind;
    value->getWrittenAttribute(ZQString(kData), text);
    value->getWrittenAttribute(ZQString(kType), kind);
    if (type != nullptr)
        *type = typeFromName(kind);
    if (data != nullptr)
        *data = text.toMultiByte().c_str();
    return true;
}

bool zqRegDeleteKey(ZQRegHive hive, const std::string& keyPath, const std::string& subkey)
{
    OpenStore store(hive);
    ZQConfigNodePtr parent = store.key(keyPath, false);
    if (!parent || subkey.empty())
        return false;
    ZQConfigNodePtr key = parent->getNamedNode(ZQString(kKey), ZQString(subkey.c_str()), false);
    if (!key || !key->getNodes(ZQString(kKey)).empty())
        return false;
    parent->removeChild(key.Ptr());
    return store.save();
}

bool zqRegDeleteValue(ZQRegHive hive, const std::string& keyPath, const std::string& valueName)
{
    OpenStore store(hive);
    ZQConfigNodePtr key;
    ZQConfigNodePtr value = store.value(keyPath, valueName, &key);
    if (!value)
        return false;
    key->removeChild(value.Ptr());
    return store.save();
}

void zqRegSetStoreDir(const std::string& dir)
{
    ZQMutexLock lock(g_registryMutex);
    g_storeDir = dir;
}
