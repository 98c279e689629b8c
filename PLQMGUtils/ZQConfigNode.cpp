// The configuration tree and its writer.
#include "PLQMGUtils/ZQConfigNode.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "PLQMGUtils/ZQConfig.h"
#include "PLQMGUtils/ZQMBString.h"
#include "platform/zqFileReplace.h"

namespace {

// Besides comparing, this function serves as a marker: findAttribute checks whether m_compare
// points to it and only then uses the keyed lookup. Any other comparison function goes through the
// linear scan there.
bool nameEquals(const ZQString& a, const ZQString& b)
{
    return a.equals(b);
}

bool nameEqualsNoCase(const ZQString& a, const ZQString& b)
{
    return a.equalsIgnoreCase(b);
}

// setData cuts the section out with the two lengths below, so they must equal the character counts
// of these literals, terminator not counted.
const char16_t kCdataOpen[] = u"<![CDATA[";
const char16_t kCdataClose[] = u"]]>";
const int kCdataOpenLen = 9;
const int kCdataCloseLen = 3;

// True when text begins with prefix (a search for the prefix would look
// through the whole text when it is absent).
bool startsWith(const char16_t* text, const char16_t* prefix)
{
    // A text shorter than the prefix stops the loop at its own terminator, which differs from the
    // prefix character, so nothing past its end is read.
    for (; *prefix != 0; ++text, ++prefix)
        if (*text != *prefix)
            return false;
    return true;
}

// XML escaping of UTF-8 bytes, the writer's form of escape().
void appendEscaped(ZQConfigBuffer* buffer, const char* s, int n)
{
    // start is the first byte not yet written, which lets plain runs be copied whole. For a<b the
    // match at i = 1 writes "a" and the entity and sets start to 2; the call after the loop writes
    // "b". Bytes of multi-byte UTF-8 characters are all above 0x7F and cannot match a case.
    int start = 0;
    for (int i = 0; i < n; ++i) {
        const char* entity = nullptr;
        switch (s[i]) {
        case '<': entity = "&lt;"; break;
        case '>': entity = "&gt;"; break;
        case '&': entity = "&amp;"; break;
        case '\'': entity = "&apos;"; break;
        case '"': entity = "&quot;"; break;
        default: break;
        }
        if (entity != nullptr) {
            buffer->append(s + start, i - start);
            buffer->append(entity, static_cast<int>(std::strlen(entity)));
            start = i + 1;
        }
    }
    buffer->append(s + start, n - start);
}

void appendEscaped(ZQConfigBuffer* buffer, const ZQString& text)
{
    ZQMBString mb = text.toMultiByte();
    appendEscaped(buffer, mb.c_str(), mb.size());
}

void appendLiteral(ZQConfigBuffer* buffer, const char* s)
{
    buffer->append(s, static_cast<int>(std::strlen(s)));
}

} // namespace

// ---------------------------------------------------------------------------
// ZQConfigBuffer

ZQConfigBuffer::ZQConfigBuffer(int capacity)
    : m_data(nullptr), m_capacity(capacity > 0 ? capacity : 0), m_length(0)
{
    // At least one byte is allocated, so m_data is a real array even when m_capacity is 0.
    m_data = new char[m_capacity > 0 ? m_capacity : 1];
}

ZQConfigBuffer::~ZQConfigBuffer()
{
    delete[] m_data;
}

// Appends n bytes, growing the array when they do not fit; zero or negative n does nothing. bytes
// must not point into this buffer, because growing frees the old array before the new bytes are
// copied.
void ZQConfigBuffer::append(const char* bytes, int n)
{
    if (n <= 0)
        return;
    if (n > m_capacity - m_length) {
        // The sum is made in 64 bits so it cannot overflow before the check against the int range.
        // With length 16380, capacity 16384 and n = 10, the 4 free bytes are too few and the new
        // capacity is 16380 + 10 + 4096 = 20486.
        long long needed = static_cast<long long>(m_length) + n + 4096;
        if (needed > 0x7FFFFFFF)
            throw std::bad_alloc();
        // Allocated before the old array is freed: if new throws, the buffer keeps its contents
        // and stays usable.
        char* grown = new char[needed];
        std::memcpy(grown, m_data, m_length);
        delete[] m_data;
        m_data = grown;
        m_capacity = static_cast<int>(needed);
    }
    std::memcpy(m_data + m_length, bytes, n);
    m_length += n;
}

