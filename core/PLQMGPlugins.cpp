#include "core/PLQMGPlugins.h"

#include <atomic>
#include <cstdio>
#include <exception>
#include <new>
#include <string>

#include "PLQMGUtils/ZQConditionSignal.h"
#include "PLQMGUtils/ZQConfig.h"
#include "PLQMGUtils/ZQDynamicLib.h"
#include "PLQMGUtils/ZQException.h"
#include "PLQMGUtils/ZQFileUtil.h"
#include "PLQMGUtils/ZQMBString.h"
#include "PLQMGUtils/ZQStrUtil.h"
#include "PLQMGUtils/ZQThread.h"
#include "core/KVRLogger.h"
#include "core/PLQMGBuffer.h"
#include "platform/zqClock.h"
#include "platform/zqFileReplace.h"
#include "platform/zqFileSystem.h"

using plq::util::ZQFileUtil;

namespace {

const char* const kFilterFileName = "AudioDumpFilters.txt";

// The 8-bit form of a text, for log lines and standard output.
#define KVR_MB(text) (text).toMultiByte().c_str()

void kvrAssert(const char* file, int line)
{
    KVRLogger::getInstance()->log(CORE, ERROR, "KVR ASSERT [%s:%d]", file, line);
}

// Runs one call into plug-in code (entry, loader, factory). An exception
// must not cross back into the core, where it would end the gateway with the
// library's name lost: it is logged with the library and the call, and the
// failure value stands for the call's result.
template <class Result, class Call>
Result fenced(const ZQString& library, const char* what, Result failure, Call&& call)
{
    const char* reason = "unknown exception";
    std::string text;
    try {
        return call();
    } catch (const std::exception& e) {
        text = e.what();
        reason = text.c_str();
    } catch (const ZQException& e) {
        text = KVR_MB(e.getReason());
        reason = text.c_str();
    } catch (...) {
    }
    KVRLogger::getInstance()->log(CORE, ERROR, "Plug-in %s: %s threw (%s)\n",
                                  library.isEmpty() ? "(unknown)" : KVR_MB(library), what, reason);
    return failure;
}

// The same for a call without a result.
template <class Call>
void fencedVoid(const ZQString& library, const char* what, Call&& call)
{
    fenced(library, what, false, [&] {
        call();
        return true;
    });
}

// When a registerPlugins that has not returned is first reported, and how
// often after that while the start waits for it.
std::atomic<long> g_registrationWarnFirstMs{10000};
std::atomic<long> g_registrationWarnRepeatMs{30000};

// Watches one registerPlugins call from a thread of its own, so that a
// plug-in that never returns from it is named in the log: a WARNING once
// the first interval has passed, and again after each repeat interval.
// Shared by the loading thread and the watch thread; the last to let go
// deletes it.
class RegistrationWatch {
public:
    // Null when no thread could be started: the call then goes unwatched.
    static RegistrationWatch* start(const ZQString& library)
    {
        auto* watch = new RegistrationWatch(library);
        if (zqCreateThread(0, &RegistrationWatch::run, watch, 0) == 0) {
            delete watch;
            return nullptr;
        }
        return watch;
    }

    // The call has returned: the watch ends without another line.
    void finish()
    {
        {
            ZQMutexLock guard(m_lock);
            m_returned = true;
            m_signal.signalCondition();
        }
        release();
    }

private:
    explicit RegistrationWatch(const ZQString& library)
        : m_lock(false), m_library(library), m_firstMs(g_registrationWarnFirstMs.load()),
          m_repeatMs(g_registrationWarnRepeatMs.load()), m_startMs(zqClockMonotonicMillis())
    {
    }

    static int run(void* argument)
    {
        auto* watch = static_cast<RegistrationWatch*>(argument);
        watch->watch();
        watch->release();
        return 0;
    }

    void watch()
    {
        ZQMutexLock guard(m_lock);
        int64_t warnAt = m_startMs + m_firstMs;
        while (!m_returned) {
            const int64_t now = zqClockMonotonicMillis();
            if (now < warnAt) {
                m_signal.waitForCondition(m_lock, static_cast<long>(warnAt - now));
                continue;
            }
            KVRLogger::getInstance()->log(CORE, WARNING,
                                          "Plug-in %s: registerPlugins has not returned after %lld s; the "
                                          "start waits for it\n",
                                          KVR_MB(m_library), static_cast<long long>((now - m_startMs) / 1000));
            warnAt = now + m_repeatMs;
        }
    }

