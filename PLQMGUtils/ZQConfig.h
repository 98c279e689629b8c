// ZQConfig: the configuration reader (XML files and strings into
// ZQConfigNode trees), the process-wide table of substitution symbols, the
// expansion of "${NAME}" and "${%VAR%}" references, changes by key path and
// the overlay of one tree on another. Only static operations.
//
// Symbols: ROOT (the program's directory) and CONF (the configuration
// directory), then kvr.ini, then the Symbols of Substitution.xml, then its
// KeyValueFile entries; a later definition replaces an earlier one. A
// reference to an undefined symbol stays as written; one to an unset
// environment variable becomes empty (with a warning). Replacement text is
// never scanned again.
//
// Threads: any thread may read files or expand text at any time. m_mutex
// guards the symbol table; initialize holds it for its whole run (the
// parses it makes re-enter it). Parse state belongs to the calling thread.
// The trees returned belong to the caller's pointer.
#ifndef KVR_PLQMGUTILS_ZQCONFIG_H
#define KVR_PLQMGUTILS_ZQCONFIG_H

#include <map>
#include <vector>

#include "PLQMGUtils/ZQConfigNode.h"
#include "PLQMGUtils/ZQString.h"
#include "PLQMGUtils/ZQThreadOnlyMutex.h"

class ZQConfig {
public:
    ZQConfig() = default;
    ZQConfig& operator=(const ZQConfig&) { return *this; }

    // The tree of an XML file; null when the file is missing or is not a
    // complete, well-formed document (an error naming the file, line and
    // column is traced for bad XML). Without allowDotDot an element whose
    // substituted text contains ".." is dropped; with caseInsensitive every
    // node compares names ignoring case.
    static ZQConfigNodePtr processFile(const ZQString& path, bool allowDotDot = true, bool caseInsensitive = false);
    // The same for XML in a string (allowDotDot, case-sensitive); null for
    // an empty text, bad XML or a document that is not complete.
    static ZQConfigNodePtr processString(const ZQString& text);

    // Rebuilds the symbol table for confDir. False when Substitution.xml
    // exists but cannot be read (the symbols defined before it stay).
    static bool initialize(const ZQString& confDir);
    // Reads a key-value symbol file; false only when it cannot be opened.
    static bool processKeyValueFile(const ZQString& path);
    // text with every reference expanded.
    static ZQString doSubstitution(const ZQString& text);
    // The value of one symbol written as a whole reference ("${NAME}");
    // empty (with a warning) when undefined. Other text comes back as is.
    static ZQString getSubstitution(const ZQString& text);
    // "name:value" into name and value; without a colon value is empty.
    static void parseKey(const ZQString& key, ZQString& name, ZQString& value);
    // The element at a key path below start, each key "name[:value]"; null
    // when start is null or a step is missing. Creates nothing.
    static ZQConfigNodePtr findNode(const ZQConfigNodePtr& start, const std::vector<ZQString>& keys);

    // Sets (XML or text), or with an empty value removes, the element at a
    // key path, creating missing elements on the way, and calls the nearest
    // change handler above it. False for a null root or a protected
    // (override="no") element.
    static bool handleSetConfig(ZQConfigNodePtr root, const std::vector<ZQString>& keys, const ZQString& value);
    // A new tree: base with overlay laid over it. keepExisting false
    // replaces matching leaves and adds missing elements unless
    // override="no" protects them; keepExisting true only adds. Null when a
    // base is missing or the document elements differ.
    static ZQConfigNodePtr mergeNodes(ZQConfigNodePtr base, ZQConfigNodePtr overlay, bool keepExisting);
    static ZQConfigNodePtr mergeFiles(const ZQString& basePath, const ZQString& overlayPath, bool keepExisting);

    static std::map<ZQString, ZQString> m_symbols GUARDED_BY(m_mutex);
    static ZQThreadOnlyMutex m_mutex;

private:
    static void merge(ZQConfigNodePtr target, ZQConfigNode* src, bool keepExisting, ZQConfigNodeList& queue);
    static bool mergeNode(ZQConfigNodePtr target, ZQConfigNode* src, const ZQConfigNodeList& chain,
                          bool keepExisting);
    static bool doMerge(ZQConfigNodePtr parent, const ZQConfigNodeList& queue);
    static ZQConfigNodeList getPathFromNode(ZQConfigNode* node);
    static ZQConfigNodePtr getNodeFromPath(ZQConfigNodePtr start, const ZQConfigNodeList& chain);
    static void defineSymbol(const ZQString& name, const ZQString& value);
};

#endif
