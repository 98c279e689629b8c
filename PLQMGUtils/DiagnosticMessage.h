// Diagnostic messages: the value every operator report is made of (severity,
// facility, message id, text parameters), the catalogue interface its text
// comes from, the template formatter, and the run-once utility with which the
// process-wide catalogues are created.
//
// Messages are plain values: built on the stack by one thread, handed by
// reference to the diagnostic logger and destroyed by their creator. The
// catalogues are created once per process on first use, never freed, and
// read concurrently without a lock.
//
// The texts come from the catalogue compiled into KVRCore
// (PLQMGUtils/ZQMessageCatalogue.h, which also describes the insert grammar).
#ifndef KVR_PLQMGUTILS_DIAGNOSTICMESSAGE_H
#define KVR_PLQMGUTILS_DIAGNOSTICMESSAGE_H

#include <cstdint>
#include <utility>
#include <vector>

#include "PLQMGUtils/ZQString.h"

class IResourceMap;

class DiagnosticMessage {
public:
    enum Severity { SUCCESS = 0, INFORMATION = 1, WARNING = 2, ERROR = 3 };

    // Note the order: facility before id.
    DiagnosticMessage(Severity severity, int facility, int id);
    DiagnosticMessage(Severity severity, int facility, int id, const ZQString& a);
    // The same, taking the parameter's block.
    DiagnosticMessage(Severity severity, int facility, int id, ZQString&& a);
    DiagnosticMessage(Severity severity, int facility, int id, const ZQString& a, const ZQString& b);
    DiagnosticMessage(Severity severity, int facility, int id, const ZQString& a, const ZQString& b,
                      const ZQString& c);
    DiagnosticMessage(Severity severity, int facility, int id, const ZQString& a, const ZQString& b,
                      const ZQString& c, const ZQString& d);
    DiagnosticMessage(Severity severity, int facility, int id, const std::vector<ZQString>& values);
    DiagnosticMessage(const DiagnosticMessage& other);
    DiagnosticMessage& operator=(const DiagnosticMessage& other);
    virtual ~DiagnosticMessage();

    // The full id: top two bits the catalogue's severity code, low 16 bits
    // the message number.
    int getID() const { return m_id; }
    int getSeverity() const { return m_severity; }
    int getFacility() const { return m_facility; }
    const std::vector<ZQString>& getValues() const { return m_values; }
    // The id with its upper 16 bits cleared.
    int getMsgID() const { return m_id & 0xFFFF; }

    // The catalogue text, inserts untouched; empty when it has none.
    const ZQString getUnformatted() const;
    // The catalogue text with the parameters filled in.
    const ZQString getString() const;
    // The catalogue text of the facility, or the facility in decimal.
    const ZQString getFacilityName() const;

    void Swap(DiagnosticMessage& other);

protected:
    void copyFrom(const DiagnosticMessage& other);
    // The catalogue of the messages, created on first use on the path the
    // process-wide logger names (which creates the logger if need be).
    static IResourceMap& getMap();

    static IResourceMap* m_map;

private:
    int m_id;
    Severity m_severity;
    int m_facility;
    std::vector<ZQString> m_values;
};

// The four severity classes: nothing but the fixed severity.
#define KVR_DIAGNOSTIC_SEVERITY_CLASS(Name, Level)                                                          \
    class Name : public DiagnosticMessage {                                                                 \
    public:                                                                                                 \
        Name(int facility, int id) : DiagnosticMessage(Level, facility, id) {}                              \
        Name(int facility, int id, const ZQString& a) : DiagnosticMessage(Level, facility, id, a) {}        \
        Name(int facility, int id, ZQString&& a) : DiagnosticMessage(Level, facility, id, std::move(a)) {}  \
        Name(int facility, int id, const ZQString& a, const ZQString& b)                                    \
            : DiagnosticMessage(Level, facility, id, a, b)                                                  \
        {                                                                                                   \
        }                                                                                                   \
        Name(int facility, int id, const ZQString& a, const ZQString& b, const ZQString& c)                 \
            : DiagnosticMessage(Level, facility, id, a, b, c)                                               \
        {                                                                                                   \
        }                                                                                                   \
        Name(int facility, int id, const ZQString& a, const ZQString& b, const ZQString& c,                 \
             const ZQString& d)                                                                             \
            : DiagnosticMessage(Level, facility, id, a, b, c, d)                                            \
        {                                                                                                   \
        }                                                                                                   \
        Name(int facility, int id, const std::vector<ZQString>& values)                                     \
            : DiagnosticMessage(Level, facility, id, values)                                                \
        {                                                                                                   \
        }                                                                                                   \
        Name(const Name& other) = default;                                                                  \
        Name& operator=(const Name& other) = default;                                                       \
        ~Name() override = default;                                                                         \
    }

