// KVRPluginManager: the core's side of the plug-in contract
// (core/IkvrPluginManager.h). It loads the plug-in libraries of the module
// directory, keeps what they register (factories, loaders, application
// nodes, commands), answers the core's lookups, runs console commands and
// holds the audio-dump settings: the filter list kept in
// AudioDumpFilters.txt of the configuration directory, the dump duration and
// the dump base directory.
//
// The runtime drives its life: initPlugins at start, reload on the reload
// command, shutdown at the end.
//
// Every call into plug-in code (registerPlugins, a loader's load, reload,
// unload and release, a factory's create, destroy and release) runs behind
// one fence: an exception is logged with the library's name and the call
// stands as failed. A library whose registerPlugins fails is skipped: what
// it registered is forgotten and the start goes on without it.
//
// Threads: three re-entrant locks, never held together: the registry lock
// (factories, loaders, libraries), the application lock and the command
// lock. Loaders' load runs under the registry lock and may call back into
// the manager on the same thread. Reload and unload run without it, one
// walk at a time under the reload lock: a loader may wait for a thread of
// its own that asks for codecs or legs meanwhile. Factories' create runs
// under the registry lock, so creations are serialised. The filter list has
// a lock of its own; getFilterUrls hands out a copy taken under it.
//
// Ownership: the instance is made by the first getInstance and never
// destroyed. It owns the library objects and, until shutdown, the
// registered factories, loaders and records.
#ifndef KVR_CORE_PLQMGPLUGINS_H
#define KVR_CORE_PLQMGPLUGINS_H

#include <map>
#include <vector>

#include "PLQMGUtils/KVRTHash.h"
#include "PLQMGUtils/ZQString.h"
#include "PLQMGUtils/ZQThreadAnnotations.h"
#include "PLQMGUtils/ZQThreadOnlyMutex.h"
#include "core/IkvrPluginManager.h"
#include "core/KVRTypes.h"

class ZQDynamicLib;

class KVRPluginManager : public IkvrPluginManager {
public:
    // The manager; the first call makes it, which loads the filter file.
    static KVRPluginManager* getInstance();
    // When a registerPlugins that has not returned is first logged (10 s)
    // and how often after that (30 s); tests shorten them.
    static void setRegistrationWarnings(long firstMs, long repeatMs);

    // IkvrPluginManager
    void registerCodecPluginFactory(const ZQString& codecName, KvrPluginFactory<KVRCodec>* factory) override;
    void registerCallLegPluginFactory(const ZQString& protocol, KvrPluginFactory<KVRCallLeg>* factory) override;
    void registerFilePluginFactory(const ZQString& extension, KvrPluginFactory<KVRFile>* factory) override;
    void registerPluginLoader(KvrPluginLoaderBase* loader) override;
    KVRCallLeg* getNewCallLeg(const ZQString& protocol) override;
    KVRCodecPtr getNewCodec(const ZQString& codecName) override;
    bool hasCodecFactory(const ZQString& codecName) override;
    KVRFile* getNewFile(const ZQString& fileName, unsigned int mode) override;
    void addAppNode(const ZQString& name, KVRAppFunction function, const ZQString& description,
                    const ZQString& arguments) override;
    void addCommandNode(const ZQString& name, KVRCmdFunction function, const ZQString& description,
                        const ZQString& arguments) override;
    bool needToDumpAudioData(const ZQString& text) override;
    ZQString getAudioDumpBasePath() override;
    bool AddAudioDumpConfig(const ZQString& first, const ZQString& second) override;
    std::vector<ZQString> getFilterUrls() override;
    bool saveFilterUrls() override;
    bool clearFilterUrls() override;
    ~KVRPluginManager() override;
    void setCommandArgumentsSecret(const ZQString& name) override;
    // Whether the command's arguments must stay out of the log.
    bool commandArgumentsSecret(const ZQString& name);