    void release()
    {
        if (m_refs.fetch_sub(1) == 1)
            delete this;
    }

    ZQThreadOnlyMutex m_lock;
    ZQConditionSignal m_signal;
    bool m_returned GUARDED_BY(m_lock) = false;
    std::atomic<int> m_refs{2};
    const ZQString m_library;
    const long m_firstMs;
    const long m_repeatMs;
    const int64_t m_startMs;
};

ZQString joinPath(const ZQString& dir, const ZQString& name)
{
    ZQString joined = dir;
    if (joined.isEmpty() || !ZQFileUtil::isDirSep(joined.charAt(joined.length() - 1)))
        joined += ZQFileUtil::DIR_SEP;
    joined += name;
    return joined;
}

ZQString filterFilePath()
{
    return joinPath(ZQConfig::doSubstitution(ZQString("${CONF}")), ZQString(kFilterFileName));
}

// The keys of a table, so that a walk survives callbacks that change it.
template <class T>
std::vector<ZQString> keysOf(KVRTHash<T>& table)
{
    std::vector<ZQString> keys;
    for (ZQString key = table.hashFirstKey(); !key.isEmpty(); key = table.hashNextKey())
        keys.push_back(key);
    return keys;
}

template <class T>
void releaseAll(KVRTHash<T*>& table, const std::map<const void*, ZQString>& owners)
{
    for (const ZQString& key : keysOf(table)) {
        T* factory = table.hashFind(key);
        if (factory == nullptr)
            continue;
        auto owner = owners.find(factory);
        fencedVoid(owner != owners.end() ? owner->second : ZQString(), "factory release", [&] { factory->release(); });
    }
    table.hashDestroy();
}

// Drops and releases the factories a library registered (it failed while
// registering).
template <class T>
void forgetOwned(KVRTHash<T*>& table, std::map<const void*, ZQString>& owners, const ZQString& library)
{
    for (const ZQString& key : keysOf(table)) {
        T* factory = table.hashFind(key);
        auto owner = owners.find(factory);
        if (factory != nullptr && owner != owners.end() && owner->second == library) {
            table.hashDelete(key);
            owners.erase(owner);
            fencedVoid(library, "factory release", [&] { factory->release(); });
        }
    }
}

template <class Record>
void deleteRecords(KVRTHash<Record*>& table, std::vector<Record*>& retired)
{
    for (const ZQString& key : keysOf(table))
        delete table.hashFind(key);
    table.hashDestroy();
    for (Record* record : retired)
        delete record;
    retired.clear();
}

// Files the record under its name; a record it replaces is kept aside.
template <class Record>
KVRStatus insertRecord(KVRTHash<Record*>& table, std::vector<Record*>& retired, Record* record)
{
    Record* older = table.hashFind(record->name);
    if (older != nullptr && older != record)
        retired.push_back(older);
    return table.hashInsert(record->name, record);
}

template <class Record>
void listRecords(KVRTHash<Record*>& table, const char* banner, const char* kind, std::vector<ZQString>& output)
{
    output.clear();
    output.push_back(ZQString(banner));
    for (Record* record = table.hashFirst(); record != nullptr; record = table.hashNext()) {
        ZQString entry(kind);
        entry += record->name;
        entry += "\nDescription: ";
        entry += record->description;
        entry += "\nArguments: ";
        entry += record->arguments;
        entry += "\n\n";
        output.push_back(entry);
    }
    output.push_back(ZQString("====================================="));
}

} // namespace

KVRPluginManager* KVRPluginManager::getInstance()
{
    // Never destroyed: threads still running at exit may use it.
    static KVRPluginManager* instance = new KVRPluginManager();
    return instance;
}

void KVRPluginManager::setRegistrationWarnings(long firstMs, long repeatMs)
{
    g_registrationWarnFirstMs.store(firstMs);
    g_registrationWarnRepeatMs.store(repeatMs);
}

KVRPluginManager::KVRPluginManager()
    : m_registryLock(false), m_appLock(false), m_cmdLock(false), m_filterLock(false)
{
    loadFilterUrls();
}

KVRPluginManager::~KVRPluginManager() {}

// --------------------------------------------------------------- loading

