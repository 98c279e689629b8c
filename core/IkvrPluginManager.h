// The contract between the core and every plug-in library.
//
// A plug-in exports the C function registerPlugins; the core calls it once,
// right after loading the library, with its plug-in manager seen through
// IkvrPluginManager. In it the plug-in only registers: factories of call
// legs, codecs and files, at most one loader, application nodes and console
// commands. It starts nothing there; its loader's load does that once every
// library of the module directory has been registered.
//
// The core and every plug-in compile these classes from this one header, so
// the order of the virtual operations below is fixed: do not reorder, insert
// or remove any.
//
// Ownership across the library boundary: factories and loaders are made by
// the plug-in and belong to the manager from registration until shut-down;
// the manager never deletes them itself but calls their release, so the
// deletion runs in the plug-in's own code. A leg made by a factory belongs
// to the call-leg manager and is deleted through its virtual destructor; a
// codec goes when its last KVRCodecPtr lets go; a file belongs to whoever
// asked for it. The application and command records are made by the manager
// from copies of the texts passed, so a plug-in may pass temporaries; the
// functions they point to must stay valid until the library is unloaded.
//
// No exception may cross this interface: every operation reports through
// its result.
#ifndef KVR_CORE_IKVRPLUGINMANAGER_H
#define KVR_CORE_IKVRPLUGINMANAGER_H

#include <vector>

#include "PLQMGUtils/ZQString.h"
#include "core/KVRCodec.h"
#include "core/KVRTypes.h"

class KVRCallLeg;
class KVRFile;

// An application node: runs on the leg's thread with the node's argument
// text (already substituted by the workflow).
typedef KVRStatus (*KVRAppFunction)(KVRCallLeg* leg, ZQString& arguments);

// A command: leg is null when the command does not come from a leg; result
// lines are appended to output. 0 for success.
typedef KVRStatus (*KVRCmdFunction)(KVRCallLeg* leg, const ZQString& arguments, std::vector<ZQString>& output);

// Makes and destroys products of type X (KVRCallLeg, KVRCodec, KVRFile)
// with the plug-in's own allocator.
template <class X>
class KvrPluginFactory {
public:
    // A new X, or null on failure.
    virtual X* create() = 0;
    // Deletes the factory; the deletion runs in the plug-in that made it.
    virtual void release() { delete this; }
    // Deletes an X made by this factory through its virtual destructor;
    // returns 0.
    virtual int destroy(X* product) = 0;
    virtual ~KvrPluginFactory() {}
};

// A plug-in's start and stop. The base versions do nothing and return 0.
class IkvrPluginManager;
class KvrPluginLoaderBase {
public:
    // 0 = started; anything else aborts the gateway's start.
    virtual int load(IkvrPluginManager* /*manager*/) { return 0; }
    // 0 = stopped, the library may be unloaded; anything else keeps it
    // loaded.
    virtual int unload(IkvrPluginManager* /*manager*/) { return 0; }
    // 0 = success.
    virtual int reload(IkvrPluginManager* /*manager*/) { return 0; }
    // Deletes the loader; the deletion runs in the plug-in that made it.
    virtual void release() { delete this; }
    virtual ~KvrPluginLoaderBase() {}
};

// A registered application node. The name is the case-sensitive key.
struct KVRAppInterface {
    ZQString name;
    KVRAppFunction function;
    ZQString description;
    ZQString arguments;
};

// A registered command; as above. With secretArguments the argument text
// may hold a password: the core logs the command's name alone.
struct KVRCmdInterface {
    ZQString name;
    KVRCmdFunction function;
    ZQString description;
    ZQString arguments;
    bool secretArguments = false;
};

class IkvrPluginManager {
public:
    // Registration: a name that is taken already gets the new factory (the
    // older one is forgotten, not released).
    virtual void registerCodecPluginFactory(const ZQString& codecName, KvrPluginFactory<KVRCodec>* factory) = 0;
    virtual void registerCallLegPluginFactory(const ZQString& protocol, KvrPluginFactory<KVRCallLeg>* factory) = 0;
    virtual void registerFilePluginFactory(const ZQString& extension, KvrPluginFactory<KVRFile>* factory) = 0;
    // One loader per library: a second replaces the first.
    virtual void registerPluginLoader(KvrPluginLoaderBase* loader) = 0;

    // A new leg of the protocol, or null.
    virtual KVRCallLeg* getNewCallLeg(const ZQString& protocol) = 0;
    // A new codec of that name; empty when none can be made.
    virtual KVRCodecPtr getNewCodec(const ZQString& codecName) = 0;
    // A file of the format named by the file name's extension, opened with
    // the mode (1 play, 2 record); null when it cannot be made or opened.
    virtual KVRFile* getNewFile(const ZQString& fileName, unsigned int mode) = 0;

    virtual void addAppNode(const ZQString& name, KVRAppFunction function, const ZQString& description,
                            const ZQString& arguments) = 0;
    virtual void addCommandNode(const ZQString& name, KVRCmdFunction function, const ZQString& description,
                                const ZQString& arguments) = 0;

    // Audio dumps: whether the text selects a dump, and where dumps go.
    virtual bool needToDumpAudioData(const ZQString& text) = 0;
    virtual ZQString getAudioDumpBasePath() = 0;
    // Adds the filter "/first/second" ("/first/" when second is empty);
    // false when it exists already (ignoring case).
    virtual bool AddAudioDumpConfig(const ZQString& first, const ZQString& second) = 0;
    virtual std::vector<ZQString> getFilterUrls() = 0;
    virtual bool saveFilterUrls() = 0;
    virtual bool clearFilterUrls() = 0;

    // Never called by a plug-in.
    virtual ~IkvrPluginManager() {}

    // Marks the registered command's arguments as secret (see
    // KVRCmdInterface); nothing for an unknown name.
    virtual void setCommandArgumentsSecret(const ZQString& /*name*/) {}

    // Whether a codec of that name can be asked for: a factory is
    // registered under it. Answered from the registry; no codec is made.
    virtual bool hasCodecFactory(const ZQString& codecName) = 0;
};

// The entry point every plug-in library exports (and defines with exactly
// this signature, so it gets C linkage from this declaration).
extern "C" {
typedef void (*KVRRegisterPluginsFunction)(IkvrPluginManager* manager);
void registerPlugins(IkvrPluginManager* manager);
}

#define KVR_PLUGIN_ENTRY_NAME "registerPlugins"

#endif