// ---------------------------------------------------------------------------
// Construction and copying

ZQConfigNode::ZQConfigNode(ZQString name)
    : m_name(std::move(name)),
      m_parent(nullptr),
      m_depth(0),
      m_dirty(false),
      m_markedForRemoval(false),
      m_handler(nullptr),
      m_handlerContext(nullptr),
      m_compare(nameEquals)
{
}

// The copy is a detached root: no parent, depth 0, and neither the dirty nor the removal mark of
// the source. Children are cloned, not shared.
ZQConfigNode::ZQConfigNode(const ZQConfigNode& other)
    : ZQObject(),
      m_parent(nullptr),
      m_depth(0),
      m_dirty(false),
      m_markedForRemoval(false),
      m_handler(nullptr),
      m_handlerContext(nullptr),
      m_compare(nameEquals)
{
    copy(other);
}

ZQConfigNode& ZQConfigNode::operator=(const ZQConfigNode& other)
{
    // Copying a node onto itself would lose its attributes and children, since copy calls init,
    // which clears them before they are read.
    if (this != &other)
        copy(other);
    return *this;
}

ZQConfigNode* ZQConfigNode::clone() const
{
    return new ZQConfigNode(*this);
}

ZQConfigNode::~ZQConfigNode()
{
    clearChildren();
}

// Resets links, marks, handler, comparison, attributes and children. Name, text and comments are
// left alone; copy deals with those itself.
void ZQConfigNode::init()
{
    m_parent = nullptr;
    m_depth = 0;
    m_handler = nullptr;
    m_handlerContext = nullptr;
    m_dirty = false;
    m_markedForRemoval = false;
    m_attributes.clear();
    clearChildren();
    m_compare = nameEquals;
}

void ZQConfigNode::copy(const ZQConfigNode& other)
{
    m_name = other.m_name;
    init();
    m_openingComments = other.m_openingComments;
    m_closingComments = other.m_closingComments;
    m_handler = other.m_handler;
    m_handlerContext = other.m_handlerContext;
    // Must be set before the children are added: addChild passes this comparison to each clone
    // through setParent.
    m_compare = other.m_compare;
    m_attributes = other.m_attributes;
    // Each clone is built as a separate tree counted from depth 0; addChild then renumbers it to
    // fit under this node.
    for (ZQConfigNode* child : other.m_children)
        addChild(child->clone(), -1);
    // When the source has children, the first addChild above has already dropped any old text of
    // this node, so there is nothing to copy.
    if (other.m_children.empty())
        m_text = other.m_text;
}

// ---------------------------------------------------------------------------
// Names, marks and handler

ZQConfigNodePtr ZQConfigNode::getParent() const
{
    // m_parent is a plain back pointer that holds no reference, so a child does not keep its
    // parent alive. The result is null for a root or a detached node.
    return ZQConfigNodePtr(m_parent);
}

// The context is only stored, never freed by the node, and copy hands the same pointer to every
// clone. It has to outlive all nodes that carry it.
void ZQConfigNode::setConfigHandler(ZQConfigChangeHandler handler, void* context)
{
    m_handler = handler;
    m_handlerContext = context;
}

// Affects this node alone. Children already present keep their comparison, while those added later
// take it over in setParent, so call this before the subtree is built.
void ZQConfigNode::setStringComparisonCaseInsensitive()
{
    m_compare = nameEqualsNoCase;
}

// Walks the whole subtree, so attaching a large finished tree costs a visit to each of its nodes,
// while attaching a single new node costs one.
void ZQConfigNode::setDepth(int depth)
{
    m_depth = depth;
    for (ZQConfigNode* child : m_children)
        child->setDepth(depth + 1);
}

// Sets only the back pointer and takes over the parent's comparison; the parent's child list is
// the business of addChild. The node's own children keep the comparison they had, and a null
// parent leaves this node's unchanged.
void ZQConfigNode::setParent(ZQConfigNode* node)
{
    if (node == this)
        return;
    m_parent = node;
    if (node != nullptr)
        m_compare = node->m_compare;
}

// ---------------------------------------------------------------------------
// Children