KVRStatus KVRPluginManager::initPlugins(const ZQString& moduleDir)
{
    KVRLogger* logger = KVRLogger::getInstance();
    std::vector<ZQFsDirEntry> entries;
    if (!zqFsListDir(moduleDir.toMultiByte().c_str(), entries)) {
        logger->log(CORE, ERROR, "Error Loading Plugins from directory %s\n", KVR_MB(moduleDir));
        return 1;
    }
    for (const ZQFsDirEntry& entry : entries) {
        if (entry.isDir)
            continue;
        // Modules are unversioned, so a plain substring test cannot pick up
        // one library twice through its version links.
        if (entry.name.find(".so") == std::string::npos)
            continue;
        ZQString name(entry.name.c_str());
        ZQString path = joinPath(moduleDir, name);
        if (loadPlugin(path) == 1) {
            logger->log(CORE, ERROR, "Error Loading Plugin %s, Aborting\n", KVR_MB(path));
            return 1;
        }
    }
    return callLoadHandlers();
}

KVRStatus KVRPluginManager::loadPlugin(const ZQString& path)
{
    KVRLogger* logger = KVRLogger::getInstance();
    {
        ZQMutexLock guard(m_registryLock);
        m_currentLibrary = ZQFileUtil::stripPath(path);
    }
    ZQDynamicLib* library = new ZQDynamicLib();
    if (!library->loadLibrary(path, ZQDynamicLib::USER_LIBRARY)) {
        logger->log(CORE, ERROR, "Error Loading plugin %s \n(Error %s)\n", KVR_MB(path),
                    KVR_MB(library->getErrorMsg()));
        delete library;
        return 1;
    }
    KVRRegisterPluginsFunction entry =
        reinterpret_cast<KVRRegisterPluginsFunction>(library->getProcAddress(ZQString(KVR_PLUGIN_ENTRY_NAME)));
    if (entry == nullptr) {
        logger->log(CORE, ERROR, "Error Loading plugin %s, Cannot locate the symbol registerPlugins\n",
                    KVR_MB(path));
        delete library;
        return 6;
    }
    const ZQString name = ZQFileUtil::stripPath(path);
    std::vector<ZQString> appsBefore;
    std::vector<ZQString> commandsBefore;
    {
        ZQMutexLock guard(m_appLock);
        appsBefore = keysOf(m_appNodes);
    }
    {
        ZQMutexLock guard(m_cmdLock);
        commandsBefore = keysOf(m_commands);
    }
    RegistrationWatch* watch = RegistrationWatch::start(name);
    const bool registered = fenced(name, "registerPlugins", false, [&] {
        entry(this);
        return true;
    });
    if (watch != nullptr)
        watch->finish();
    if (!registered) {
        // The gateway goes on without it: what it registered before it
        // failed is forgotten. Its code stays mapped, as a half-made
        // object of it may still be referenced.
        forgetRegistrations(name, appsBefore, commandsBefore);
        logger->log(CORE, ERROR, "Error Loading plugin %s, registerPlugins failed; starting without it\n",
                    KVR_MB(path));
        ZQMutexLock guard(m_registryLock);
        m_keptLibraries.push_back(library);
        return 6;
    }
    ZQMutexLock guard(m_registryLock);
    m_libraries.hashInsert(m_currentLibrary, library);
    return 0;
}

void KVRPluginManager::forgetRegistrations(const ZQString& library, const std::vector<ZQString>& appsBefore,
                                           const std::vector<ZQString>& commandsBefore)
{
    {
        ZQMutexLock guard(m_registryLock);
        forgetOwned(m_codecFactories, m_owners, library);
        forgetOwned(m_callLegFactories, m_owners, library);
        forgetOwned(m_fileFactories, m_owners, library);
        KvrPluginLoaderBase* loader = m_loaders.hashFind(library);
        m_loaders.hashDelete(library);
        if (loader != nullptr)
            fencedVoid(library, "loader release", [&] { loader->release(); });
    }
    auto isNew = [](const std::vector<ZQString>& before, const ZQString& key) {
        for (const ZQString& old : before) {
            if (old == key)
                return false;
        }
        return true;
    };
    {
        ZQMutexLock guard(m_appLock);
        for (const ZQString& key : keysOf(m_appNodes)) {
            if (isNew(appsBefore, key)) {
                m_retiredAppNodes.push_back(m_appNodes.hashFind(key));
                m_appNodes.hashDelete(key);
            }
        }
    }
    ZQMutexLock guard(m_cmdLock);
    for (const ZQString& key : keysOf(m_commands)) {
        if (isNew(commandsBefore, key)) {
            m_retiredCommands.push_back(m_commands.hashFind(key));
            m_commands.hashDelete(key);
        }
    }
}

