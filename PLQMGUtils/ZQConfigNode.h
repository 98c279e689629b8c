// ZQConfigNode: one element of an XML configuration tree, and the writer
// that turns a tree back into a file.
//
// Every value is held twice: as written (references such as "${CONF}"
// unexpanded) and substituted (expanded by ZQConfig::doSubstitution).
// Lookups and the typed getters give the substituted form; the file writer
// writes the written form, so a file keeps its references across a change
// and a save.
//
// Ownership: a tree belongs to the ZQConfigNodePtr that its creator holds
// on the root. A node holds one reference on each child; the parent link is
// a plain pointer and holds none, so hold the root while using any node.
// Lookups hand nodes out through ZQConfigNodePtr (a reference of the
// caller's own); getNodes and getChildren give plain pointers valid while
// the parent holds them.
//
// Threads: nodes carry no lock. Any number of threads may read a tree that
// nobody changes; code that changes a tree keeps other threads away from it
// meanwhile. References are counted atomically.
#ifndef KVR_PLQMGUTILS_ZQCONFIGNODE_H
#define KVR_PLQMGUTILS_ZQCONFIGNODE_H

#include <map>
#include <vector>

#include "PLQMGUtils/ZQObject.h"
#include "PLQMGUtils/ZQString.h"

class ZQConfigNode;
class ZQConfigNodePtr;
class ZQConfig;

typedef void (*ZQConfigChangeHandler)(void* context);
typedef bool (*ZQConfigNameCompare)(const ZQString& a, const ZQString& b);
typedef std::vector<ZQConfigNode*> ZQConfigNodeList;

// The text of an element.
struct ZQConfigNodeText {
    ZQString value;   // substituted form
    bool isCDATA = false;
    ZQString written; // as written
};

// One attribute.
struct ZQConfigAttribute {
    ZQString written;
    ZQString value; // substituted form
};

// The writer's output buffer: grows to the needed length plus 4096 bytes.
class ZQConfigBuffer {
public:
    explicit ZQConfigBuffer(int capacity);
    virtual ~ZQConfigBuffer();
    ZQConfigBuffer(const ZQConfigBuffer&) = delete;
    ZQConfigBuffer& operator=(const ZQConfigBuffer&) = delete;

    void append(const char* bytes, int n);
    const char* data() const { return m_data; }
    int length() const { return m_length; }

private:
    char* m_data;
    int m_capacity;
    int m_length;
};

class ZQConfigNode : public ZQObject {
public:
    explicit ZQConfigNode(ZQString name);
    // Deep copies: the new node is detached (no parent, depth 0, marks
    // cleared) and holds copies of the source's comments, handler, name
    // comparison, attributes and children (or its text when it has none).
    ZQConfigNode(const ZQConfigNode& other);
    ZQConfigNode& operator=(const ZQConfigNode& other);
    // A new deep copy, not yet counted: put it into a ZQConfigNodePtr or
    // hand it to addChild.
    ZQConfigNode* clone() const;
    ~ZQConfigNode() override;

    ZQString getName() const { return m_name; }
    void setName(const ZQString& name) { m_name = name; }
    bool isLeaf() const { return m_children.empty(); }
    const ZQConfigNodeList& getChildren() const { return m_children; }
    ZQConfigNodePtr getParent() const;
    int getDepth() const { return m_depth; }
    bool isDirty() const { return m_dirty; }
    void setDirty(bool dirty) { m_dirty = dirty; }
    void markForRemoval() { m_markedForRemoval = true; }
    bool isMarkedForRemoval() const { return m_markedForRemoval; }
    void setConfigHandler(ZQConfigChangeHandler handler, void* context);
    // From now on names (and "name" attribute values in getNamedNode) are
    // compared ignoring case; children added later take the same rule.
    void setStringComparisonCaseInsensitive();
    void addOpeningComment(const ZQString& text) { m_openingComments.push_back(text); }
    void addOpeningComment(ZQString&& text) { m_openingComments.push_back(std::move(text)); }
    void addClosingComment(const ZQString& text) { m_closingComments.push_back(text); }
    void addClosingComment(ZQString&& text) { m_closingComments.push_back(std::move(text)); }
    const std::vector<ZQString>& getOpeningComments() const { return m_openingComments; }
    const std::vector<ZQString>& getClosingComments() const { return m_closingComments; }

    // Takes one reference on child and links it here; position -1 (or one
    // outside the list) appends. A null child or the node itself is
    // ignored. A node without children loses its text first. The child
    // must be detached: it is not removed from a former parent.
    void addChild(ZQConfigNode* child, int position = -1);
    // False when child is not one of ours; otherwise unlinks it and gives
    // its reference back (which may delete it).
    bool removeChild(ZQConfigNode* child);
    void clearChildren();

    // Every child named name (plain pointers, child order).
    ZQConfigNodeList getNodes(const ZQString& name) const;
    static ZQConfigNodeList SafeGetNodes(const ZQConfigNodePtr& node, const ZQString& name);
    // The first child named name; with create, a new one is appended when
    // there is none.
    ZQConfigNodePtr findNode(const ZQString& name, bool create = false);
    static ZQConfigNodePtr SafeFindNode(const ZQConfigNodePtr& node, const ZQString& name);
    static ZQConfigNodePtr SafeFindNode(ZQConfigNode* node, const ZQString& name);
    // The first child named name whose "name" attribute equals nameValue
    // (any, when nameValue is empty); with create, one is appended (with
    // that "name" attribute) when none matches.
    ZQConfigNodePtr getNamedNode(const ZQString& name, const ZQString& nameValue, bool create = false);