void ZQConfigNode::addChild(ZQConfigNode* child, int position)
{
    if (child == nullptr || child == this)
        return;
    // The first child replaces the node's text: what setData of an empty
    // text would store, without its work when there is no text.
    if (m_children.empty() && (m_text.isCDATA || !m_text.value.isEmpty() || !m_text.written.isEmpty()))
        m_text = ZQConfigNodeText();
    // The list takes its own reference on the child, given back by removeChild or clearChildren.
    // The child is not taken out of a former parent's list, so pass a new, cloned or already
    // removed node.
    child->setDepth(m_depth + 1);
    child->setParent(this);
    child->_use();
    // Elements of a configuration mostly have a few children: room for
    // four at once spares the list its first regrowths.
    if (m_children.capacity() == 0)
        m_children.reserve(4);
    // Any position outside the list appends. With three children, position 1 inserts before the
    // second, while -1, 3 or more add at the end.
    if (position != -1 && position >= 0 && position < static_cast<int>(m_children.size()))
        m_children.insert(m_children.begin() + position, child);
    else
        m_children.push_back(child);
}

// Finds the child by address, not by name; false means it is not a direct child.
bool ZQConfigNode::removeChild(ZQConfigNode* child)
{
    for (auto it = m_children.begin(); it != m_children.end(); ++it) {
        if (*it == child) {
            // The link is cut in both directions before the release, because the release may
            // destroy the child. A caller that still needs the child must hold its own
            // ZQConfigNodePtr.
            m_children.erase(it);
            child->m_parent = nullptr;
            child->_release();
            return true;
        }
    }
    return false;
}

void ZQConfigNode::clearChildren()
{
    ZQConfigNodeList children;
    // The list is emptied by the swap first, so this node no longer refers to any child while they
    // are released. A child still held elsewhere lives on as a root with a null parent.
    children.swap(m_children);
    for (ZQConfigNode* child : children) {
        child->m_parent = nullptr;
        child->_release();
    }
}

// ---------------------------------------------------------------------------
// Lookups

ZQConfigNodeList ZQConfigNode::getNodes(const ZQString& name) const
{
    // The result holds plain pointers without references: they are good only while the children
    // stay in the tree or are held by someone else.
    ZQConfigNodeList result;
    for (ZQConfigNode* child : m_children) {
        if (sameName(child->m_name, name))
            result.push_back(child);
    }
    return result;
}

ZQConfigNodeList ZQConfigNode::SafeGetNodes(const ZQConfigNodePtr& node, const ZQString& name)
{
    if (!node)
        return ZQConfigNodeList();
    return node->getNodes(name);
}

// Gives the first match in child order. With create, a missing element is appended, and on a node
// that had only text this drops the text, as addChild does.
ZQConfigNodePtr ZQConfigNode::findNode(const ZQString& name, bool create)
{
    for (ZQConfigNode* child : m_children) {
        if (sameName(child->m_name, name))
            return ZQConfigNodePtr(child);
    }
    if (!create)
        return ZQConfigNodePtr();
    ZQConfigNodePtr made(new ZQConfigNode(name));
    addChild(made.Ptr(), -1);
    return made;
}

ZQConfigNodePtr ZQConfigNode::SafeFindNode(const ZQConfigNodePtr& node, const ZQString& name)
{
    return SafeFindNode(node.Ptr(), name);
}

ZQConfigNodePtr ZQConfigNode::SafeFindNode(ZQConfigNode* node, const ZQString& name)
{
    if (node == nullptr)
        return ZQConfigNodePtr();
    return node->findNode(name, false);
}

ZQConfigNodePtr ZQConfigNode::getNamedNode(const ZQString& name, const ZQString& nameValue, bool create)
{
    static const ZQString kName(u"name");
    for (ZQConfigNode* child : m_children) {
        if (!sameName(child->m_name, name))
            continue;
        // An empty nameValue accepts the first element of the right name, whatever its name
        // attribute says. Otherwise the attribute's substituted value must match, and elements
        // without the attribute are passed over.
        if (nameValue.isEmpty())
            return ZQConfigNodePtr(child);
        const ZQConfigAttribute* attr = child->findAttribute(kName);
        if (attr != nullptr && sameName(attr->value, nameValue))
            return ZQConfigNodePtr(child);
    }
    if (!create)
        return ZQConfigNodePtr();
    ZQConfigNodePtr made(new ZQConfigNode(name));
    if (!nameValue.isEmpty())
        made->setAttribute(kName, nameValue);
    addChild(made.Ptr(), -1);
    return made;
}