KVRStatus KVRPluginManager::callLoadHandlers()
{
    KVRLogger* logger = KVRLogger::getInstance();
    ZQMutexLock guard(m_registryLock);
    for (const ZQString& key : keysOf(m_loaders)) {
        KvrPluginLoaderBase* loader = m_loaders.hashFind(key);
        if (loader == nullptr) {
            logger->log(CORE, ERROR, "Error during Load: No plugin-loader found for %s\n", KVR_MB(key));
            return 1;
        }
        int result = fenced(key, "load", 1, [&] { return loader->load(this); });
        if (result != 0) {
            logger->log(CORE, ERROR, "Loading DLL %s fails with error=%d", KVR_MB(key), result);
            return result;
        }
    }
    return 0;
}

KVRStatus KVRPluginManager::reload()
{
    KVRLogger* logger = KVRLogger::getInstance();
    KVRStatus status = 0;
    // The loaders reload without the registry lock: a loader may wait for
    // a thread of its own that asks for codecs or legs meanwhile. The
    // reload lock keeps the loaders from going (shutdown) under it.
    ZQMutexLock serial(m_reloadLock);
    std::vector<std::pair<ZQString, KvrPluginLoaderBase*>> loaders;
    {
        ZQMutexLock guard(m_registryLock);
        for (const ZQString& key : keysOf(m_loaders))
            loaders.emplace_back(key, m_loaders.hashFind(key));
    }
    for (const auto& entry : loaders) {
        const ZQString& key = entry.first;
        KvrPluginLoaderBase* loader = entry.second;
        if (loader == nullptr) {
            logger->log(CORE, ERROR, "Error during Reload: No plugin-loader found for %s\n", KVR_MB(key));
            continue;
        }
        int result = fenced(key, "reload", 1, [&] { return loader->reload(this); });
        if (result != 0) {
            logger->log(CORE, ERROR, "Reloading DLL %s fails with error=%d", KVR_MB(key), result);
            status = 1;
        }
    }
    return status;
}

KVRStatus KVRPluginManager::shutdown()
{
    KVRLogger* logger = KVRLogger::getInstance();
    ZQMutexLock serial(m_reloadLock);
    {
        ZQMutexLock guard(m_registryLock);
        releaseAll(m_codecFactories, m_owners);
        releaseAll(m_callLegFactories, m_owners);
        releaseAll(m_fileFactories, m_owners);
        m_owners.clear();
    }
    // The records point into the libraries about to be unloaded; nobody may
    // find them afterwards. Each table under its own lock, never two.
    {
        ZQMutexLock guard(m_appLock);
        deleteRecords(m_appNodes, m_retiredAppNodes);
    }
    {
        ZQMutexLock guard(m_cmdLock);
        deleteRecords(m_commands, m_retiredCommands);
    }
    // The loaders unload and the libraries go without the registry lock, as
    // in reload: a loader may wait for a thread of its own (the SIP stack
    // thread sending its un-registrations) that asks for codecs or legs
    // meanwhile. Everything is taken out of the tables first, so no lookup
    // finds what is going; the reload lock keeps a reload away until the
    // end.
    struct Going {
        ZQString name;
        KvrPluginLoaderBase* loader;
        ZQDynamicLib* library;
    };
    std::vector<Going> going;
    {
        ZQMutexLock guard(m_registryLock);
        for (const ZQString& key : keysOf(m_libraries)) {
            going.push_back({key, m_loaders.hashFind(key), m_libraries.hashFind(key)});
            m_loaders.hashDelete(key);
            m_libraries.hashDelete(key);
        }
        // Loaders filed under a name that no library carries were never
        // started from a library; they are forgotten with the rest.
        m_loaders.hashDestroy();
        m_currentLibrary.clear();
    }
    for (const Going& entry : going) {
        const ZQString& key = entry.name;
        KvrPluginLoaderBase* loader = entry.loader;
        if (loader != nullptr) {
            int result = fenced(key, "unload", 1, [&] { return loader->unload(this); });
            fencedVoid(key, "loader release", [&] { loader->release(); });
            if (result != 0) {
                // Its code may still run: the library stays loaded, out of
                // the table so that no later shutdown unloads it.
                logger->log(CORE, ERROR, "Unloading DLL %s fails with error=%d", KVR_MB(key), result);
                if (entry.library != nullptr) {
                    ZQMutexLock guard(m_registryLock);
                    m_keptLibraries.push_back(entry.library);
                }
                continue;
            }
            logger->log(CORE, DEBUG, "%s plugin unloaded.\n", KVR_MB(key));
        }
        if (entry.library == nullptr) {
            logger->log(CORE, ERROR, "Library info not found for %s during unload", KVR_MB(key));
            continue;
        }
        entry.library->unloadLibrary();
        delete entry.library;
    }
    return 0;
}

