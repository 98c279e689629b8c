/*
 * Turns the XML workflow into linked lists of contexts, conditions and actions, and picks from
 * them the applications a call leg is to run. Loading fills a table keyed by context name;
 * matching clones the named context onto the leg, expands each condition's pattern with the leg's
 * variables and collects the chosen actions in a new result list. The table is touched only under
 * the workflow's mutex, and a leg goes on with its own clone, so a later load or clear leaves it
 * undisturbed. The quoting helpers keep substituted values literal inside a pattern.
 */
#include "core/PLQMGWorkFlow.h"

#include <memory>
#include <new>

#include "PLQMGUtils/ZQAssert.h"
#include "PLQMGUtils/ZQConfig.h"
#include "PLQMGUtils/ZQConfigNode.h"
#include "PLQMGUtils/ZQMBString.h"
#include "core/KVRLogger.h"
#include "core/KVRRegex.h"
#include "core/KVRRuntime.h"
#include "core/PLQMGCallLeg.h"

namespace {

const int kArgsBufferBytes = 1024;

// Logs the place and returns, so callers must handle the failure themselves: the readers skip the
// entry and match gives up.
void kvrAssert(const char* file, int line)
{
    KVRLogger::getInstance()->log(CORE, ERROR, "KVR ASSERT [%s:%d]", file, line);
}

// The returned string owns its bytes. A c_str() taken straight from the call lasts only to the end
// of that full expression, which is enough for the log calls here; longer use needs a named
// string.
std::string mb(const ZQString& text)
{
    return std::string(text.toMultiByte().c_str());
}

// "sequence" as a decimal number; -1 when empty.
int32_t readSequence(const ZQString& text)
{
    ZQString trimmed = text;
    trimmed.trim();
    if (trimmed.isEmpty())
        return -1;
    return trimmed.atoi();
}

// Appends the actions of one AppNode or ElseAction list in file order.
void readActions(ZQConfigNode* condition, const char16_t* element, KVRWFAction** head)
{
    // tail points at the link to fill next: first the caller's head, then the next field of the
    // last action. The empty list therefore needs no special case and file order is kept.
    KVRWFAction** tail = head;
    for (ZQConfigNode* node : condition->getNodes(ZQString(element))) {
        ZQString app = node->getAttribute(ZQString(u"app"));
        ZQString args = node->getAttribute(ZQString(u"args"));
        // Only an entry lacking both attributes is dropped; one with just an app or just args is
        // kept.
        if (app.isEmpty() && args.isEmpty())
            continue;
        KVRWFAction* action =
            new (std::nothrow) KVRWFAction(app, args, readSequence(node->getAttribute(ZQString(u"sequence"))));
        if (action == nullptr) {
            kvrAssert(__FILE__, __LINE__);
            continue;
        }
        *tail = action;
        tail = &action->next;
    }
}

// Copies the list in order, sequence ids included; a null source gives a null list.
KVRWFAction* cloneActions(const KVRWFAction* source)
{
    KVRWFAction* head = nullptr;
    KVRWFAction** tail = &head;
    for (; source != nullptr; source = source->next) {
        *tail = new KVRWFAction(source->app, source->args, source->sequence);
        tail = &(*tail)->next;
    }
    return head;
}

// The action to start from: the first one, or with a sequence id the first
// one of that id (null when there is none).
const KVRWFAction* firstTaken(const KVRWFAction* list, int sequenceId)
{
    if (sequenceId == -1)
        return list;
    // The id picks the starting point and does not filter what follows. With sequences 1, 2, 3 and
    // id 2, the caller walking on from the returned action takes 2 and 3.
    for (; list != nullptr; list = list->next) {
        if (list->sequence == sequenceId)
            return list;
    }
    return nullptr;
}

// The value a\Eb becomes \Qa\E\\E\Qb\E: quoted a, an escaped backslash, a plain E, quoted b. An
// empty value gives \Q\E, which matches the empty string.
ZQString quote(const ZQString& value)
{
    // Inside \Q...\E only "\E" is special: end the quote, add a literal
    // backslash and E, and quote again.
    ZQString out(u"\\Q");
    ZQString rest = value;
    for (;;) {
        int at = rest.indexOf(u"\\E");
        if (at < 0)
            break;
        out += rest.substring(0, at);
        out += u"\\E\\\\E\\Q";
        rest = rest.substring(at + 2, rest.length());
    }
    out += rest;
    out += u"\\E";
    return out;
}

// Whether text ends in an odd run of backslashes, which would escape
// whatever follows.
bool endsInEscape(const ZQString& text)
{
    int n = 0;
    // One trailing backslash is an open escape, while two are a finished escaped backslash, so
    // only an odd count matters.
    for (int i = text.length() - 1; i >= 0 && text.charAt(i) == u'\\'; --i)
        ++n;
    return (n % 2) == 1;
}

} // namespace