// ---------------------------------------------------------------------------
// Text and attributes

bool ZQConfigNode::storeData(ZQString&& trimmed, bool isCDATA, bool allowDotDot)
{
    // Expansion comes before the ".." test so that dots brought in by a symbol are found too:
    // "${X}/a" is refused when X is "../b". On refusal the old text stays. Symbols are expanded
    // now, so a later change to the table does not alter the stored value.
    ZQString substituted = ZQConfig::doSubstitution(trimmed);
    if (!allowDotDot && substituted.indexOf(u"..") >= 0)
        return false;
    m_text.value = std::move(substituted);
    // The unexpanded text is kept beside the value so that writeToFile can put the "${NAME}"
    // references back into the file.
    m_text.written = std::move(trimmed);
    m_text.isCDATA = isCDATA;
    return true;
}

bool ZQConfigNode::setData(const ZQString& value, bool isCDATA, bool allowDotDot)
{
    return setData(ZQString(value), isCDATA, allowDotDot);
}

bool ZQConfigNode::setData(ZQString&& value, bool isCDATA, bool allowDotDot)
{
    // An element has either children or text, never both; addChild keeps the same rule from the
    // other side.
    if (!m_children.empty())
        clearChildren();
    ZQString t(std::move(value));
    t.trim();
    if (!isCDATA && startsWith(t.c_str(), kCdataOpen)) {
        // The closing mark must end the text. For "<![CDATA[ab]]>" (14 characters) close is 11, 11
        // + 3 = 14, and the content is the 2 characters from index 9. With text after the mark the
        // sum falls short, and with no mark close is below 9.
        int close = t.lastIndexOf(kCdataClose);
        if (close < kCdataOpenLen || close + kCdataCloseLen != t.length())
            return false;
        // The value must be a section the reader accepts (no "]]>" inside);
        // white space around it is layout either way.
        ZQConfigNodePtr check = ZQConfig::processString(ZQString(u"<tag>") + t + u"</tag>");
        if (!check)
            return false;
        return storeData(t.substring(kCdataOpenLen, close - kCdataOpenLen), true, allowDotDot);
    }
    return storeData(std::move(t), isCDATA, allowDotDot);
}

ZQString ZQConfigNode::getData(bool wrap) const
{
    if (!wrap)
        return m_text.value;
    if (m_text.isCDATA)
        return formatCDATA(m_text.value);
    return escape(m_text.value);
}

ZQString ZQConfigNode::formatCDATA(const ZQString& text)
{
    return ZQString(kCdataOpen) + text + kCdataClose;
}

bool ZQConfigNode::setAttribute(const ZQString& name, const ZQString& value)
{
    ZQConfigAttribute& attr = m_attributes[name];
    attr.written = value;
    attr.value = ZQConfig::doSubstitution(value);
    return true;
}

bool ZQConfigNode::setAttribute(ZQString&& name, ZQString&& value)
{
    ZQConfigAttribute& attr = m_attributes[std::move(name)];
    // Expansion has to read value before the next line moves it away.
    attr.value = ZQConfig::doSubstitution(value);
    attr.written = std::move(value);
    return true;
}

// The pointer refers into m_attributes, so do not keep it across a change of the attributes. Null
// means the attribute is absent, which callers tell apart from an empty value.
const ZQConfigAttribute* ZQConfigNode::findAttribute(const ZQString& name) const
{
    if (m_compare == nameEquals) {
        auto it = m_attributes.find(name);
        return it == m_attributes.end() ? nullptr : &it->second;
    }
    for (const auto& entry : m_attributes) {
        if (m_compare(entry.first, name))
            return &entry.second;
    }
    return nullptr;
}

ZQString ZQConfigNode::getAttribute(const ZQString& name) const
{
    const ZQConfigAttribute* attr = findAttribute(name);
    return attr == nullptr ? ZQString() : attr->value;
}

// out is untouched when the attribute is missing, so a default stored there beforehand survives.
bool ZQConfigNode::getAttribute(const ZQString& name, ZQString& out) const
{
    const ZQConfigAttribute* attr = findAttribute(name);
    if (attr == nullptr)
        return false;
    out = attr->value;
    return true;
}

