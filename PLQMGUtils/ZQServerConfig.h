// ZQServerConfig: the server configuration of a process: a main XML file
// (ZQ_CONF_FILE, else conf/http.xml beside the program) and, beside it, an
// optional Admin.xml, each read into a tree after the symbol table has been
// built for their directory. Lookups by file number and key path; the main
// file can be written back.
//
// Also the registry entry of a program's configuration path (key
// Software\Norhaven\Kivara\1\<program>, value "Conf") and the "-conf" part
// of a command line.
//
// Threads: no lock. The owner initialises the object before other threads
// use it; afterwards its trees are only read.
#ifndef KVR_PLQMGUTILS_ZQSERVERCONFIG_H
#define KVR_PLQMGUTILS_ZQSERVERCONFIG_H

#include <vector>

#include "PLQMGUtils/ZQConfigNode.h"
#include "PLQMGUtils/ZQString.h"

class ZQServerConfig {
public:
    ZQServerConfig();
    ZQServerConfig(const ZQServerConfig& other) = default;
    ZQServerConfig& operator=(const ZQServerConfig& other) = default;
    ~ZQServerConfig() = default;

    // Finds and reads both files. False, with an error message, when the
    // main file is missing or either file does not read; a tree that was
    // read before is kept when its file no longer reads.
    bool Initialize();

    // 0: the main tree; 1: the Admin.xml tree when there is one, else the
    // main tree.
    ZQConfigNodePtr GetConfigNode(long id);
    // The node at the key path in the main tree, else in the admin tree.
    ZQConfigNodePtr GetConfigNode(std::vector<ZQString>& path);
    // The root of the tree that holds the key path; for a path found in
    // neither, the admin root when an element is "UserList" or
    // "HTTPCommands", else the main root.
    ZQConfigNodePtr GetConfigRootNode(std::vector<ZQString>& path);

    const ZQString& GetConfigFile() const { return m_configFile; }
    const ZQString& GetAltConfigFile() const { return m_altConfigFile; }
    const ZQString& GetConfigDir() const { return m_configDir; }

    // Writes the main tree back (Admin.xml is never written). False when
    // there is no tree or the write fails; the old file then stays.
    bool WriteConfigFile() const;

    // The program's directory followed by conf/server.xml; empty when it
    // cannot be read.
    static ZQString GetDefConfPath();
    // " -conf \"<full path>\"", or empty for an empty, default or too short
    // path.
    static ZQString formatConfPath(const ZQString& path);
    // Reads a program's configuration path from the registry into buffer
    // (size in bytes, terminated); true only for a string value that fits.
    static bool GetConfPath(const ZQString& program, char16_t* buffer, unsigned long size);
    static bool UpdateConfPath(const ZQString& program, const ZQString& path);
    static bool RemoveConfPath(const ZQString& program);

private:
    ZQConfigNodePtr FindSubkey(ZQConfigNodePtr& start, std::vector<ZQString>& path);

    ZQConfigNodePtr m_mainRoot;
    ZQConfigNodePtr m_adminRoot;
    ZQString m_configFile;
    ZQString m_altConfigFile;
    ZQString m_configDir;
};

#endif