// ------------------------------------------------------------- the records

KVRWFAction::~KVRWFAction()
{
    // Frees the rest of the list in a loop instead of letting each destructor delete its
    // successor, so stack depth does not grow with the length of the list.
    KVRWFAction* action = next;
    while (action != nullptr) {
        KVRWFAction* following = action->next;
        // Cutting the link first makes the nested destructor find nothing to walk. Without it the
        // nested call would free the actions that this loop still holds in following.
        action->next = nullptr;
        delete action;
        action = following;
    }
}

KVRWFCondition::~KVRWFCondition()
{
    // Either list may be null, which delete accepts; deleting a head frees its whole list.
    delete appNodes;
    delete elseActions;
    KVRWFCondition* condition = next;
    while (condition != nullptr) {
        KVRWFCondition* following = condition->next;
        // Detached for the same reason as in the action list: each condition must be freed once,
        // by this loop.
        condition->next = nullptr;
        delete condition;
        condition = following;
    }
}

KVRWFContext::~KVRWFContext()
{
    // Deleting the first condition takes the others and all their actions with it.
    delete conditions;
}

// The copy shares no node with the source, so either may be deleted first. match relies on this
// when it gives a leg its own context.
KVRWFContext* KVRWFContext::clone() const
{
    KVRWFContext* copy = new KVRWFContext(name);
    KVRWFCondition** tail = &copy->conditions;
    for (const KVRWFCondition* source = conditions; source != nullptr; source = source->next) {
        KVRWFCondition* condition = new KVRWFCondition(source->variable, source->value);
        condition->appNodes = cloneActions(source->appNodes);
        condition->elseActions = cloneActions(source->elseActions);
        *tail = condition;
        tail = &condition->next;
    }
    return copy;
}

// ---------------------------------------------------------- quoting helpers

std::string KVRRegexQuote(const std::string& text)
{
    // Byte-string counterpart of the quote helper above, with the same splitting at each \E.
    std::string out = "\\Q";
    size_t from = 0;
    for (;;) {
        size_t at = text.find("\\E", from);
        if (at == std::string::npos)
            break;
        out.append(text, from, at - from);
        out += "\\E\\\\E\\Q";
        from = at + 2;
    }
    out.append(text, from, std::string::npos);
    out += "\\E";
    return out;
}

// With a variable dest holding 1.2, the pattern ^${dest}$ becomes ^\Q1.2\E$, so the dot matches
// only a dot. Values are appended to the result and never scanned again, so a ${ inside a value is
// not expanded by this loop.
ZQString KVRExpandPattern(KVRCallLeg* leg, const ZQString& pattern)
{
    // The references are found as the leg's own substitution finds them;
    // each one's value comes from that substitution too, then is quoted.
    ZQString result;
    ZQString rest = pattern;
    for (;;) {
        int open = rest.indexOf(u"${");
        if (open < 0)
            break;
        ZQString afterOpen = rest.substring(open + 2, rest.length());
        int close = afterOpen.indexOf(u'}');
        // A ${ without a closing brace ends the search, and the remaining text is appended
        // unchanged.
        if (close < 0)
            break;
        // close counts from after the ${, so the token length is close plus two for the opening
        // and one for the brace. In ^${dest}$ close is 4 and the token has 7 characters.
        ZQString token = rest.substring(open, close + 3);
        // Without a leg every reference stands for empty text.
        ZQString value = leg != nullptr ? leg->replaceVariables(token) : ZQString();
        result += rest.substring(0, open);
        // A lone "\E" is ignored by PCRE2, so a dangling backslash of the
        // pattern spends itself on it and not on the quote.
        if (endsInEscape(result))
            result += u'E';
        result += quote(value);
        rest = afterOpen.substring(close + 1, afterOpen.length());
    }
    result += rest;
    return result;
}