    // Sets the text (children are removed first, also when the call then
    // fails). The value is trimmed; one that is a whole CDATA section
    // ("<![CDATA[...]]>") is stored without the markers and with the CDATA
    // mark. False, with the old text kept, for markers that do not enclose
    // the whole value, a CDATA value that does not parse, or (without
    // allowDotDot) a substituted form containing "..".
    bool setData(const ZQString& value, bool isCDATA = false, bool allowDotDot = true);
    // The same, taking the text's block (the reader's way, without a copy).
    bool setData(ZQString&& value, bool isCDATA = false, bool allowDotDot = true);
    // The substituted text; with wrap, as XML text (CDATA section or
    // escaped).
    ZQString getData(bool wrap = false) const;
    // The text as written (references unexpanded).
    ZQString getWrittenData() const { return m_text.written; }
    bool isCDATA() const { return m_text.isCDATA; }
    static ZQString formatCDATA(const ZQString& text);

    // Stores the written and substituted forms; always true.
    bool setAttribute(const ZQString& name, const ZQString& value);
    // The same, taking the blocks of both texts.
    bool setAttribute(ZQString&& name, ZQString&& value);
    // The substituted value; empty when absent.
    ZQString getAttribute(const ZQString& name) const;
    // False (out unchanged) when absent.
    bool getAttribute(const ZQString& name, ZQString& out) const;
    // The written form; false (out unchanged) when absent.
    bool getWrittenAttribute(const ZQString& name, ZQString& out) const;
    const std::map<ZQString, ZQConfigAttribute>& getAttributes() const { return m_attributes; }
    void clearAttributes() { m_attributes.clear(); }
    void cloneAttributes(const ZQConfigNodePtr& other);
    // False when this node or an ancestor has override="no" (any case).
    bool isOverridable() const;

    // Typed getters: the output stays as it was for a null node or an empty
    // text, so set the default first.
    static void GetNodeDataStr(const ZQConfigNodePtr& node, ZQString& out);
    static void GetNodeDataStr(const ZQConfigNode* node, ZQString& out);
    static void GetNodeDataNum(const ZQConfigNodePtr& node, int& out);
    static void GetNodeDataNum(const ZQConfigNodePtr& node, unsigned int& out);
    static void GetNodeDataNum(const ZQConfigNodePtr& node, long& out);
    static void GetNodeDataNum(const ZQConfigNodePtr& node, unsigned long& out);
    static void GetNodeDataNum(const ZQConfigNodePtr& node, long long& out);
    static void GetNodeDataNum(const ZQConfigNodePtr& node, unsigned long long& out);
    static void GetNodeDataFloat(const ZQConfigNodePtr& node, float& out);
    static void GetNodeDataDouble(const ZQConfigNodePtr& node, double& out);
    // True exactly for the text "true" in any case.
    static void GetNodeDataBool(const ZQConfigNodePtr& node, bool& out);

    // Writes the subtree as a UTF-8 XML file (no declaration, four-space
    // indentation, written forms). The old file is replaced only once the
    // new one is completely on disk; false when any step fails, and the
    // old file is then untouched. An empty path writes to standard error.
    bool writeToFile(const ZQString& path);
    // The subtree as one line of XML with substituted values, no comments.
    ZQString toString() const;
    static ZQString escape(const ZQString& text);
    static ZQString unescape(const ZQString& text);

    // Lays other over this node (see the .cpp); nothing in the system
    // calls it.
    bool mask(const ZQConfigNodePtr& other);

private:
    friend class ZQConfig;

    void writeToFile(ZQConfigBuffer* buffer, int depth) const;
    static void indent(ZQConfigBuffer* buffer, int depth);
    static void printComments(ZQConfigBuffer* buffer, const std::vector<ZQString>& comments,
                              int depth, bool newline);
    static void writeConfig(ZQConfigBuffer* buffer, const ZQString& text);
    void setDepth(int depth);
    void setParent(ZQConfigNode* node);
    void copy(const ZQConfigNode& other);
    void init();
    bool sameName(const ZQString& a, const ZQString& b) const { return m_compare(a, b); }
    const ZQConfigAttribute* findAttribute(const ZQString& name) const;
    void toString(ZQString& out) const;
    bool storeData(ZQString&& trimmed, bool isCDATA, bool allowDotDot);

    ZQString m_name;
    ZQConfigNode* m_parent;
    int m_depth;
    ZQConfigNodeText m_text;
    ZQConfigNodeList m_children;
    std::map<ZQString, ZQConfigAttribute> m_attributes;
    std::vector<ZQString> m_openingComments;
    std::vector<ZQString> m_closingComments;
    bool m_dirty;
    bool m_markedForRemoval;
    ZQConfigChangeHandler m_handler;
    void* m_handlerContext;
    ZQConfigNameCompare m_compare;
};

class ZQConfigNodePtr : public ZQPtr<ZQConfigNode> {
public:
    ZQConfigNodePtr(ZQConfigNode* node = nullptr) : ZQPtr<ZQConfigNode>(node) {}
    ZQConfigNodePtr(const ZQConfigNodePtr& other) = default;
    ZQConfigNodePtr& operator=(const ZQConfigNodePtr& other) = default;
    ~ZQConfigNodePtr() override = default;
};

#endif
