// The configuration reader on expat, the symbol table and substitution,
// changes by key path and the overlay of trees.
#include "PLQMGUtils/ZQConfig.h"

#include <expat.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <memory>
#include <string>

#include "PLQMGUtils/DiagnosticLogger.h"
#include "PLQMGUtils/DiagnosticMessage.h"
#include "PLQMGUtils/ZQEnv.h"
#include "PLQMGUtils/ZQException.h"
#include "PLQMGUtils/ZQFileUtil.h"
#include "PLQMGUtils/ZQLocaleString.h"
#include "PLQMGUtils/ZQMBString.h"

using plq::util::ZQFileUtil;

std::map<ZQString, ZQString> ZQConfig::m_symbols;
ZQThreadOnlyMutex ZQConfig::m_mutex;

namespace {

const int kFacilityConfig = 269;
const int kMsgPlainText = 0x40000495;
const int kMsgUndefinedSymbol = static_cast<int>(0x800004BE);
const short kLevelWarning = 2;
const short kLevelError = 3;

void traceWarning(const ZQString& text)
{
    DiagnosticLogger::Instance()->trace(WarningMessage(kFacilityConfig, kMsgPlainText, text), kLevelWarning);
}

bool isXmlSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// One processFile or processString call. Character data and comments are
// collected as UTF-8 and converted once, when they are attached.
struct ZQConfigParseContext {
    XML_Parser parser = nullptr;
    ZQConfigNodePtr root;
    std::vector<ZQConfigNode*> stack;
    std::string pendingText;
    bool textMark = false;
    bool cdataMark = false;
    std::vector<ZQString> pendingComments;
    bool allowDotDot = true;
    bool caseInsensitive = false;
    // Set by a callback that failed; expat is stopped and the parse
    // reported as failed. Nothing may unwind through expat's frames.
    bool failed = false;
    std::string failure;
    unsigned long failLine = 0;
    unsigned long failColumn = 0;
};

void failParse(ZQConfigParseContext* ctx, const char* why)
{
    if (ctx->failed)
        return;
    ctx->failed = true;
    ctx->failure = why;
    ctx->failLine = XML_GetCurrentLineNumber(ctx->parser);
    ctx->failColumn = XML_GetCurrentColumnNumber(ctx->parser) + 1;
    XML_StopParser(ctx->parser, XML_FALSE);
}

// Runs a callback body; any exception stops the parser instead of crossing
// expat's C frames.
template <class F>
void guarded(void* userData, F&& body)
{
    ZQConfigParseContext* ctx = static_cast<ZQConfigParseContext*>(userData);
    if (ctx == nullptr || ctx->failed)
        return;
    try {
        body(ctx);
    } catch (const ZQException& e) {
        ZQMBString reason = e.getReason().toMultiByte();
        failParse(ctx, reason.isEmpty() ? "configuration callback failed" : reason.c_str());
    } catch (const std::bad_alloc&) {
        failParse(ctx, "out of memory");
    } catch (...) {
        failParse(ctx, "configuration callback failed");
    }
}

void XMLCALL onStart(void* userData, const XML_Char* name, const XML_Char** atts)
{
    guarded(userData, [&](ZQConfigParseContext* ctx) {
        if (ctx->textMark) {
            failParse(ctx, "text before a child element");
            return;
        }
        // White space between elements is layout, not text.
        ctx->pendingText.clear();
        ctx->cdataMark = false;
        // The parent's reference (or the root's) is the node's first: no
        // counted pointer of its own comes and goes per element.
        ZQConfigNode* node = new ZQConfigNode(ZQString(name));
        if (ctx->caseInsensitive)
            node->setStringComparisonCaseInsensitive();
        if (!ctx->stack.empty())
            ctx->stack.back()->addChild(node, -1);
        else
            ctx->root = ZQConfigNodePtr(node);
        for (int i = 0; atts[i] != nullptr; i += 2)
            node->setAttribute(ZQString(atts[i]), ZQString(atts[i + 1]));
        for (ZQString& c : ctx->pendingComments)
            node->addOpeningComment(std::move(c));
        ctx->pendingComments.clear();
        ctx->stack.push_back(node);
    });
}

void XMLCALL onEnd(void* userData, const XML_Char*)
{
    guarded(userData, [&](ZQConfigParseContext* ctx) {
        if (ctx->stack.empty())
            return;
        ZQConfigNode* node = ctx->stack.back();
        bool accepted = true;
        if (ctx->textMark)
            accepted = node->setData(ZQString(ctx->pendingText.data(), static_cast<int>(ctx->pendingText.size())),
                                     ctx->cdataMark, ctx->allowDotDot);
        if (accepted) {
            for (ZQString& c : ctx->pendingComments)
                node->addClosingComment(std::move(c));
        }
        ctx->pendingComments.clear();
        ctx->stack.pop_back();
        if (!accepted && !ctx->stack.empty())
            ctx->stack.back()->removeChild(node);
        ctx->pendingText.clear();
        ctx->textMark = false;
        ctx->cdataMark = false;
    });
}

void XMLCALL onCharacters(void* userData, const XML_Char* s, int len)
{
    guarded(userData, [&](ZQConfigParseContext* ctx) {
        if (len <= 0 || ctx->stack.empty())
            return;
        if (!ctx->textMark) {
            for (int i = 0; i < len; ++i) {
                if (!isXmlSpace(s[i])) {
                    ctx->textMark = true;
                    break;
                }
            }
        }
        ctx->pendingText.append(s, static_cast<size_t>(len));
    });
}

void XMLCALL onCdataStart(void* userData)
{
    guarded(userData, [&](ZQConfigParseContext* ctx) { ctx->cdataMark = true; });
}

void XMLCALL onCdataEnd(void*)
{
}

void XMLCALL onComment(void* userData, const XML_Char* text)
{
    guarded(userData, [&](ZQConfigParseContext* ctx) { ctx->pendingComments.push_back(ZQString(text)); });
}

XML_Parser makeParser(ZQConfigParseContext& ctx)
{
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (parser == nullptr)
        return nullptr;
    ctx.parser = parser;
    XML_SetUserData(parser, &ctx);
    XML_SetElementHandler(parser, onStart, onEnd);
    XML_SetCharacterDataHandler(parser, onCharacters);
    XML_SetCdataSectionHandler(parser, onCdataStart, onCdataEnd);
    XML_SetCommentHandler(parser, onComment);
    return parser;
}

// Feeds one piece; false when the parse has failed (the reason is then in
// ctx or in the parser).
bool feed(ZQConfigParseContext& ctx, const char* data, int len, bool isFinal)
{
    XML_Status status = XML_Parse(ctx.parser, data, len, isFinal ? XML_TRUE : XML_FALSE);
    return status == XML_STATUS_OK && !ctx.failed;
}

// The text of a failed parse: where it failed and why.
std::string describeFailure(ZQConfigParseContext& ctx)
{
    std::string why;
    unsigned long line;
    unsigned long column;
    if (ctx.failed) {
        why = ctx.failure;
        line = ctx.failLine;
        column = ctx.failColumn;
    } else {
        const XML_LChar* s = XML_ErrorString(XML_GetErrorCode(ctx.parser));
        why = s != nullptr ? s : "XML error";
        line = XML_GetCurrentLineNumber(ctx.parser);
        column = XML_GetCurrentColumnNumber(ctx.parser) + 1;
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(column) + ": " + why;
}

} // namespace

// ---------------------------------------------------------------------------
// Reading

ZQConfigNodePtr ZQConfig::processFile(const ZQString& path, bool allowDotDot, bool caseInsensitive)
{
    ZQString native(path);
    ZQFileUtil::nameToNative(native);
    if (native.isEmpty() || !ZQFileUtil::fileExists(native))
        return ZQConfigNodePtr();

    ZQConfigParseContext ctx;
    ctx.allowDotDot = allowDotDot;
    ctx.caseInsensitive = caseInsensitive;
    XML_Parser parser = makeParser(ctx);
    if (parser == nullptr)
        return ZQConfigNodePtr();
    FILE* file = ZQFileUtil::fopen(native, ZQString(u"r"));
    if (file == nullptr) {
        XML_ParserFree(parser);
        return ZQConfigNodePtr();
    }
    ZQFileUtil::skipUTF8Header(file);

    bool ok = true;
    bool readError = false;
    // Large pieces: each call into expat has a cost of its own.
    const size_t kBlock = 65536;
    std::unique_ptr<char[]> block(new char[kBlock]);
    for (;;) {
        size_t n = std::fread(block.get(), 1, kBlock, file);
        if (n > 0 && !feed(ctx, block.get(), static_cast<int>(n), false)) {
            ok = false;
            break;
        }
        if (n < kBlock) {
            readError = std::ferror(file) != 0;
            break;
        }
    }
    // The final call makes expat check the end of the document: a file
    // that stops inside an element or a tag is refused.
    if (ok && !readError && !feed(ctx, nullptr, 0, true))
        ok = false;

    std::string failure;
    if (!ok)
        failure = describeFailure(ctx);
    else if (readError)
        failure = "read error";
    ZQFileUtil::fclose(file);
    XML_ParserFree(parser);

    if (!ok || readError) {
        ZQString text(u"Invalid configuration file ");
        text += native;
        text += u", ";
        text += ZQString(failure.c_str());
        DiagnosticLogger::Instance()->trace(ErrorMessage(kFacilityConfig, kMsgPlainText, text), kLevelError);
        return ZQConfigNodePtr();
    }
    if (!ctx.stack.empty())
        return ZQConfigNodePtr();
    return ctx.root;
}

ZQConfigNodePtr ZQConfig::processString(const ZQString& text)
{
    if (text.isEmpty())
        return ZQConfigNodePtr();
    ZQConfigParseContext ctx;
    XML_Parser parser = makeParser(ctx);
    if (parser == nullptr)
        return ZQConfigNodePtr();
    ZQMBString bytes = text.toMultiByte();
    // One final piece: an unfinished document is an error, as for files.
    bool ok = feed(ctx, bytes.c_str(), bytes.size(), true);
    XML_ParserFree(parser);
    if (!ok || !ctx.stack.empty())
        return ZQConfigNodePtr();
    return ctx.root;
}

// ---------------------------------------------------------------------------
// Symbols

void ZQConfig::defineSymbol(const ZQString& name, const ZQString& value)
{
    ZQMutexLock lock(m_mutex);
    m_symbols[name] = value;
}

bool ZQConfig::initialize(const ZQString& confDir)
{
    ZQMutexLock lock(m_mutex);
    m_symbols.clear();

    try {
        ZQString root = ZQFileUtil::getCurDir();
        if (root.length() > 0 && ZQFileUtil::isDirSep(root.charAt(root.length() - 1)))
            root = root.substring(root.length() - 1);
        m_symbols[ZQString(u"ROOT")] = root;
    } catch (const ZQException&) {
        // Without a program directory there is no ROOT; references to it
        // stay as written.
    }
    m_symbols[ZQString(u"CONF")] = confDir;

    ZQString ini;
    if (ZQFileUtil::resolvePath(confDir, ZQString(u"kvr.ini"), ini, false, false) && ZQFileUtil::fileExists(ini))
        processKeyValueFile(ini);

    ZQString subst;
    if (!ZQFileUtil::resolvePath(confDir, ZQString(u"Substitution.xml"), subst, false, false))
        return true;
    ZQFileUtil::nameToNative(subst);
    if (!ZQFileUtil::fileExists(subst))
        return true;

    ZQConfigNodePtr tree = processFile(subst, true, false);
    if (!tree) {
        traceWarning(ZQString(u"Invalid substitution file : ") + subst);
        return false;
    }
    ZQConfigNodePtr symbols = tree->findNode(ZQString(u"Symbols"), false);
    if (symbols) {
        // Each definition is entered before the next is expanded, so a
        // symbol may use the ones above it. The text as written is
        // expanded, not the form made while the file was read: that one
        // saw the symbols of kvr.ini, which these definitions replace.
        std::vector<ZQConfigNodePtr> children;
        for (ZQConfigNode* child : symbols->getChildren())
            children.push_back(ZQConfigNodePtr(child));
        for (const ZQConfigNodePtr& child : children) {
            if (child->isLeaf())
                m_symbols[child->getName()] = doSubstitution(child->getWrittenData());
        }
    }

    // Read again so that every text sees the new symbols.
    tree = processFile(subst, true, false);
    if (!tree)
        return true;
    for (ZQConfigNode* entry : tree->getNodes(ZQString(u"KeyValueFile"))) {
        ZQString name = entry->getData(false);
        name.trim();
        if (name.isEmpty())
            continue;
        ZQFileUtil::nameToNative(name);
        ZQString file = name;
        bool resolved = true;
        if (!ZQFileUtil::isAbsolutePath(name))
            resolved = ZQFileUtil::resolvePath(confDir, name, file, false, false);
        if (!resolved || !ZQFileUtil::fileExists(file) || !processKeyValueFile(file))
            traceWarning(ZQString(u"Failed to process key-value file : ") + file);
    }
    return true;
}

bool ZQConfig::processKeyValueFile(const ZQString& path)
{
    FILE* file = ZQFileUtil::fopen(path, ZQString(u"r"));
    if (file == nullptr)
        return false;
    ZQFileUtil::skipUTF8Header(file);
    char line[1024];
    while (std::fgets(line, sizeof line, file) != nullptr) {
        const size_t got = std::strlen(line);
        if (got == sizeof line - 1 && line[got - 1] != '\n') {
            int c = std::fgetc(file);
            if (c != EOF && c != '\n') {
                // Longer than a line may be: its tail would read as a line
                // of its own and could define a stray symbol. Skipped whole.
                while ((c = std::fgetc(file)) != EOF && c != '\n') {
                }
                traceWarning(ZQString(u"Line longer than 1023 bytes skipped in key-value file : ") + path);
                continue;
            }
        }
        ZQString text(line);
        text.trim();
        if (text.isEmpty() || text.charAt(0) == u'#')
            continue;
        int eq = text.indexOf(u'=');
        if (eq < 0)
            continue;
        ZQString key = text.substring(eq);
        key.trim();
        if (key.isEmpty())
            continue;
        ZQString value = text.substring(eq + 1, -1);
        value.trim();
        if (value.length() >= 2 && value.charAt(0) == u'"' && value.charAt(value.length() - 1) == u'"') {
            value = value.substring(1, value.length() - 2);
            if (value.isEmpty())
                continue;
        }
        defineSymbol(key, doSubstitution(value));
    }
    ZQFileUtil::fclose(file);
    return true;
}

ZQString ZQConfig::doSubstitution(const ZQString& text)
{
    int first = text.indexOf(u"${");
    if (first < 0)
        return text;
    const char16_t* s = text.c_str();
    int n = text.length();
    ZQString result;
    int pos = 0;
    while (pos < n) {
        int open = -1;
        for (int i = pos; i + 1 < n; ++i) {
            if (s[i] == u'$' && s[i + 1] == u'{') {
                open = i;
                break;
            }
        }
        int close = -1;
        if (open >= 0) {
            for (int i = open + 2; i < n; ++i) {
                if (s[i] == u'}') {
                    close = i;
                    break;
                }
            }
        }
        if (open < 0 || close < 0) {
            result += ZQString(s + pos, n - pos);
            break;
        }
        if (open > pos)
            result += ZQString(s + pos, open - pos);
        ZQString name(s + open + 2, close - open - 2);
        int nameLen = name.length();
        if (nameLen >= 3 && name.charAt(0) == u'%' && name.charAt(nameLen - 1) == u'%') {
            ZQString var = name.substring(1, nameLen - 2);
            ZQLocaleString value = zqGetEnv(ZQLocaleString(var.toMultiByte().c_str()));
            if (value.isEmpty())
                DiagnosticLogger::Instance()->trace(WarningMessage(kFacilityConfig, kMsgUndefinedSymbol, name),
                                                    kLevelWarning);
            else
                result += value.toZQString();
        } else {
            bool found = false;
            ZQString value;
            {
                ZQMutexLock lock(m_mutex);
                auto it = m_symbols.find(name);
                if (it != m_symbols.end()) {
                    value = it->second;
                    found = true;
                }
            }
            if (found)
                result += value;
            else
                result += ZQString(s + open, close - open + 1);
        }
        pos = close + 1;
    }
    return result;
}

ZQString ZQConfig::getSubstitution(const ZQString& text)
{
    int n = text.length();
    if (n > 3 && text.charAt(0) == u'$' && text.charAt(1) == u'{' && text.charAt(n - 1) == u'}') {
        ZQString name = text.substring(2, n - 3);
        {
            ZQMutexLock lock(m_mutex);
            auto it = m_symbols.find(name);
            if (it != m_symbols.end())
                return it->second;
        }
        DiagnosticLogger::Instance()->trace(WarningMessage(kFacilityConfig, kMsgUndefinedSymbol, name),
                                            kLevelWarning);
        return ZQString();
    }
    return text;
}

void ZQConfig::parseKey(const ZQString& key, ZQString& name, ZQString& value)
{
    int colon = key.indexOf(u':');
    if (colon < 0) {
        name = key;
        value = ZQString();
        return;
    }
    name = key.substring(colon);
    value = key.substring(colon + 1, -1);
}

ZQConfigNodePtr ZQConfig::findNode(const ZQConfigNodePtr& start, const std::vector<ZQString>& keys)
{
    ZQConfigNodePtr node = start;
    for (const ZQString& key : keys) {
        if (!node)
            break;
        ZQString name;
        ZQString value;
        parseKey(key, name, value);
        node = node->getNamedNode(name, value, false);
    }
    return node;
}

// ---------------------------------------------------------------------------
// Changes by key path

bool ZQConfig::handleSetConfig(ZQConfigNodePtr root, const std::vector<ZQString>& keys, const ZQString& value)
{
    if (!root)
        return false;
    ZQConfigNodePtr fragment = processString(value);
    ZQConfigNodePtr node = root;
    for (const ZQString& key : keys) {
        ZQString name;
        ZQString nameValue;
        parseKey(key, name, nameValue);
        node = node->getNamedNode(name, nameValue, true);
    }
    if (!node->isOverridable())
        return false;
    if (!value.isEmpty()) {
        if (fragment)
            node->addChild(fragment.Ptr(), -1);
        else
            node->setData(value, false, true);
    } else {
        node->markForRemoval();
        node->setData(ZQString(), false, true);
    }
    node->setDirty(true);
    for (ZQConfigNode* up = node->m_parent; up != nullptr; up = up->m_parent) {
        if (up->m_handler != nullptr) {
            up->m_handler(up->m_handlerContext);
            break;
        }
    }
    node->setDirty(false);
    if (value.isEmpty() && node->m_parent != nullptr)
        node->m_parent->removeChild(node.Ptr());
    return true;
}

// ---------------------------------------------------------------------------
// Overlays

ZQConfigNodeList ZQConfig::getPathFromNode(ZQConfigNode* node)
{
    ZQConfigNodeList chain;
    for (ZQConfigNode* n = node; n != nullptr && n->m_parent != nullptr; n = n->m_parent)
        chain.insert(chain.begin(), n);
    return chain;
}

ZQConfigNodePtr ZQConfig::getNodeFromPath(ZQConfigNodePtr start, const ZQConfigNodeList& chain)
{
    static const ZQString kName(u"name");
    ZQConfigNodePtr node = start;
    for (ZQConfigNode* step : chain) {
        if (!node)
            break;
        node = node->getNamedNode(step->getName(), step->getAttribute(kName), false);
    }
    return node;
}

bool ZQConfig::mergeNode(ZQConfigNodePtr target, ZQConfigNode* src, const ZQConfigNodeList& chain,
                         bool keepExisting)
{
    static const ZQString kName(u"name");
    (void)src;
    if (!keepExisting && !target->isOverridable())
        return false;
    ZQConfigNodePtr current = target;
    for (ZQConfigNode* step : chain) {
        ZQConfigNodePtr parent = current;
        current = parent->getNamedNode(step->getName(), step->getAttribute(kName), false);
        if (current) {
            if (!keepExisting && !current->isOverridable())
                return false;
            continue;
        }
        if (keepExisting || !step->isLeaf()) {
            parent->addChild(step->clone(), -1);
            return false;
        }
        // No match for src itself: it is added by doMerge.
        break;
    }
    return !keepExisting;
}

bool ZQConfig::doMerge(ZQConfigNodePtr parent, const ZQConfigNodeList& queue)
{
    static const ZQString kName(u"name");
    if (!parent)
        return false;
    for (ZQConfigNode* queued : queue) {
        ZQString queuedName = queued->getAttribute(kName);
        ZQConfigNodeList doomed;
        for (ZQConfigNode* child : parent->getChildren()) {
            if (parent->sameName(child->getName(), queued->getName()) &&
                child->getAttribute(kName).equalsIgnoreCase(queuedName))
                doomed.push_back(child);
        }
        for (ZQConfigNode* child : doomed)
            parent->removeChild(child);
    }
    for (ZQConfigNode* queued : queue)
        parent->addChild(queued->clone(), -1);
    return true;
}

void ZQConfig::merge(ZQConfigNodePtr target, ZQConfigNode* src, bool keepExisting, ZQConfigNodeList& queue)
{
    ZQConfigNodeList chain = getPathFromNode(src);
    ZQConfigNodePtr match = getNodeFromPath(target, chain);
    if (src->isLeaf() || !match) {
        if (mergeNode(target, src, chain, keepExisting))
            queue.push_back(src);
        return;
    }
    ZQConfigNodeList own;
    for (ZQConfigNode* child : src->getChildren())
        merge(target, child, keepExisting, own);
    ZQConfigNodePtr node = getNodeFromPath(target, chain);
    doMerge(node, own);
    if (node)
        node->cloneAttributes(ZQConfigNodePtr(src));
}

ZQConfigNodePtr ZQConfig::mergeNodes(ZQConfigNodePtr base, ZQConfigNodePtr overlay, bool keepExisting)
{
    if (!base)
        return ZQConfigNodePtr();
    if (!overlay)
        return ZQConfigNodePtr(base->clone());
    if (!base->getName().equalsIgnoreCase(overlay->getName()))
        return ZQConfigNodePtr();
    ZQConfigNodePtr result(base->clone());
    ZQConfigNodeList queue;
    for (ZQConfigNode* child : overlay->getChildren())
        merge(result, child, keepExisting, queue);
    doMerge(result, queue);
    return result;
}

ZQConfigNodePtr ZQConfig::mergeFiles(const ZQString& basePath, const ZQString& overlayPath, bool keepExisting)
{
    ZQConfigNodePtr base = processFile(basePath, true, false);
    ZQConfigNodePtr overlay = processFile(overlayPath, true, false);
    return mergeNodes(base, overlay, keepExisting);
}