// ------------------------------------------------------------ registration

ZQString KVRPluginManager::ownerOf(const void* factory)
{
    ZQMutexLock guard(m_registryLock);
    auto it = m_owners.find(factory);
    return it != m_owners.end() ? it->second : ZQString();
}

void KVRPluginManager::registerCodecPluginFactory(const ZQString& codecName, KvrPluginFactory<KVRCodec>* factory)
{
    ZQMutexLock guard(m_registryLock);
    m_owners[factory] = m_currentLibrary;
    m_codecFactories.hashInsert(codecName, factory);
}

void KVRPluginManager::registerCallLegPluginFactory(const ZQString& protocol,
                                                    KvrPluginFactory<KVRCallLeg>* factory)
{
    ZQMutexLock guard(m_registryLock);
    m_owners[factory] = m_currentLibrary;
    m_callLegFactories.hashInsert(protocol, factory);
}

void KVRPluginManager::registerFilePluginFactory(const ZQString& extension, KvrPluginFactory<KVRFile>* factory)
{
    ZQMutexLock guard(m_registryLock);
    m_owners[factory] = m_currentLibrary;
    m_fileFactories.hashInsert(extension, factory);
}

void KVRPluginManager::registerPluginLoader(KvrPluginLoaderBase* loader)
{
    ZQMutexLock guard(m_registryLock);
    m_loaders.hashInsert(m_currentLibrary, loader);
}

// ---------------------------------------------------------------- lookups

KVRCallLeg* KVRPluginManager::getNewCallLeg(const ZQString& protocol)
{
    ZQMutexLock guard(m_registryLock);
    KvrPluginFactory<KVRCallLeg>* factory = m_callLegFactories.hashFind(protocol);
    if (factory == nullptr)
        return nullptr;
    return fenced(ownerOf(factory), "call-leg factory", static_cast<KVRCallLeg*>(nullptr),
                  [&] { return factory->create(); });
}

KVRCodecPtr KVRPluginManager::getNewCodec(const ZQString& codecName)
{
    ZQMutexLock guard(m_registryLock);
    KvrPluginFactory<KVRCodec>* factory = m_codecFactories.hashFind(codecName);
    if (factory == nullptr)
        return KVRCodecPtr();
    return KVRCodecPtr(fenced(ownerOf(factory), "codec factory", static_cast<KVRCodec*>(nullptr),
                              [&] { return factory->create(); }));
}

bool KVRPluginManager::hasCodecFactory(const ZQString& codecName)
{
    ZQMutexLock guard(m_registryLock);
    return m_codecFactories.hashFind(codecName) != nullptr;
}

KVRFile* KVRPluginManager::getNewFile(const ZQString& fileName, unsigned int mode)
{
    KVRLogger* logger = KVRLogger::getInstance();
    // The extension follows the last "." of the file's own name, so dots in
    // directory names or in the name itself do not matter.
    ZQString baseName = ZQFileUtil::stripPath(fileName);
    int dot = baseName.lastIndexOf(u'.');
    if (dot < 0) {
        logger->log(CORE, ERROR, "Invalid Format\n");
        return nullptr;
    }
    ZQString extension = baseName.substring(dot + 1, baseName.length());
    ZQMutexLock guard(m_registryLock);
    KvrPluginFactory<KVRFile>* factory = m_fileFactories.hashFind(extension);
    KVRFile* file = factory != nullptr ? fenced(ownerOf(factory), "file factory", static_cast<KVRFile*>(nullptr),
                                                [&] { return factory->create(); })
                                       : nullptr;
    if (file == nullptr) {
        logger->log(CORE, ERROR, "File Format %s not registered\n", KVR_MB(extension));
        return nullptr;
    }
    if (file->openFile(fileName, mode) != 0) {
        logger->log(CORE, ERROR, "Error opening file %s\n", KVR_MB(fileName));
        // Freed by the plug-in that made it.
        fenced(ownerOf(factory), "file factory destroy", 1, [&] { return factory->destroy(file); });
        return nullptr;
    }
    return file;
}

