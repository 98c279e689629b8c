// KVRConfig: the process-wide holder of the gateway's configuration files
// sip.xml, rtmp.xml, plqmg.xml and workflow.xml, with lookup by file name
// and key path, the table of keys whose change needs a restart, and the
// write-back of changed trees.
//
// sip.xml is ZQ_CONF_FILE when that is set, else conf/sip.xml beside the
// program; the other three are looked for in its directory.
//
// Threads: one process-wide configuration lock (configLock, re-entrant),
// taken by the lookups, the write-back and the swap of a reload; a reload
// reads its new trees first and puts them in place under the lock. Code
// that walks or changes a tree (the administration methods) holds the lock
// for the whole of its work.
#ifndef KVR_CORE_KVRCONFIG_H
#define KVR_CORE_KVRCONFIG_H

#include <vector>

#include "PLQMGUtils/ZQConfigNode.h"
#include "PLQMGUtils/ZQThreadOnlyMutex.h"
#include "PLQMGUtils/ZQString.h"

// Whether a change of one key takes effect only after a restart.
enum KVRConfigTagStatus {
    KVR_CONFIG_TAG_RELOAD = 0,
    KVR_CONFIG_TAG_RESTART = 1,
};

// One row of the restart table: a file name and a path prefix (empty: every
// path of that file).
struct KVRConfigRestartKey {
    ZQString file;
    ZQString path;
};

class KVRConfig {
public:
    KVRConfig();
    KVRConfig(const KVRConfig& other) = default;
    KVRConfig& operator=(const KVRConfig& other) = default;
    ~KVRConfig() = default;

    // The instance, made on the first call and never destroyed.
    static KVRConfig* getInstance();

    // Reads the four files. False, with an error message, when sip.xml is
    // missing or a file does not read (the later files are then not read).
    // A tree read before is kept when its file no longer reads, so a broken
    // edit does not take away the loaded configuration.
    bool Initialize();

    // The node at path in the file named file ("sip", "rtmp", "plqmg" or
    // "kvr", "workflow", any case); the document element for an empty
    // path; null for another name, a file without tree or a path not found.
    ZQConfigNodePtr GetConfigNode(ZQString file, std::vector<ZQString>& path);
    // 0 sip, 1 rtmp, 2 workflow, 3 plqmg; another number is reported and
    // gives the sip root.
    ZQConfigNodePtr GetConfigNode(long id);
    // The walk of path from start ("name" or "name:value" elements).
    ZQConfigNodePtr FindSubkey(ZQConfigNodePtr& start, std::vector<ZQString>& path);

    // key is a file name, "." and the element path joined by ".".
    KVRConfigTagStatus getXMLTagStatus(ZQString key);

    // Writes one tree ("sip", "rtmp", "plqmg"/"kvr", "workflow") or, for
    // "all", the four in the order workflow, plqmg, rtmp, sip (all tried;
    // true only when all four were written). False for a tree never read,
    // a failed write (the old file then stays) or another name.
    bool WriteConfigFile(ZQString file) const;

    const ZQString& GetSipConfigFile() const { return m_sipPath; }
    const ZQString& GetRTMPConfigFile() const { return m_rtmpPath; }
    const ZQString& GetKVRConfigFile() const { return m_plqmgPath; }
    const ZQString& GetWorkflowConfigFile() const { return m_workflowPath; }

    static KVRConfig* pinstance;
    // The configuration lock; made on the first call and never destroyed.
    static ZQThreadOnlyMutex& configLock();
    // Ends with a row whose file name is empty.
    static KVRConfigRestartKey restartKeys[6];

private:
    // The root for a file name; null pointer for another name.
    const ZQConfigNodePtr* rootFor(const ZQString& file) const;
    const ZQString* pathFor(const ZQString& file) const;
    bool readOptional(const ZQString& name, ZQString& path, ZQConfigNodePtr& root);

    ZQConfigNodePtr m_sipRoot;
    ZQConfigNodePtr m_rtmpRoot;
    ZQConfigNodePtr m_plqmgRoot;
    ZQConfigNodePtr m_workflowRoot;
    ZQString m_sipPath;
    ZQString m_rtmpPath;
    ZQString m_plqmgPath;
    ZQString m_workflowPath;
    ZQString m_configDir;
};

#endif
