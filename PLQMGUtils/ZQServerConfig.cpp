// The server configuration files and the registry entry of a program's
// configuration path.
#include "PLQMGUtils/ZQServerConfig.h"

#include <cstring>
#include <string>

#include "PLQMGUtils/DiagnosticLogger.h"
#include "PLQMGUtils/DiagnosticMessage.h"
#include "PLQMGUtils/ZQAssert.h"
#include "PLQMGUtils/ZQConfig.h"
#include "PLQMGUtils/ZQEnv.h"
#include "PLQMGUtils/ZQException.h"
#include "PLQMGUtils/ZQFileUtil.h"
#include "PLQMGUtils/ZQLocaleString.h"
#include "PLQMGUtils/ZQMBString.h"
#include "PLQMGUtils/ZQRegistry.h"

using plq::util::ZQFileUtil;

namespace {

// Loads a main XML configuration and an optional Admin.xml into two trees and answers lookups over
// them, the main tree first. Initialize has to run before the lookups, because it fills both roots
// and the file path that WriteConfigFile writes to. The static methods need no object: they turn a
// configuration path into a command-line argument, or keep it in the registry under one key per
// program. UpdateConfPath and GetConfPath meet only when both arrive at the same program name.
const int kFacilityCore = 258;
const int kMsgFileNotFound = static_cast<int>(0xC0000460);
const int kMsgFileUnreadable = static_cast<int>(0xC0000461);

// The key that holds the programs' keys; a program's key is this, '\' and
// its name.
const char kProductKey[] = "Software\\Norhaven\\Kivara\\1";
const char kConfValue[] = "Conf";

void logError(int id, const ZQString& parameter)
{
    DiagnosticLogger::Instance()->log(ErrorMessage(kFacilityCore, id, parameter), nullptr);
}

// The text before the last separator, or the whole path when it has none.
ZQString directoryOf(const ZQString& path)
{
    int sep = path.lastIndexOf(ZQFileUtil::DIR_SEP);
    return sep < 0 ? path : path.substring(sep);
}

} // namespace

ZQServerConfig::ZQServerConfig() = default;

bool ZQServerConfig::Initialize()
{
    m_configFile = zqGetEnv(ZQLocaleString("ZQ_CONF_FILE")).toZQString();
    if (m_configFile.isEmpty()) {
        ZQString confDir;
        ZQString file;
        try {
            ZQFileUtil::resolvePath(ZQFileUtil::getCurDir(), ZQString(u"conf"), confDir, false, false);
        } catch (const ZQException&) {
            // A failure here is not final: the relative folder name takes over, and the existence
            // check below decides.
            confDir = ZQString(u"conf");
        }
        ZQFileUtil::resolvePath(confDir, ZQString(u"http.xml"), file, false, false);
        m_configFile = file;
    }
    if (!ZQFileUtil::fileExists(m_configFile)) {
        logError(kMsgFileNotFound, m_configFile);
        return false;
    }
    m_configDir = directoryOf(m_configFile);
    ZQConfig::initialize(m_configDir);

    // A file that no longer reads keeps the tree read before: a broken edit
    // must not take away a working configuration.
    ZQConfigNodePtr main = ZQConfig::processFile(m_configFile, true, false);
    if (main)
        m_mainRoot = main;

    m_altConfigFile = m_configDir + ZQFileUtil::DIR_SEP + u"Admin.xml";
    if (ZQFileUtil::fileExists(m_altConfigFile)) {
        // Admin.xml is read even when the main file has just failed, so a good edit of it still
        // takes effect. If both fail, only the Admin.xml message is logged, because this branch
        // returns first.
        ZQConfigNodePtr admin = ZQConfig::processFile(m_altConfigFile, true, false);
        if (!admin) {
            logError(kMsgFileUnreadable, ZQString(u"Admin.xml"));
            return false;
        }
        m_adminRoot = admin;
    }
    if (!main) {
        logError(kMsgFileUnreadable, ZQString(u"Server.xml"));
        return false;
    }
    return true;
}

ZQConfigNodePtr ZQServerConfig::GetConfigNode(long id)
{
    if (id == 0)
        return m_mainRoot;
    // Without an admin tree the main one stands in, so a caller asking for 1 need not test for
    // Admin.xml.
    if (id == 1)
        return m_adminRoot ? m_adminRoot : m_mainRoot;
    // Any other id yields the main tree; the assertion is raised only when two trees exist and the
    // id could have meant either.
    if (m_adminRoot)
        DumpAssertMessage("PLQMGUtils/ZQServerConfig", 125);
    return m_mainRoot;
}

ZQConfigNodePtr ZQServerConfig::FindSubkey(ZQConfigNodePtr& start, std::vector<ZQString>& path)
{
    return ZQConfig::findNode(start, path);
}

ZQConfigNodePtr ZQServerConfig::GetConfigNode(std::vector<ZQString>& path)
{
    ZQConfigNodePtr node = FindSubkey(m_mainRoot, path);
    if (!node)
        node = FindSubkey(m_adminRoot, path);
    return node;
}