    // Loads every library of the directory whose file name contains ".so"
    // and then starts the loaders: 0, 1 when the directory cannot be read,
    // a library fails to load or a loader is missing, or the first non-zero
    // result of a loader's load.
    KVRStatus initPlugins(const ZQString& moduleDir);
    // One library by its full path: 0 loaded and registered, 1 it failed to
    // load, 6 it has no registerPlugins (it is unloaded again).
    KVRStatus loadPlugin(const ZQString& path);
    // Every loader's load, in key order: 0, 1 (a null loader) or the first
    // non-zero result.
    KVRStatus callLoadHandlers();
    // Every loader's reload: 0, or 1 when one was missing or failed.
    KVRStatus reload();
    // Releases the factories, unloads and releases the loaders, unloads the
    // libraries whose loader agreed, and empties the tables. Always 0.
    KVRStatus shutdown();

    KVRStatus addAppInterface(KVRAppInterface* record);
    KVRStatus addCmdInterface(KVRCmdInterface* record);
    KVRAppInterface* getAppInterface(const ZQString& name);
    KVRCmdInterface* getCmdInterface(const ZQString& name);
    // The function of the command of that name (null when none), read under
    // the table's lock: shutdown frees the records while a command started
    // on another thread may still be looking one up.
    KVRCmdFunction getCmdFunction(const ZQString& name);

    // Banner, one entry per record in name order, closing line. Always 0.
    KVRStatus listApps(std::vector<ZQString>& output);
    KVRStatus listCmds(std::vector<ZQString>& output);

    // Runs a console command ("gc" collects the string pool): the
    // command's result, or 6 when it is not registered. On success the
    // output lines are printed on standard output.
    KVRStatus execute(const char* command, const char* arguments, KVRCallLeg* leg);

private:
    KVRPluginManager();
    KVRPluginManager(const KVRPluginManager&) = delete;
    KVRPluginManager& operator=(const KVRPluginManager&) = delete;

    void loadFilterUrls();
    // The library that registered a factory (empty when unknown).
    ZQString ownerOf(const void* factory);
    // Forgets what a library registered: its factories and loader, and the
    // application and command records not in the lists taken before.
    void forgetRegistrations(const ZQString& library, const std::vector<ZQString>& appsBefore,
                             const std::vector<ZQString>& commandsBefore);

    // File name (without directory) of the library being loaded; key of
    // the loader and library tables.
    ZQString m_currentLibrary GUARDED_BY(m_registryLock);
    KVRTHash<KvrPluginFactory<KVRCodec>*> m_codecFactories GUARDED_BY(m_registryLock);
    KVRTHash<KvrPluginFactory<KVRCallLeg>*> m_callLegFactories GUARDED_BY(m_registryLock);
    KVRTHash<KvrPluginFactory<KVRFile>*> m_fileFactories GUARDED_BY(m_registryLock);
    KVRTHash<KvrPluginLoaderBase*> m_loaders GUARDED_BY(m_registryLock);
    KVRTHash<ZQDynamicLib*> m_libraries GUARDED_BY(m_registryLock);
    // Libraries whose loader refused to unload: they stay loaded for good.
    std::vector<ZQDynamicLib*> m_keptLibraries GUARDED_BY(m_registryLock);
    // The library (file name) each factory came from, for the log line of
    // a plug-in call that fails.
    std::map<const void*, ZQString> m_owners GUARDED_BY(m_registryLock);
    KVRTHash<KVRAppInterface*> m_appNodes GUARDED_BY(m_appLock);
    KVRTHash<KVRCmdInterface*> m_commands GUARDED_BY(m_cmdLock);
    // Records replaced by a later one of the same name: a caller may still
    // hold them, so they go only at shutdown.
    std::vector<KVRAppInterface*> m_retiredAppNodes GUARDED_BY(m_appLock);
    std::vector<KVRCmdInterface*> m_retiredCommands GUARDED_BY(m_cmdLock);
    ZQThreadOnlyMutex m_registryLock;
    // One reload at a time, never beside a shutdown; taken before the
    // registry lock, never while holding it.
    ZQThreadOnlyMutex m_reloadLock;
    ZQThreadOnlyMutex m_appLock;
    ZQThreadOnlyMutex m_cmdLock;
    std::vector<ZQString> m_filterUrls GUARDED_BY(m_filterLock);
    ZQThreadOnlyMutex m_filterLock;
};

#endif