bool ZQConfigNode::getWrittenAttribute(const ZQString& name, ZQString& out) const
{
    const ZQConfigAttribute* attr = findAttribute(name);
    if (attr == nullptr)
        return false;
    out = attr->written;
    return true;
}

void ZQConfigNode::cloneAttributes(const ZQConfigNodePtr& other)
{
    if (!other || other.Ptr() == this)
        return;
    // Takes both the written and the substituted form without expanding again. Attributes of the
    // same name are replaced, the others of this node stay.
    for (const auto& entry : other->m_attributes)
        m_attributes[entry.first] = entry.second;
}

bool ZQConfigNode::isOverridable() const
{
    static const ZQString kOverride(u"override");
    static const ZQString kNo(u"no");
    const ZQConfigAttribute* attr = findAttribute(kOverride);
    if (attr != nullptr && !attr->value.isEmpty() && attr->value.equalsIgnoreCase(kNo))
        return false;
    // Protection is inherited: override="no" on any ancestor covers the whole subtree, and
    // override="yes" further down does not lift it, since only "no" ends the walk early.
    return m_parent == nullptr ? true : m_parent->isOverridable();
}

// ---------------------------------------------------------------------------
// Typed getters

namespace {

// The substituted text of node, or null when the output is to stay as it is.
const ZQString* dataOf(const ZQConfigNode* node, ZQString& holder)
{
    if (node == nullptr)
        return nullptr;
    // The text is copied into the caller's holder so that the returned pointer outlives this call.
    holder = node->getData(false);
    return holder.isEmpty() ? nullptr : &holder;
}

} // namespace

// In all these getters a null node or an empty text leaves out as it was, so the caller stores the
// default first.
void ZQConfigNode::GetNodeDataStr(const ZQConfigNodePtr& node, ZQString& out)
{
    GetNodeDataStr(static_cast<const ZQConfigNode*>(node.Ptr()), out);
}

void ZQConfigNode::GetNodeDataStr(const ZQConfigNode* node, ZQString& out)
{
    ZQString holder;
    if (const ZQString* s = dataOf(node, holder))
        out = *s;
}

void ZQConfigNode::GetNodeDataNum(const ZQConfigNodePtr& node, int& out)
{
    ZQString holder;
    if (const ZQString* s = dataOf(node.Ptr(), holder))
        out = s->atoi();
}

void ZQConfigNode::GetNodeDataNum(const ZQConfigNodePtr& node, unsigned int& out)
{
    ZQString holder;
    // Parsed as signed and then converted modulo the unsigned range: with a 32-bit int, -1 becomes
    // 4294967295.
    if (const ZQString* s = dataOf(node.Ptr(), holder))
        out = static_cast<unsigned int>(s->atoi());
}

void ZQConfigNode::GetNodeDataNum(const ZQConfigNodePtr& node, long& out)
{
    ZQString holder;
    if (const ZQString* s = dataOf(node.Ptr(), holder))
        out = s->atol();
}

void ZQConfigNode::GetNodeDataNum(const ZQConfigNodePtr& node, unsigned long& out)
{
    ZQString holder;
    if (const ZQString* s = dataOf(node.Ptr(), holder))
        out = static_cast<unsigned long>(s->atol());
}

void ZQConfigNode::GetNodeDataNum(const ZQConfigNodePtr& node, long long& out)
{
    ZQString holder;
    if (const ZQString* s = dataOf(node.Ptr(), holder))
        out = s->atoi64();
}

void ZQConfigNode::GetNodeDataNum(const ZQConfigNodePtr& node, unsigned long long& out)
{
    ZQString holder;
    if (const ZQString* s = dataOf(node.Ptr(), holder))
        out = static_cast<unsigned long long>(s->atoi64());
}

void ZQConfigNode::GetNodeDataFloat(const ZQConfigNodePtr& node, float& out)
{
    ZQString holder;
    if (const ZQString* s = dataOf(node.Ptr(), holder))
        out = static_cast<float>(s->atof());
}

void ZQConfigNode::GetNodeDataDouble(const ZQConfigNodePtr& node, double& out)
{
    ZQString holder;
    if (const ZQString* s = dataOf(node.Ptr(), holder))
        out = s->atof();
}

