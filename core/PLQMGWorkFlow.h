// KVRWorkflow: the XML workflow (workflow.xml). It decides what a call leg
// does once it reaches SENDRECV: the leg's caller profile names a context,
// the context's conditions are tested in order with regular expressions
// against the leg's data, and the leg is handed a list of application nodes
// (name, argument text, sequence id) to run.
//
// A condition's "variable" is either a caller-profile field name or, when
// it holds "$", a text expanded with the leg's variables. Its "value" is a
// PCRE2 pattern; the leg-variable references inside it are replaced by
// their values quoted as literal text, so what a caller or a far end put
// into a variable can only be matched, never change the expression.
//
// Threads: load, clear, match and the context queries run under the
// workflow's one mutex (legs match on their own threads, commands ask from
// theirs). The capture offsets of the last match, which the argument
// substitution reads back, are the calling thread's own.
//
// Ownership: the instance is made by the first getInstance and never
// destroyed. It owns its contexts; a context owns its conditions and they
// their actions. A leg owns the deep copy of the context it matched
// (KVRCallLeg::setContext) and the KVRCallerExten a match returns.
#ifndef KVR_CORE_PLQMGWORKFLOW_H
#define KVR_CORE_PLQMGWORKFLOW_H

#include <cstdint>
#include <string>

#include "PLQMGUtils/KVRTHash.h"
#include "PLQMGUtils/ZQString.h"
#include "PLQMGUtils/ZQThreadAnnotations.h"
#include "PLQMGUtils/ZQThreadOnlyMutex.h"
#include "core/KVRTypes.h"

class KVRCallLeg;
class KVRCallerProfile;
class KVRCallerExten;

// One AppNode or ElseAction entry. Owns the entries after it.
struct KVRWFAction {
    KVRWFAction(const ZQString& appName, const ZQString& arguments, int32_t sequenceId)
        : app(appName), args(arguments), sequence(sequenceId), next(nullptr)
    {
    }
    ~KVRWFAction();
    KVRWFAction(const KVRWFAction&) = delete;
    KVRWFAction& operator=(const KVRWFAction&) = delete;

    ZQString app;
    ZQString args;
    // -1 when the attribute is missing or empty.
    int32_t sequence;
    KVRWFAction* next;
};

// One Condition with its two action lists. Owns the lists and the
// conditions after it.
struct KVRWFCondition {
    KVRWFCondition(const ZQString& var, const ZQString& val)
        : variable(var), value(val), appNodes(nullptr), elseActions(nullptr), next(nullptr)
    {
    }
    ~KVRWFCondition();
    KVRWFCondition(const KVRWFCondition&) = delete;
    KVRWFCondition& operator=(const KVRWFCondition&) = delete;

    ZQString variable;
    ZQString value;
    KVRWFAction* appNodes;
    KVRWFAction* elseActions;
    KVRWFCondition* next;
};

class KVRWFContext {
public:
    explicit KVRWFContext(const ZQString& contextName) : name(contextName), conditions(nullptr) {}
    ~KVRWFContext();
    KVRWFContext(const KVRWFContext&) = delete;
    KVRWFContext& operator=(const KVRWFContext&) = delete;

    // A new context with copies of every condition and action.
    KVRWFContext* clone() const;

    ZQString name;
    KVRWFCondition* conditions;
};

class KVRWorkflow {
public:
    // Made on the first call (the runtime's start-up makes that call before
    // legs run); never destroyed.
    static KVRWorkflow* getInstance();

    // Reads the file of that name in the configuration directory: 0, or 4
    // when it cannot be read or parsed or holds no ContextList (the
    // workflow is then empty).
    KVRStatus load(const ZQString& fileName);
    // Deletes every context.
    void clear();
    // The context of that name, or null. The pointer is valid until the
    // next load or clear.
    KVRWFContext* findContext(const ZQString& name);
    bool hasContext(const ZQString& name);
    // A new result list for the leg (null profile: the leg's own), each
    // list started at the first action of that sequence id (-1: whole
    // lists); null when nothing was selected. The caller hands the result
    // to the leg, which owns it.
    KVRCallerExten* match(KVRCallLeg* leg, KVRCallerProfile* profile, int sequenceId);

private:
    KVRWorkflow();
    KVRWorkflow(const KVRWorkflow&) = delete;
    KVRWorkflow& operator=(const KVRWorkflow&) = delete;

    void clearLocked() REQUIRES(m_lock);

    // Context name -> KVRWFContext*, owned.
    KVRTHash<void*> m_contexts GUARDED_BY(m_lock);
    ZQThreadOnlyMutex m_lock;
};

// The bytes of text as a PCRE2 literal: \Q...\E, with any "\E" inside the
// text kept literal too.
std::string KVRRegexQuote(const std::string& text);

// The leg's variable substitution with every substituted value quoted as a
// literal for a pattern; the text around the references stays a pattern.
ZQString KVRExpandPattern(KVRCallLeg* leg, const ZQString& pattern);

#endif