// ---------------------------------------------------------------- workflow

KVRWorkflow* KVRWorkflow::getInstance()
{
    static KVRWorkflow* instance = new KVRWorkflow();
    return instance;
}

KVRWorkflow::KVRWorkflow() : m_lock(false) {}

// The table holds void pointers and cannot run destructors, so each context is deleted through its
// real type before the table is emptied.
void KVRWorkflow::clearLocked()
{
    for (void* value = m_contexts.hashFirst(); value != nullptr; value = m_contexts.hashNext())
        delete static_cast<KVRWFContext*>(value);
    m_contexts.hashDestroy();
}

void KVRWorkflow::clear()
{
    ZQMutexLock guard(m_lock);
    clearLocked();
}

KVRStatus KVRWorkflow::load(const ZQString& fileName)
{
    // Held through parsing as well, so a match started meanwhile waits and never sees a
    // half-filled table.
    ZQMutexLock guard(m_lock);
    clearLocked();

    ZQString path = KVRRuntime::getInstance()->getDir(KVR_DIR_CONFIG);
    path += u"/";
    path += fileName;
    ZQConfigNodePtr root = ZQConfig::processFile(path, true, true);
    if (!root) {
        KVRLogger::getInstance()->log(CORE, ERROR,
                                      "open of %s failed  (file does not exist or Invalid XML file)\n",
                                      mb(path).c_str());
        return KVR_STATUS_CREATE_FAILED;
    }
    ZQConfigNodeList lists = root->getNodes(ZQString(u"ContextList"));
    if (lists.empty())
        return KVR_STATUS_CREATE_FAILED;

    // Only the first ContextList is read. A context without conditions is still stored, so its
    // name is found although it selects nothing.
    for (ZQConfigNode* element : lists.front()->getNodes(ZQString(u"Context"))) {
        ZQString name = element->getAttribute(ZQString(u"name"));
        if (name.isEmpty())
            continue;
        KVRWFContext* context = new (std::nothrow) KVRWFContext(name);
        if (context == nullptr) {
            kvrAssert(__FILE__, __LINE__);
            continue;
        }
        KVRWFCondition** tail = &context->conditions;
        for (ZQConfigNode* node : element->getNodes(ZQString(u"Condition"))) {
            ZQString variable = node->getAttribute(ZQString(u"variable"));
            ZQString value = node->getAttribute(ZQString(u"value"));
            // A condition with just one attribute is kept. Without a variable its pattern is
            // tested against empty text.
            if (variable.isEmpty() && value.isEmpty())
                continue;
            KVRWFCondition* condition = new (std::nothrow) KVRWFCondition(variable, value);
            if (condition == nullptr) {
                kvrAssert(__FILE__, __LINE__);
                continue;
            }
            readActions(node, u"AppNode", &condition->appNodes);
            readActions(node, u"ElseAction", &condition->elseActions);
            *tail = condition;
            tail = &condition->next;
        }
        // A later context of the same name replaces the earlier one.
        delete static_cast<KVRWFContext*>(m_contexts.hashFind(name));
        m_contexts.hashInsert(name, context);
    }
    return KVR_STATUS_SUCCESS;
}

KVRWFContext* KVRWorkflow::findContext(const ZQString& name)
{
    ZQMutexLock guard(m_lock);
    return static_cast<KVRWFContext*>(m_contexts.hashFind(name));
}

bool KVRWorkflow::hasContext(const ZQString& name)
{
    ZQMutexLock guard(m_lock);
    return m_contexts.hashFind(name) != nullptr;
}