void ZQConfigNode::GetNodeDataBool(const ZQConfigNodePtr& node, bool& out)
{
    static const ZQString kTrue(u"true");
    ZQString holder;
    // Any non-empty text other than "true" in some mix of case gives false, including "1" and
    // "yes"; only empty text keeps the default.
    if (const ZQString* s = dataOf(node.Ptr(), holder))
        out = s->equalsIgnoreCase(kTrue);
}

// ---------------------------------------------------------------------------
// Writer

void ZQConfigNode::indent(ZQConfigBuffer* buffer, int depth)
{
    static const char kSpaces[] = "                                ";
    for (int i = 0; i < depth; ++i)
        buffer->append(kSpaces, 4);
}

// Writes without escaping, as needed for names, comments and CDATA content. Ordinary text and
// attribute values must go through appendEscaped.
void ZQConfigNode::writeConfig(ZQConfigBuffer* buffer, const ZQString& text)
{
    ZQMBString mb = text.toMultiByte();
    buffer->append(mb.c_str(), mb.size());
}

void ZQConfigNode::printComments(ZQConfigBuffer* buffer, const std::vector<ZQString>& comments,
                                 int depth, bool newline)
{
    for (const ZQString& comment : comments) {
        indent(buffer, depth);
        appendLiteral(buffer, "<!--");
        writeConfig(buffer, comment);
        appendLiteral(buffer, "-->");
        if (newline)
            appendLiteral(buffer, "\n");
    }
}

void ZQConfigNode::writeToFile(ZQConfigBuffer* buffer, int depth) const
{
    printComments(buffer, m_openingComments, depth, true);
    indent(buffer, depth);
    appendLiteral(buffer, "<");
    writeConfig(buffer, m_name);
    for (const auto& entry : m_attributes) {
        appendLiteral(buffer, " ");
        writeConfig(buffer, entry.first);
        appendLiteral(buffer, "=\"");
        // The written form goes out, not the value, so a load followed by a save keeps references
        // instead of freezing their current expansion.
        appendEscaped(buffer, entry.second.written);
        appendLiteral(buffer, "\"");
    }
    appendLiteral(buffer, ">");
    if (!m_children.empty()) {
        appendLiteral(buffer, "\n");
        for (const ZQConfigNode* child : m_children)
            child->writeToFile(buffer, depth + 1);
        if (!m_closingComments.empty()) {
            appendLiteral(buffer, "\n");
            printComments(buffer, m_closingComments, depth + 1, true);
        }
        indent(buffer, depth);
    } else {
        if (m_text.isCDATA) {
            appendLiteral(buffer, "<![CDATA[");
            writeConfig(buffer, m_text.written);
            appendLiteral(buffer, "]]>");
        } else {
            appendEscaped(buffer, m_text.written);
        }
        // On a leaf the comments follow the text directly, with no indent or newline, because
        // added white space would land inside the element's content.
        printComments(buffer, m_closingComments, 0, false);
    }
    appendLiteral(buffer, "</");
    writeConfig(buffer, m_name);
    appendLiteral(buffer, ">\n");
}

bool ZQConfigNode::writeToFile(const ZQString& path)
{
    ZQConfigBuffer buffer(16384);
    writeToFile(&buffer, 0);
    // An empty path sends the text to stderr and touches no file.
    if (path.isEmpty()) {
        std::fwrite(buffer.data(), 1, buffer.length(), stderr);
        std::fflush(stderr);
        return true;
    }
    ZQMBString file = path.toMultiByte();
    // What was written must read back as a document before it replaces
    // the old file: a file no reader can load is never left in its place.
    auto parses = [](const char* written, void*) { return bool(ZQConfig::processFile(ZQString(written))); };
    return zqReplaceFileChecked(file.c_str(), buffer.data(), static_cast<size_t>(buffer.length()), parses, nullptr);
}

// Unlike writeToFile, this gives the substituted values on one line without comments. Reading the
// result back yields the expanded texts; the references are gone.
void ZQConfigNode::toString(ZQString& out) const
{
    out += u"<";
    out += m_name;
    for (const auto& entry : m_attributes) {
        out += u" ";
        out += entry.first;
        out += u"=\"";
        out += escape(entry.second.value);
        out += u"\"";
    }
    out += u">";
    if (!m_children.empty()) {
        for (const ZQConfigNode* child : m_children)
            child->toString(out);
    } else {
        out += getData(true);
    }
    out += u"</";
    out += m_name;
    out += u">";
}