void KVRPluginManager::addAppNode(const ZQString& name, KVRAppFunction function, const ZQString& description,
                                  const ZQString& arguments)
{
    KVRAppInterface* record = new (std::nothrow) KVRAppInterface{name, function, description, arguments};
    if (record != nullptr)
        addAppInterface(record);
}

void KVRPluginManager::addCommandNode(const ZQString& name, KVRCmdFunction function, const ZQString& description,
                                      const ZQString& arguments)
{
    KVRCmdInterface* record = new (std::nothrow) KVRCmdInterface{name, function, description, arguments};
    if (record != nullptr)
        addCmdInterface(record);
}

KVRStatus KVRPluginManager::addAppInterface(KVRAppInterface* record)
{
    if (record == nullptr) {
        kvrAssert(__FILE__, __LINE__);
        return 1;
    }
    ZQMutexLock guard(m_appLock);
    return insertRecord(m_appNodes, m_retiredAppNodes, record);
}

KVRStatus KVRPluginManager::addCmdInterface(KVRCmdInterface* record)
{
    if (record == nullptr) {
        kvrAssert(__FILE__, __LINE__);
        return 1;
    }
    ZQMutexLock guard(m_cmdLock);
    return insertRecord(m_commands, m_retiredCommands, record);
}

void KVRPluginManager::setCommandArgumentsSecret(const ZQString& name)
{
    ZQMutexLock guard(m_cmdLock);
    KVRCmdInterface* record = m_commands.hashFind(name);
    if (record != nullptr)
        record->secretArguments = true;
}

bool KVRPluginManager::commandArgumentsSecret(const ZQString& name)
{
    ZQMutexLock guard(m_cmdLock);
    KVRCmdInterface* record = m_commands.hashFind(name);
    return record != nullptr && record->secretArguments;
}

KVRAppInterface* KVRPluginManager::getAppInterface(const ZQString& name)
{
    ZQMutexLock guard(m_appLock);
    return m_appNodes.hashFind(name);
}

KVRCmdInterface* KVRPluginManager::getCmdInterface(const ZQString& name)
{
    ZQMutexLock guard(m_cmdLock);
    return m_commands.hashFind(name);
}

KVRCmdFunction KVRPluginManager::getCmdFunction(const ZQString& name)
{
    ZQMutexLock guard(m_cmdLock);
    KVRCmdInterface* record = m_commands.hashFind(name);
    return record != nullptr ? record->function : nullptr;
}

KVRStatus KVRPluginManager::listApps(std::vector<ZQString>& output)
{
    ZQMutexLock guard(m_appLock);
    listRecords(m_appNodes, "========= KVR Application Nodes =========", "AppNode: ", output);
    return 0;
}

KVRStatus KVRPluginManager::listCmds(std::vector<ZQString>& output)
{
    ZQMutexLock guard(m_cmdLock);
    listRecords(m_commands, "========= KVR Commands =========", "Command: ", output);
    return 0;
}

KVRStatus KVRPluginManager::execute(const char* command, const char* arguments, KVRCallLeg* leg)
{
    KVRLogger* logger = KVRLogger::getInstance();
    if (command == nullptr) {
        kvrAssert(__FILE__, __LINE__);
        return 6;
    }
    std::string name(command);
    if (name == "gc") {
        logger->log(CORE, DEBUG, "Collecting Garbage\n");
        ZQStrUtil::collectGarbage();
        return 0;
    }
    logger->log(CORE, DEBUG, "Executing Command %s\n", command);
    KVRCmdInterface* record = getCmdInterface(ZQString(command));
    if (record == nullptr || record->function == nullptr) {
        logger->log(CORE, ERROR, "Command %s not found\n", command);
        std::printf("Command %s not found\n", command);
        std::fflush(stdout);
        return 6;
    }
    std::vector<ZQString> output;
    const char* argumentText = arguments != nullptr ? arguments : "";
    KVRStatus status = record->function(leg, ZQString(argumentText), output);
    if (status == 0) {
        logger->log(CORE, DEBUG, "Command %s(%s) returned SUCCESS\n", command,
                    record->secretArguments ? "***" : argumentText);
        // Each element is one line for the person at the console: it ends
        // with a line feed unless it already does. The elements themselves
        // stay as they are, since other callers read them one by one.
        for (const ZQString& line : output) {
            std::fputs(KVR_MB(line), stdout);
            if (line.isEmpty() || line.charAt(line.length() - 1) != u'\n')
                std::fputc('\n', stdout);
        }
        std::fflush(stdout);
    }
    return status;
}