KVRCallerExten* KVRWorkflow::match(KVRCallLeg* leg, KVRCallerProfile* profile, int sequenceId)
{
    ZQMutexLock guard(m_lock);
    KVRLogger* logger = KVRLogger::getInstance();
    if (leg == nullptr) {
        kvrAssert(__FILE__, __LINE__);
        return nullptr;
    }
    const unsigned int legId = leg->getId();
    // The leg's own profile is read through a copy: a control thread may
    // move the leg (write its context) while this runs.
    std::unique_ptr<KVRCallerProfile> legProfile;
    if (profile == nullptr) {
        legProfile.reset(leg->copyCallerProfile());
        profile = legProfile.get();
    }
    if (profile == nullptr) {
        logger->log(CORE, ERROR, "[LEG ID:%u] - No Profile!\n", legId);
        return nullptr;
    }

    // A context already set on the leg wins over the profile's context name, so later matches keep
    // using the clone made by the first one.
    KVRWFContext* context = leg->getContext();
    if (context == nullptr) {
        if (profile->context.isEmpty()) {
            // An unnamed context falls back to default. When the profile is a private copy, the
            // name must also be written to the leg, or the change would be lost with the copy.
            profile->context = ZQString(u"default");
            if (legProfile)
                leg->setProfileField(ZQString(u"context"), profile->context);
        }
        KVRWFContext* found = static_cast<KVRWFContext*>(m_contexts.hashFind(profile->context));
        if (found == nullptr) {
            logger->log(CORE, ERROR, "[LEG ID:%u] - No context in workflow for context %s\n", legId,
                        mb(profile->context).c_str());
            return nullptr;
        }
        context = found->clone();
        leg->setContext(context);
    }
    // The leg keeps the context just set even though there is nothing to select.
    if (context->conditions == nullptr)
        return nullptr;

    KVRCallerExten* result = nullptr;
    // Creates the result on the first action, so a match that selects nothing returns null and not
    // an empty list. It fails only while result is still null, which is why callers can return
    // null at once without freeing anything.
    auto append = [&](const ZQString& app, const ZQString& args, int32_t sequence) -> bool {
        if (result == nullptr) {
            result = new (std::nothrow) KVRCallerExten(profile->destNum);
            if (result == nullptr) {
                logger->log(CORE, ERROR, "[LEG ID:%u] - memory error!\n", legId);
                return false;
            }
        }
        result->addApp(app, args, sequence);
        return true;
    };

    // Each failing condition adds its else actions and testing goes on; the first one that matches
    // adds its application nodes and ends the loop. If the first condition fails and the second
    // matches, the result holds the first's else actions followed by the second's nodes.
    for (const KVRWFCondition* condition = context->conditions; condition != nullptr;
         condition = condition->next) {
        logger->log(CORE, DEBUG, "[LEG ID:%u] - Processing <Context:%s>\n", legId, mb(context->name).c_str());
        ZQString value = KVRExpandPattern(leg, condition->value);
        ZQString data;
        if (!condition->variable.isEmpty()) {
            // A dollar sign anywhere in the variable sends the whole text through the leg's
            // substitution; otherwise it is looked up as a profile field name.
            if (condition->variable.indexOf(u'$') >= 0)
                data = leg->replaceVariables(condition->variable);
            else
                data = profile->getFieldbyName(condition->variable);
        }
        std::string dataText = KVRIsSecretName(condition->variable) ? std::string("***") : mb(data);
        std::string valueText = mb(value);
        logger->log(CORE, DEBUG, "[LEG ID:%u] - Testing condition <var:%s, varData:%s> to <value:%s>\n", legId,
                    mb(condition->variable).c_str(), dataText.c_str(), valueText.c_str());

        if (regexMatch(dataText.c_str(), valueText.c_str()) != 0) {
            for (const KVRWFAction* action = firstTaken(condition->elseActions, sequenceId); action != nullptr;
                 action = action->next) {
                if (!append(action->app, action->args, action->sequence))
                    return nullptr;
            }
            continue;
        }

        // Substitution needs tested data and a pattern with an opening parenthesis; otherwise the
        // argument text is passed on as written.
        const bool substitute = !condition->variable.isEmpty() && value.indexOf(u'(') >= 0;
        for (const KVRWFAction* action = firstTaken(condition->appNodes, sequenceId); action != nullptr;
             action = action->next) {
            ZQString args = action->args;
            if (substitute) {
                std::string tmpl = mb(action->args);
                // The sum may reach 1014 bytes without a report, since 1014 plus 10 is exactly
                // 1024; 1015 triggers it.
                if (tmpl.size() + dataText.size() + 10 > static_cast<size_t>(kArgsBufferBytes))
                    DumpAssertMessage(__FILE__, __LINE__);
                char buffer[kArgsBufferBytes];
                // Reads the capture offsets left by the regexMatch above on this thread, so no
                // other match may run in between.
                regexSubstitute(tmpl.c_str(), dataText.c_str(), buffer, kArgsBufferBytes);
                args = ZQString(buffer);
            }
            if (!append(action->app, args, action->sequence))
                return nullptr;
        }
        break;
    }
    return result;
}