ZQString ZQConfigNode::toString() const
{
    ZQString out;
    toString(out);
    return out;
}

ZQString ZQConfigNode::escape(const ZQString& text)
{
    const char16_t* s = text.c_str();
    int n = text.length();
    ZQString out;
    int start = 0;
    for (int i = 0; i < n; ++i) {
        const char16_t* entity = nullptr;
        switch (s[i]) {
        case u'<': entity = u"&lt;"; break;
        case u'>': entity = u"&gt;"; break;
        case u'&': entity = u"&amp;"; break;
        case u'\'': entity = u"&apos;"; break;
        case u'"': entity = u"&quot;"; break;
        default: break;
        }
        if (entity != nullptr) {
            // Skips the empty run between two neighbouring special characters.
            if (i > start)
                out += ZQString(s + start, i - start);
            out += entity;
            start = i + 1;
        }
    }
    // A first match sets start to at least 1, so 0 means nothing was replaced and the text can be
    // returned unchanged.
    if (start == 0)
        return text;
    if (n > start)
        out += ZQString(s + start, n - start);
    return out;
}

// Works in a single pass and never looks at its own output: "&amp;lt;" becomes "&lt;", not "<".
// Numeric references and unknown entities are copied as they stand.
ZQString ZQConfigNode::unescape(const ZQString& text)
{
    struct Entity {
        const char16_t* name;
        int length;
        char16_t ch;
    };
    static const Entity kEntities[] = {
        {u"&lt;", 4, u'<'}, {u"&gt;", 4, u'>'}, {u"&amp;", 5, u'&'},
        {u"&apos;", 6, u'\''}, {u"&quot;", 6, u'"'},
    };
    const char16_t* s = text.c_str();
    int n = text.length();
    std::u16string out;
    out.reserve(n);
    for (int i = 0; i < n;) {
        if (s[i] == u'&') {
            bool matched = false;
            for (const Entity& e : kEntities) {
                // The length test comes first so that an entity cut off at the end of the text is
                // not compared beyond it.
                if (i + e.length <= n && std::char_traits<char16_t>::compare(s + i, e.name, e.length) == 0) {
                    out.push_back(e.ch);
                    i += e.length;
                    matched = true;
                    break;
                }
            }
            if (matched)
                continue;
        }
        out.push_back(s[i]);
        ++i;
    }
    return ZQString(out.c_str(), static_cast<int>(out.size()));
}

// Fills this tree from other: values here win, missing elements are cloned in, and an element
// protected in other replaces its counterpart whole. If this has Port 90 and other has Port 80, 90
// stays, unless other's Port carries override="no", which makes it 80.
bool ZQConfigNode::mask(const ZQConfigNodePtr& other)
{
    if (!other || !m_compare(other->m_name, m_name))
        return false;
    if (!other->isOverridable()) {
        // A root has no parent list in which it could be exchanged, so a protected root in other
        // is reported as false.
        if (m_parent == nullptr)
            return false;
        // Kept in a local because removeChild sets m_parent to null, and the parent is needed once
        // more after that.
        ZQConfigNode* parent = m_parent;
        int position = 0;
        // The index is found before the removal. Removing the child at index 2 and inserting the
        // copy at 2 keeps the order; for a last child the index then equals the list size and
        // addChild appends.
        for (ZQConfigNode* child : parent->m_children) {
            if (child == this)
                break;
            ++position;
        }
        // The parent's reference may be the last one; without this pointer removeChild could
        // destroy the node while its own method is still running.
        ZQConfigNodePtr keepAlive(this);
        ZQConfigNode* copy = other->clone();
        parent->removeChild(this);
        parent->addChild(copy, position);
        return true;
    }
    for (ZQConfigNode* otherChild : other->m_children) {
        // Matches by element name alone and takes the first such child; the name attribute plays
        // no part here, unlike in getNamedNode.
        ZQConfigNodePtr mine = SafeFindNode(this, otherChild->m_name);
        if (mine)
            mine->mask(ZQConfigNodePtr(otherChild));
        else
            addChild(otherChild->clone(), -1);
    }
    return true;
}