// ------------------------------------------------------------- audio dumps

bool KVRPluginManager::needToDumpAudioData(const ZQString& text)
{
    // Read once: later changes of the symbol need a restart.
    static const int duration = ZQConfig::doSubstitution(ZQString("${SERVER.DUMPAUDIO.DURATION}")).atoi();
    if (duration == 0)
        return false;
    ZQMutexLock guard(m_filterLock);
    for (const ZQString& filter : m_filterUrls) {
        if (text.indexOf(filter.c_str()) >= 0)
            return true;
    }
    return false;
}

ZQString KVRPluginManager::getAudioDumpBasePath()
{
    // Never destroyed: leg threads still running at exit may ask.
    static ZQThreadOnlyMutex* cacheLock = new ZQThreadOnlyMutex(false);
    static ZQString* cachedPath = new ZQString();
    ZQString& cached = *cachedPath;
    ZQMutexLock guard(*cacheLock);
    if (cached.isEmpty()) {
        ZQString root = ZQConfig::doSubstitution(ZQString("${ROOT}"));
        ZQString base = ZQConfig::doSubstitution(ZQString("${SERVER.DUMPAUDIO.BASEPATH}"));
        ZQString joined = root;
        joined += ZQFileUtil::DIR_SEP;
        joined += base;
        ZQString canonical;
        if (ZQFileUtil::fullpath(canonical, joined) != nullptr)
            cached = canonical;
    }
    return cached;
}

bool KVRPluginManager::AddAudioDumpConfig(const ZQString& first, const ZQString& second)
{
    ZQString filter("/");
    filter += first;
    filter += "/";
    if (!second.isEmpty())
        filter += second;
    ZQMutexLock guard(m_filterLock);
    for (const ZQString& existing : m_filterUrls) {
        if (existing.equalsIgnoreCase(filter))
            return false;
    }
    m_filterUrls.push_back(filter);
    return true;
}

std::vector<ZQString> KVRPluginManager::getFilterUrls()
{
    ZQMutexLock guard(m_filterLock);
    return m_filterUrls;
}

bool KVRPluginManager::saveFilterUrls()
{
    ZQString conf = ZQConfig::doSubstitution(ZQString("${CONF}"));
    if (!ZQFileUtil::dirExists(conf))
        return false;
    std::string text;
    {
        ZQMutexLock guard(m_filterLock);
        for (const ZQString& filter : m_filterUrls) {
            // Lines end in CR LF, as the file has always been written.
            text += KVR_MB(filter);
            text += "\r\n";
        }
    }
    // Written aside and renamed over the old file: a crash mid-write leaves
    // the previous list, never an empty or truncated one.
    return zqReplaceFile(KVR_MB(filterFilePath()), text.data(), text.size());
}

bool KVRPluginManager::clearFilterUrls()
{
    ZQMutexLock guard(m_filterLock);
    m_filterUrls.clear();
    return true;
}

void KVRPluginManager::loadFilterUrls()
{
    ZQString conf = ZQConfig::doSubstitution(ZQString("${CONF}"));
    if (!ZQFileUtil::dirExists(conf))
        return;
    FILE* stream = ZQFileUtil::fopen(filterFilePath(), ZQString("rb"));
    if (stream == nullptr)
        return;
    std::vector<ZQString> urls;
    std::string line;
    int c;
    auto takeLine = [&]() {
        // Reading in text mode maps CR LF to one line end.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty())
            urls.push_back(ZQString(line.c_str()));
        line.clear();
    };
    while ((c = std::fgetc(stream)) != EOF) {
        if (c == '\n')
            takeLine();
        else
            line.push_back(static_cast<char>(c));
    }
    takeLine();
    ZQFileUtil::fclose(stream);
    ZQMutexLock guard(m_filterLock);
    m_filterUrls.insert(m_filterUrls.end(), urls.begin(), urls.end());
}