ZQConfigNodePtr ZQServerConfig::GetConfigRootNode(std::vector<ZQString>& path)
{
    ZQConfigNodePtr node = FindSubkey(m_mainRoot, path);
    if (!node)
        node = FindSubkey(m_adminRoot, path);
    if (node) {
        // The root is found by climbing from the node, so the result is the tree that really holds
        // it, whichever lookup succeeded.
        while (node->getParent())
            node = node->getParent();
        return node;
    }
    // Nothing matched, so the key names decide where such an entry belongs. The result is null
    // when an admin key is named but no Admin.xml has been read.
    for (const ZQString& key : path) {
        ZQString name;
        ZQString value;
        ZQConfig::parseKey(key, name, value);
        if (name.equalsIgnoreCase(ZQString(u"UserList")) || name.equalsIgnoreCase(ZQString(u"HTTPCommands")))
            return m_adminRoot;
    }
    return m_mainRoot;
}

bool ZQServerConfig::WriteConfigFile() const
{
    if (!m_mainRoot)
        return false;
    return m_mainRoot->writeToFile(m_configFile);
}

ZQString ZQServerConfig::GetDefConfPath()
{
    try {
        ZQString dir = ZQFileUtil::getCurDir();
        return dir + u"conf" + ZQFileUtil::DIR_SEP + u"server.xml";
    } catch (const ZQException&) {
        return ZQString();
    }
}

ZQString ZQServerConfig::formatConfPath(const ZQString& path)
{
    if (path.isEmpty() || path == GetDefConfPath())
        return ZQString();
    ZQString p(path);
    p.trim();
    // The length test keeps a lone quote from counting as both the opening and the closing one.
    // substring takes a start and a count, so length - 2 drops one quote at each end.
    if (p.length() >= 2 && p.charAt(0) == u'"' && p.charAt(p.length() - 1) == u'"') {
        p = p.substring(1, p.length() - 2);
        p.trim();
    }
    // Measured without the quotes: "a.x" in quotes has five characters but only three here, and
    // gives an empty result.
    if (p.length() < 5)
        return ZQString();
    ZQString resolved;
    try {
        if (!ZQFileUtil::resolvePath(ZQFileUtil::getCurDir(), p, resolved, true, true))
            return ZQString();
    } catch (const ZQException&) {
        return ZQString();
    }
    return ZQString(u" -conf \"") + resolved + u"\"";
}

bool ZQServerConfig::GetConfPath(const ZQString& program, char16_t* buffer, unsigned long size)
{
    if (buffer == nullptr || size < sizeof(char16_t))
        return false;
    // From here on a failed call leaves an empty string in the buffer; the earlier return leaves
    // it untouched.
    buffer[0] = 0;
    ZQString name(program);
    int sep = name.lastIndexOf(ZQFileUtil::DIR_SEP);
    if (sep >= 0) {
        // The name is cut out between the last separator and ".exe". With '/' as separator,
        // /opt/kv/http.exe has sep 7 and exe 12, so substring(8, 4) gives "http". An ".exe" inside
        // a folder name lies before sep and is ignored. A program given without a separator is
        // used unchanged, extension included.
        int exe = name.lastIndexOf(u".exe");
        int end = exe > sep ? exe : name.length();
        name = name.substring(sep + 1, end - sep - 1);
    }
    std::string key = std::string(kProductKey) + "\\" + name.toMultiByte().c_str();
    ZQRegType type = ZQ_REG_SZ;
    std::string data;
    if (!zqRegQueryValue(ZQ_HKEY_LOCAL_MACHINE, key, kConfValue, &type, &data))
        return false;
    if (type != ZQ_REG_SZ && type != ZQ_REG_EXPAND_SZ)
        return false;
    ZQString text(data.c_str());
    // size counts bytes, not characters: a path of 15 characters needs (15 + 1) * 2 = 32 bytes. A
    // path that does not fit is refused, never cut short.
    unsigned long needed = (static_cast<unsigned long>(text.length()) + 1) * sizeof(char16_t);
    if (needed > size)
        return false;
    std::memcpy(buffer, text.c_str(), needed);
    return true;
}

bool ZQServerConfig::UpdateConfPath(const ZQString& program, const ZQString& path)
{
    // The program name goes into the key as given, with no folder or ".exe" removed, so callers
    // pass the bare name that GetConfPath will look for.
    std::string key = std::string(kProductKey) + "\\" + program.toMultiByte().c_str();
    return zqRegSetValue(ZQ_HKEY_LOCAL_MACHINE, key, kConfValue, ZQ_REG_EXPAND_SZ, path.toMultiByte().c_str());
}

bool ZQServerConfig::RemoveConfPath(const ZQString& program)
{
    // Removes the program's whole key, so any other values stored under it go as well.
    return zqRegDeleteKey(ZQ_HKEY_LOCAL_MACHINE, kProductKey, program.toMultiByte().c_str());
}