KVR_DIAGNOSTIC_SEVERITY_CLASS(ErrorMessage, DiagnosticMessage::ERROR);
KVR_DIAGNOSTIC_SEVERITY_CLASS(WarningMessage, DiagnosticMessage::WARNING);
KVR_DIAGNOSTIC_SEVERITY_CLASS(InformationMessage, DiagnosticMessage::INFORMATION);
KVR_DIAGNOSTIC_SEVERITY_CLASS(SuccessMessage, DiagnosticMessage::SUCCESS);

#undef KVR_DIAGNOSTIC_SEVERITY_CLASS

class ResourceMap;

// A text template and its formatter.
class Format {
public:
    explicit Format(const ZQString& templ);
    // The template is the map's text of id.
    Format(const ResourceMap& map, int id);
    Format(const Format& other) = default;
    Format& operator=(const Format& other) = default;
    virtual ~Format();

    const ZQString getString() const { return m_template; }
    // The template with values filled in (parameters of 1024 units or more
    // cut to their first 1023). Without values the text stays as written,
    // so inserts such as %1 remain visible.
    const ZQString substitute(const std::vector<ZQString>& values) const;

private:
    ZQString m_template;
};

// The catalogue interface. Virtual operations are kept in the system's slot
// order; it declares no destructor, so it is never deleted through it.
class IResourceMap {
public:
    // The text of an id, inserts left as they are; empty when unknown.
    virtual const ZQString getString(int id) = 0;
    virtual const ZQString apply(int id, const ZQString& a, const ZQString& b, const ZQString& c) = 0;
    virtual const ZQString apply(int id, const ZQString& a, const ZQString& b) = 0;
    virtual const ZQString apply(int id, const ZQString& a) = 0;
    virtual const ZQString apply(int id, const std::vector<ZQString>& values) = 0;

protected:
    ~IResourceMap() = default;
};

class NTResourceMap;

// Wrapper over the catalogue of one module path; owns its inner catalogue.
class ResourceMap : public IResourceMap {
public:
    enum Module { DEFAULT_MODULE = 0 };

    explicit ResourceMap(const ZQString& modulePath);
    ResourceMap(const ResourceMap&) = delete;
    ResourceMap& operator=(const ResourceMap&) = delete;

    const ZQString getString(int id) override;
    const ZQString apply(int id, const ZQString& a, const ZQString& b, const ZQString& c) override;
    const ZQString apply(int id, const ZQString& a, const ZQString& b) override;
    const ZQString apply(int id, const ZQString& a) override;
    const ZQString apply(int id, const std::vector<ZQString>& values) override;
    virtual ~ResourceMap();

    // The process-wide default catalogue, created on the first call; the
    // argument is not consulted.
    static IResourceMap* getResourceMap(Module module);
    // Where the catalogue lives: the library beside the program that carries
    // the compiled catalogue (the directory, one more separator, the name).
    static ZQString getDefaultMessageModulePath();

private:
    NTResourceMap* m_inner;
    static IResourceMap* s_defaultModule;
};

// The catalogue reader. The texts are compiled into KVRCore, so the module
// path is recorded but nothing is loaded from it.
class NTResourceMap : public IResourceMap {
public:
    explicit NTResourceMap(const ZQString& modulePath);
    NTResourceMap(const NTResourceMap& other) = default;
    NTResourceMap& operator=(const NTResourceMap& other) = default;
    NTResourceMap& operator=(const ZQString& modulePath);

    // A text ending with carriage return and line feed loses them (unless
    // the text is nothing else).
    const ZQString getString(int id) override;
    const ZQString apply(int id, const ZQString& a, const ZQString& b, const ZQString& c) override;
    const ZQString apply(int id, const ZQString& a, const ZQString& b) override;
    const ZQString apply(int id, const ZQString& a) override;
    const ZQString apply(int id, const std::vector<ZQString>& values) override;
    virtual ~NTResourceMap();

    const ZQString& getModulePath() const { return m_modulePath; }

private:
    ZQString m_modulePath;
};

namespace plq {
namespace util {
namespace hidden {

// An initialiser that callOnce runs.
class IOnce {
public:
    IOnce() = default;
    IOnce(const IOnce&) = delete;
    IOnce& operator=(const IOnce&) = delete;
    virtual void operator()() = 0;

protected:
    ~IOnce() = default;
};

} // namespace hidden

// Runs init exactly once per flag within the process, also when several
// threads arrive together; the others wait until it has run. flag must be 0
// before the first call and is not to be touched otherwise. Any thread.
void callOnce(int32_t& flag, hidden::IOnce& init);

} // namespace util
} // namespace plq

#endif
